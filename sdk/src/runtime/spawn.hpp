// The spawn rule every layer uses: work goes to the runtime of the calling thread when it
// runs inside one, else to the fallback runtime BLE_RUNTIME, which is built the first time
// a plain thread spawns something. The BLE core keeps its names for these (kx_ble_core::runtime).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task_strand.hpp"

namespace orvik::runtime {

std::shared_ptr<Runtime> get_ble_runtime();

// Handle of a spawned task. Aborting stops the task at its next suspension point.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort();
  bool is_finished() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

  struct State;

 private:
  friend TaskHandle spawn(asio::awaitable<void> task);
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Runs the task on the current runtime, or on BLE_RUNTIME from a thread outside any runtime.
TaskHandle spawn(asio::awaitable<void> task);

// Runs `work` on the blocking pool of the same runtime choice; resumes when it has finished.
asio::awaitable<void> spawn_blocking(std::function<void()> work);

// The runtime the spawn rule picks for the calling thread.
Runtime& runtime_for_current_thread();

// The runtime the spawn rule picks for this thread, and the handle that keeps it alive when it
// is the fallback BLE runtime (empty when it is the thread's own runtime).
struct SpawnTarget {
  Runtime* runtime;
  std::shared_ptr<Runtime> keep;
};
SpawnTarget spawn_target();

}  // namespace orvik::runtime
