#include "python/binding/gil.hpp"

namespace orvik::python {

namespace detail {
std::atomic<bool> g_exiting{false};
std::atomic<int> g_inflight{0};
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
  PyEval_RestoreThread(saved_);
  detail::t_gil_depth = depth_;
}

}  // namespace orvik::python
