#include "python/binding/gil.hpp"

#include <chrono>

#include "log/lock_check.hpp"

namespace orvik::python {

namespace detail {
std::atomic<bool> g_exiting{false};
std::atomic<int> g_inflight{0};
std::atomic<std::thread::id> g_exit_thread{};
thread_local int t_gil_depth = 0;
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Interpreter lock

Gil::Gil() {
  if (detail::t_gil_depth > 0) {
    nested_ = true;
    held_ = true;
    ++detail::t_gil_depth;
    return;
  }
  log::expect_no_registry_lock("the interpreter lock was taken");
  // Counted before the flag is read, so the exit hook either sees us or we see its flag.
  detail::g_inflight.fetch_add(1, std::memory_order_seq_cst);
  if (detail::g_exiting.load(std::memory_order_seq_cst)) {
    detail::g_inflight.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  state_ = PyGILState_Ensure();
  held_ = true;
  ++detail::t_gil_depth;
}

Gil::~Gil() {
  if (!held_) return;
  --detail::t_gil_depth;
  if (nested_) return;
  PyGILState_Release(state_);
  detail::g_inflight.fetch_sub(1, std::memory_order_seq_cst);
}

ReleaseGil::ReleaseGil() : depth_(detail::t_gil_depth) {
  detail::t_gil_depth = 0;
  saved_ = PyEval_SaveThread();
}

ReleaseGil::~ReleaseGil() {
  // Counted before the flag is read, as in Gil: the exit hook waits for a thread that is
  // already taking the GIL back, and every later one sees the flag.
  detail::g_inflight.fetch_add(1, std::memory_order_seq_cst);
  if (detail::g_exiting.load(std::memory_order_seq_cst) &&
      detail::g_exit_thread.load(std::memory_order_seq_cst) != std::this_thread::get_id()) {
    detail::g_inflight.fetch_sub(1, std::memory_order_seq_cst);
    // A thread other than the finalising one that took the GIL back now would be ended by
    // the interpreter from inside PyEval_RestoreThread, and that unwinding through this
    // destructor (noexcept) terminates the process. It holds no SDK lock here, so it waits
    // for the process to end instead.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  PyEval_RestoreThread(saved_);
  detail::g_inflight.fetch_sub(1, std::memory_order_seq_cst);
  detail::t_gil_depth = depth_;
}

}  // namespace orvik::python
