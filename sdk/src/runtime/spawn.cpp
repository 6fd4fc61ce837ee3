#include "runtime/spawn.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <mutex>
#include <system_error>

#include "log/log.hpp"

namespace orvik::runtime {

namespace {
// The BLE core's logger name, which users see, stays with the rule that moved out of it.
constexpr std::string_view kTarget = "kx_ble_core::runtime";
// Worker count 0: the scheduler's default of one per core.
// Blocking pool: one thread for each of the six callback-dispatcher kinds, whose drains may
// each wait on a blocked callback, plus four for all other blocking work; so a blocked
// callback of one kind never delays another kind.
constexpr unsigned kDispatcherKinds = 6;
constexpr unsigned kBlockingThreads = 4 + kDispatcherKinds;
}  // namespace

struct TaskHandle::State {
  explicit State(TaskStrand s) : strand(std::move(s)) {}
  // The task runs on its own strand so that the abort signal, which is not thread-safe,
  // is emitted on the same serialised executor that the task installs its slots from.
  TaskStrand strand;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  // Keeps BLE_RUNTIME's handle alive for as long as a task on it is known.
  std::shared_ptr<Runtime> owner;
};

std::shared_ptr<Runtime> get_ble_runtime() {
  // Never destroyed: joining its threads at exit could wait on a task that never ends.
  static auto* rt = new std::shared_ptr<Runtime>(
      std::make_shared<Runtime>("kx_ble_core", 0, kBlockingThreads));
  return *rt;
}

SpawnTarget spawn_target() {
  if (auto* rt = Runtime::current()) return {rt, nullptr};
  std::shared_ptr<Runtime> keep = get_ble_runtime();
  Runtime* rt = keep.get();
  return {rt, std::move(keep)};
}

Runtime& runtime_for_current_thread() { return *spawn_target().runtime; }

TaskHandle spawn(asio::awaitable<void> task) {
  auto [rt, owner] = spawn_target();
  auto st = std::make_shared<TaskHandle::State>(make_task_strand(rt->context()));
  st->owner = std::move(owner);
  asio::co_spawn(st->strand, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr ep) {
                   st->finished.store(true, std::memory_order_release);
                   if (!ep) return;
                   try {
                     std::rethrow_exception(ep);
                   } catch (const std::system_error& e) {
                     // An aborted task ends with operation_aborted at its next suspension.
                     if (e.code() != asio::error::operation_aborted)
                       log::error(kTarget, "spawned task failed: {}", e.what());
                   } catch (const std::exception& e) {
                     log::error(kTarget, "spawned task failed: {}", e.what());
                   } catch (...) {
                     log::error(kTarget, "spawned task failed");
                   }
                 }));
  return TaskHandle(std::move(st));
}

void TaskHandle::abort() {
  if (!state_) return;
  asio::post(state_->strand, [st = state_] {
    if (!st->finished.load(std::memory_order_acquire)) st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const { return state_ && state_->finished.load(std::memory_order_acquire); }

asio::awaitable<void> spawn_blocking(std::function<void()> work) {
  co_await runtime_for_current_thread().run_blocking(std::move(work));
}

}  // namespace orvik::runtime
