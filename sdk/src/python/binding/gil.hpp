// The interpreter lock: taking it on any thread, marking entry points that hold it, giving it
// up for a scope; refused once the interpreter has begun to exit.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace orvik::python {

namespace detail {
// Set when the exit hook begins: from then on no SDK thread starts Python work.
extern std::atomic<bool> g_exiting;
// Set once the exit hook has seen every Python work of SDK threads end, just before the
// interpreter is finalised: from then on a thread that would take the GIL back parks.
extern std::atomic<bool> g_finalising;
// SDK threads inside (or about to enter) Python work; the exit hook waits for them.
extern std::atomic<int> g_inflight;
// The thread that ran the exit hook: it finalises the interpreter and may still use Python.
extern std::atomic<std::thread::id> g_exit_thread;
// Threads that gave the GIL up inside an SDK call (ReleaseGil): any of them may hold an SDK
// lock, which a process forked meanwhile would find held for ever.
extern std::atomic<int> g_outside_gil;
extern thread_local int t_gil_depth;
}  // namespace detail

// Parks the calling thread until the process ends. For a thread that the interpreter ends
// (CPython 3.10-3.13 end a thread that wants the GIL once finalisation has begun by unwinding
// it): its frames hold Python objects and locks the finalised interpreter owns, so they are
// never unwound further and nothing of them is released.
[[noreturn]] void park_ended_thread();

// Runs `f` (a call that may take the GIL or run Python code, which drops and takes it) and
// parks the thread instead of letting the interpreter's unwinding through the caller's frames.
template <typename F>
decltype(auto) ending_parks(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const abi::__forced_unwind&) {
    park_ended_thread();
  }
}

// In a process just forked: the parent's threads did not come with it, so nothing of theirs
// is waited for at exit (in-flight count, running callbacks). Called in the child, where only
// the forking thread runs.
void forget_other_threads_after_fork();

// False once the interpreter has begun to exit: no runtime thread may enter Python then.
inline bool interpreter_alive() { return !detail::g_exiting.load(std::memory_order_seq_cst); }

// Takes the GIL on any thread. Refuses (converts to false) while the interpreter exits,
// so callers skip their Python work instead of crashing the process. A runtime or
// blocking-pool thread keeps the Python thread state of its first take for its life; other
// threads get one per outermost take.
class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  explicit operator bool() const { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
  bool nested_ = false;
  bool kept_ = false;
};

// Marks the calling thread as holding the GIL (entry points called by the interpreter).
class GilHeld {
 public:
  GilHeld() { ++detail::t_gil_depth; }
  ~GilHeld() { --detail::t_gil_depth; }
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;
};

// Gives the GIL up for a scope on a thread that holds it.
class ReleaseGil {
 public:
  ReleaseGil();
  ~ReleaseGil();
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* saved_;
  int depth_;
};

// Between begin_gil_batch() and end_gil_batch() on one thread, the release of the outermost
// Gil is put off until the batch ends, so back-to-back takes (the items of one dispatcher
// drain) cost one take. A take after the interpreter has begun to exit ends the hold first,
// so the exit gate still refuses it.
void begin_gil_batch();
void end_gil_batch();

// Marks a user callback of one kind ("eeg_data_callback", ...) as running on this thread, so
// an exit that waits for it can say which one it waits for.
class RunningCallback {
 public:
  explicit RunningCallback(std::string_view kind);
  ~RunningCallback();
  RunningCallback(const RunningCallback&) = delete;
  RunningCallback& operator=(const RunningCallback&) = delete;

 private:
  std::string_view kind_;
};

// The kinds of the callbacks running now, in the order they started, ", "-separated.
std::string running_callback_kinds();

template <typename F>
decltype(auto) without_gil(F&& f) {
  ReleaseGil released;
  return std::forward<F>(f)();
}

}  // namespace orvik::python
