// Async runtime: a multi-thread asio scheduler with a blocking-work pool.
// Coroutines are asio::awaitable<T>; a thread knows which runtime it belongs to.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace orvik::runtime {

// Whether this process has started any SDK thread (or was forked from one that had). A process
// forked after that has none of those threads, and any lock one of them held stays held.
// Every place that starts an SDK thread notes it first.
void note_thread_started();
bool threads_started();

class Runtime {
 public:
  // `workers` scheduler threads (0: one per core) and `blocking` threads for blocking work.
  Runtime(std::string name, unsigned workers, unsigned blocking);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::string& name() const { return name_; }
  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the coroutine as a detached task on this runtime.
  void spawn(asio::awaitable<void> task);
  // Runs `fn` on the blocking pool.
  void spawn_blocking(std::function<void()> fn);
  // Runs `fn` on the blocking pool and resumes the awaiting coroutine when it has finished.
  asio::awaitable<void> run_blocking(std::function<void()> fn);

  // The runtime whose thread (scheduler or blocking pool) is calling, or nullptr.
  static Runtime* current();

  // Stops all threads and joins them (tests only; process-wide runtimes are never stopped).
  void shutdown();

 private:
  void start_threads(asio::io_context& ctx, unsigned count, std::vector<std::thread>& out);

  std::string name_;
  asio::io_context io_;
  asio::io_context blocking_io_;
  asio::executor_work_guard<asio::io_context::executor_type> io_guard_;
  asio::executor_work_guard<asio::io_context::executor_type> blocking_guard_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_;
  std::atomic<bool> stopped_{false};
};

}  // namespace orvik::runtime
