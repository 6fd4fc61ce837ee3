#include "python/binding/gil.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "log/lock_check.hpp"
#include "runtime/runtime.hpp"

namespace orvik::python {

namespace detail {
std::atomic<bool> g_exiting{false};
std::atomic<bool> g_finalising{false};
std::atomic<int> g_inflight{0};
std::atomic<std::thread::id> g_exit_thread{};
std::atomic<int> g_outside_gil{0};
thread_local int t_gil_depth = 0;
}  // namespace detail

void park_ended_thread() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

namespace {

// The thread state a runtime or blocking-pool thread keeps for its life. Creating and
// destroying one per lock take maps and unmaps memory each time, and the unmap's TLB
// shootdown hits every CPU; a kept one is only swapped in and out.
struct KeptThreadState {
  PyThreadState* ts = nullptr;

  ~KeptThreadState() {
    // The thread ends (a runtime shut down) while the interpreter still runs: hand the state
    // back. Once the interpreter exits it owns (and frees) every thread state itself.
    if (ts == nullptr) return;
    detail::g_inflight.fetch_add(1, std::memory_order_seq_cst);
    if (!detail::g_exiting.load(std::memory_order_seq_cst)) {
      PyEval_RestoreThread(ts);
      PyGILState_Release(PyGILState_UNLOCKED);  // the first take's Ensure: clears and deletes it
    }
    detail::g_inflight.fetch_sub(1, std::memory_order_seq_cst);
  }
};

thread_local KeptThreadState t_kept;

// A batch's hold of the lock: the outermost Gil of the batch that would have released it.
struct BatchHold {
  bool active = false;
  bool holding = false;
  bool kept = false;
  PyGILState_STATE state{};
};

thread_local BatchHold t_batch;

void release_lock(bool kept, PyGILState_STATE state) {
  if (kept)
    t_kept.ts = PyEval_SaveThread();
  else
    PyGILState_Release(state);
  detail::g_inflight.fetch_sub(1, std::memory_order_seq_cst);
}

// Gives up the lock a batch holds (the thread holds it only for the batch then).
void end_hold() {
  t_batch.holding = false;
  --detail::t_gil_depth;
  release_lock(t_batch.kept, t_batch.state);
}

}  // namespace

void begin_gil_batch() { t_batch.active = true; }

void end_gil_batch() {
  t_batch.active = false;
  if (t_batch.holding) end_hold();
}

// ---------------------------------------------------------------------------------------------
// Interpreter lock

Gil::Gil() {
  if (t_batch.holding && detail::t_gil_depth == 1 && detail::g_exiting.load(std::memory_order_seq_cst)) end_hold();
  if (detail::t_gil_depth > 0) {
    // Held already, so no registry lock can be waited for with it; a static's guard can.
    log::expect_no_static_init("the interpreter lock was taken");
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
  // Counted in flight, this thread may still meet a finalising interpreter when the exit's
  // wait was ended by a signal: the interpreter then ends it inside the take.
  ending_parks([&] {
    if (t_kept.ts != nullptr) {
      PyEval_RestoreThread(t_kept.ts);
      kept_ = true;
    } else if (runtime::Runtime::current() != nullptr) {
      // First take on a runtime thread: the Ensure creates the thread's state and is never
      // released, so the state stays bound to the thread.
      PyGILState_Ensure();
      t_kept.ts = PyThreadState_Get();
      kept_ = true;
    } else {
      state_ = PyGILState_Ensure();
    }
  });
  held_ = true;
  ++detail::t_gil_depth;
}

Gil::~Gil() {
  if (!held_) return;
  --detail::t_gil_depth;
  if (nested_) return;
  if (t_batch.active && !t_batch.holding) {
    // The batch takes the lock over (and the in-flight count with it).
    t_batch.holding = true;
    t_batch.kept = kept_;
    t_batch.state = state_;
    ++detail::t_gil_depth;
    return;
  }
  release_lock(kept_, state_);
}

ReleaseGil::ReleaseGil() : depth_(detail::t_gil_depth) {
  detail::g_outside_gil.fetch_add(1, std::memory_order_seq_cst);
  detail::t_gil_depth = 0;
  saved_ = PyEval_SaveThread();
}

ReleaseGil::~ReleaseGil() {
  // Counted before the flag is read, as in Gil: the exit hook waits for a thread that is
  // already taking the GIL back, and every later one sees the flag.
  detail::g_inflight.fetch_add(1, std::memory_order_seq_cst);
  if (detail::g_finalising.load(std::memory_order_seq_cst) &&
      detail::g_exit_thread.load(std::memory_order_seq_cst) != std::this_thread::get_id()) {
    detail::g_inflight.fetch_sub(1, std::memory_order_seq_cst);
    // A thread other than the finalising one that took the GIL back now would be ended by
    // the interpreter from inside PyEval_RestoreThread, and that unwinding through this
    // destructor (noexcept) terminates the process. It holds no SDK lock here, so it waits
    // for the process to end instead. Before finalisation (the exit hook still waiting, for
    // this thread's own callback perhaps) taking the GIL back is safe, and done.
    park_ended_thread();
  }
  // One that passed the check as a signal ended the exit's wait may meet finalisation inside.
  ending_parks([&] { PyEval_RestoreThread(saved_); });
  detail::g_inflight.fetch_sub(1, std::memory_order_seq_cst);
  detail::g_outside_gil.fetch_sub(1, std::memory_order_seq_cst);
  detail::t_gil_depth = depth_;
}

// ---------------------------------------------------------------------------------------------
// Running callbacks

namespace {

struct RunningKinds {
  std::mutex mu;  // held only to add or remove a name: never across Python work
  std::vector<std::string_view> kinds;
};

RunningKinds& running_kinds() {
  static auto* r = new RunningKinds();  // never destroyed: callbacks may run during exit
  return *r;
}

}  // namespace

void forget_other_threads_after_fork() {
  detail::g_inflight.store(0, std::memory_order_seq_cst);
  detail::g_outside_gil.store(0, std::memory_order_seq_cst);
  // The parent's callbacks, and a lock one of their threads may have held: a fresh registry
  // over the old one (whose list is left behind, not freed).
  std::construct_at(&running_kinds());
}

RunningCallback::RunningCallback(std::string_view kind) : kind_(kind) {
  RunningKinds& r = running_kinds();
  std::lock_guard lock(r.mu);
  r.kinds.push_back(kind_);
}

RunningCallback::~RunningCallback() {
  RunningKinds& r = running_kinds();
  std::lock_guard lock(r.mu);
  auto it = std::find(r.kinds.begin(), r.kinds.end(), kind_);
  if (it != r.kinds.end()) r.kinds.erase(it);
}

std::string running_callback_kinds() {
  RunningKinds& r = running_kinds();
  std::lock_guard lock(r.mu);
  std::string text;
  for (auto it = r.kinds.begin(); it != r.kinds.end(); ++it) {
    if (std::find(r.kinds.begin(), it, *it) != it) continue;  // named once
    if (!text.empty()) text += ", ";
    text += *it;
  }
  return text;
}

}  // namespace orvik::python
