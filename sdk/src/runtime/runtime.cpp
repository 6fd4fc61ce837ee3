/*
 * Runs coroutines on one asio context and blocking functions on a second, each with its own
 * threads, so long calls can be kept off the scheduler. Work guards hold idle threads inside their
 * context until shutdown. run_blocking links the two: its function goes to the pool, and the
 * completion is posted back to the awaiting coroutine's executor.
 */
#include "runtime/runtime.hpp"

#include <asio/use_awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <exception>

#include "log/log.hpp"

namespace orvik::runtime {

namespace {
// Set once at the start of each thread of either pool, so it stays null on threads a Runtime did
// not start.
thread_local Runtime* t_current = nullptr;
constexpr std::string_view kTarget = "orvik_sdk::runtime";
std::atomic<bool> g_threads_started{false};
}  // namespace

void note_thread_started() { g_threads_started.store(true, std::memory_order_seq_cst); }

bool threads_started() { return g_threads_started.load(std::memory_order_seq_cst); }

Runtime::Runtime(std::string name, unsigned workers, unsigned blocking)
    : name_(std::move(name)),
      io_guard_(asio::make_work_guard(io_)),
      blocking_guard_(asio::make_work_guard(blocking_io_)) {
  // hardware_concurrency may return 0 when the count is unknown; max then still gives one worker.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  if (blocking == 0) blocking = 1;
  start_threads(io_, workers, workers_);
  start_threads(blocking_io_, blocking, blocking_);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start_threads(asio::io_context& ctx, unsigned count, std::vector<std::thread>& out) {
  out.reserve(count);
  // Noted before the first thread exists, so no thread can be running while the flag still reads
  // false.
  note_thread_started();
  for (unsigned i = 0; i < count; ++i) {
    out.emplace_back([this, &ctx] {
      t_current = this;
      for (;;) {
        try {
          // Returns normally once the context is stopped. After an exception, run may be called
          // again without a restart, and the loop does so.
          ctx.run();
          return;
        } catch (const std::exception& e) {
          // A task must not take its worker down with it.
          log::error(kTarget, "task of runtime {} ended with an exception: {}", name_, e.what());
        }
      }
    });
  }
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [name = name_](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log::error(kTarget, "task of runtime {} failed: {}", name, e.what());
    } catch (...) {
      log::error(kTarget, "task of runtime {} failed", name);
    }
  });
}

void Runtime::spawn_blocking(std::function<void()> fn) {
  asio::post(blocking_io_, std::move(fn));
}

namespace {

// Runs `fn` on `pool`, then completes `token` on the handler's own executor.
template <typename Token>
auto async_run_on(asio::io_context& pool, std::function<void()> fn, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [](auto handler, asio::io_context* pool, std::function<void()> fn) {
        asio::post(*pool, [handler = std::move(handler), fn = std::move(fn)]() mutable {
          try {
            fn();
          } catch (const std::exception& e) {
            // The exception ends here: the awaiting coroutine resumes normally and only the log
            // shows the failure.
            log::error(kTarget, "blocking work failed: {}", e.what());
          }
          asio::post(std::move(handler));
        });
      },
      token, &pool, std::move(fn));
}

}  // namespace

asio::awaitable<void> Runtime::run_blocking(std::function<void()> fn) {
  co_await async_run_on(blocking_io_, std::move(fn), asio::use_awaitable);
}

Runtime* Runtime::current() { return t_current; }

void Runtime::shutdown() {
  // Only the first call does the work, so the destructor after an explicit shutdown does nothing.
  if (stopped_.exchange(true)) return;
  io_guard_.reset();
  blocking_guard_.reset();
  // Handlers not yet started are left unrun; the joins below wait for those already running.
  io_.stop();
  blocking_io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) {
      // A thread cannot join itself.
      if (t.get_id() == std::this_thread::get_id()) t.detach(); else t.join();
    }
  }
  for (auto& t : blocking_) {
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) t.detach(); else t.join();
    }
  }
}

}  // namespace orvik::runtime
