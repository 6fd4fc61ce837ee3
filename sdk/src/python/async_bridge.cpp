#include "python/async_bridge.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "log/log.hpp"

namespace orvik::python {

runtime::Runtime& bridge_runtime() {
  // Never destroyed: tasks may still run while the process exits.
  static runtime::Runtime* rt = [] {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The blocking pool also runs the callback dispatchers' drains when their consumers live
    // here (one per kind, each possibly waiting on a blocked callback): room for all six.
    constexpr unsigned kDispatcherKinds = 6;
    return new runtime::Runtime("async-bridge", cores, std::max(4u, cores) + kDispatcherKinds);
  }();
  return *rt;
}

namespace {

// The Python functions the bridge calls, looked up once (kept for the process).
struct Asyncio {
  PyObject* get_running_loop = nullptr;
  PyObject* copy_context = nullptr;
};

const Asyncio* asyncio_functions() {
  static Asyncio* fns = nullptr;  // guarded by the GIL
  if (fns != nullptr) return fns;
  Ref loop_fn = import_attr("asyncio", "get_running_loop");
  if (!loop_fn) return nullptr;
  Ref ctx_fn = import_attr("contextvars", "copy_context");
  if (!ctx_fn) return nullptr;
  fns = new Asyncio{loop_fn.release(), ctx_fn.release()};
  return fns;
}

// -- the future's done-callback: signals cancellation to the task

constexpr const char* kStateCapsule = "orvik_sdk.task_state";
constexpr std::string_view kExitTarget = "orvik_sdk::python::callbacks";

void free_state_capsule(PyObject* capsule) {
  GilHeld held;  // capsules are destroyed by the interpreter, which holds the GIL
  // In a forked child the task state is the parent's: its strand's teardown takes a lock of the
  // runtime a parent thread may have held at the fork. It is left to the process's end.
  if (forked_child_refuses()) return;
  delete static_cast<std::shared_ptr<TaskState>*>(PyCapsule_GetPointer(capsule, kStateCapsule));
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  GilHeld held;
  auto* st = static_cast<std::shared_ptr<TaskState>*>(PyCapsule_GetPointer(capsule, kStateCapsule));
  if (st == nullptr) return nullptr;
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  // In a forked child the task is the parent's, and the runtime it would be signalled on is
  // gone (with any lock of it a parent thread held): there is nothing to stop.
  if (PyObject_IsTrue(cancelled.get()) == 1 && !forked_child_refuses()) {
    std::shared_ptr<TaskState> state = *st;
    state->cancelled.store(true, std::memory_order_release);
    // The signal belongs to the task's strand: emit it there.
    asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
  }
  return Ref::none().release();
}

PyMethodDef g_done_def{"_orvik_task_done", reinterpret_cast<PyCFunction>(on_future_done), METH_O,
                       "Signals the cancellation of an awaitable SDK operation to its task."};

// -- the setter: runs on the loop thread, sets nothing on a future that is already done

PyObject* set_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  GilHeld held;
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "_orvik_set_future takes 3 arguments");
    return nullptr;
  }
  PyObject* future = args[0];
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return nullptr;
  if (is_done == 1) return Ref::none().release();  // cancelled meanwhile: nothing is set
  const char* setter = PyObject_IsTrue(args[1]) == 1 ? "set_exception" : "set_result";
  Ref r = Ref::steal(PyObject_CallMethod(future, setter, "(O)", args[2]));
  if (!r) return nullptr;
  return Ref::none().release();
}

PyMethodDef g_set_def{"_orvik_set_future",
                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_future)),
                      METH_FASTCALL, "Sets the result or exception of an SDK future unless it is done."};

PyObject* setter_function() {
  static PyObject* fn = nullptr;  // guarded by the GIL (no C++ static guard: see fault_exception)
  if (fn == nullptr) fn = PyCFunction_NewEx(&g_set_def, nullptr, nullptr);
  return fn;
}

struct ErrorOutcome final : Outcome {
  explicit ErrorOutcome(Error e) : error(std::move(e)) { is_error = true; }
  PyObject* convert() override { return error.to_exception().release(); }
  Error error;
};

struct FaultOutcome final : Outcome {
  explicit FaultOutcome(std::string m) : message(std::move(m)) { is_error = true; }
  PyObject* convert() override {
    PyObject* type = async_fault_exception();
    if (type == nullptr) return nullptr;
    std::string text = "the operation stopped on an internal fault: " + message;
    Ref arg = Ref::steal(to_python(text));
    if (!arg) return nullptr;
    return PyObject_CallFunctionObjArgs(type, arg.get(), nullptr);
  }
  std::string message;
};

// -- interpreter exit

// Waits, with the GIL given up, until no SDK thread is inside Python work. As Python waits for
// its non-daemon threads, there is no time limit, and a signal ends the wait as it ends
// Python's: every 100 ms the GIL is taken back for the signal handlers. Returns false with the
// handler's exception set when one raised. `warn_after_2s` says once which callbacks keep the
// exit waiting.
bool wait_for_python_work(bool warn_after_2s) {
  using clock = std::chrono::steady_clock;
  constexpr auto kSignalCheck = std::chrono::milliseconds(100);
  const auto warn_at = clock::now() + std::chrono::seconds(2);
  bool warned = !warn_after_2s;
  while (detail::g_inflight.load(std::memory_order_seq_cst) > 0) {
    const auto check_at = clock::now() + kSignalCheck;
    Py_BEGIN_ALLOW_THREADS;
    while (detail::g_inflight.load(std::memory_order_seq_cst) > 0 && clock::now() < check_at)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS;
    if (!warned && clock::now() >= warn_at) {
      warned = true;
      // The GIL is held here (the record goes to Python on this thread), no SDK lock is.
      if (std::string kinds = running_callback_kinds(); !kinds.empty())
        log::warn(kExitTarget, "Interpreter exit is waiting for {} to return (still running after 2 s)", kinds);
    }
    if (PyErr_CheckSignals() < 0) return false;
  }
  return true;
}

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  GilHeld held;
  detail::g_exit_thread.store(std::this_thread::get_id(), std::memory_order_seq_cst);
  // No SDK thread starts Python work from here on; work already started ends first.
  detail::g_exiting.store(true, std::memory_order_seq_cst);
  bool waited = wait_for_python_work(true);
  // A thread that gave the GIL up inside an SDK call (a Python thread, or a callback feeding
  // data) may still take it back until here; from here on it parks instead. One that came
  // just before the flag is waited for too.
  detail::g_finalising.store(true, std::memory_order_seq_cst);
  if (waited) waited = wait_for_python_work(false);
  // Ended by a signal (Ctrl-C): the exit goes on, and a thread still inside Python work is
  // left as the interpreter leaves a daemon thread; the ones it ends park (ending_parks). The
  // exception goes to atexit, which reports it as it reports Python's own interrupted wait.
  if (!waited) return nullptr;
  return Ref::none().release();
}

PyMethodDef g_exit_def{"_orvik_interpreter_exit", on_interpreter_exit, METH_NOARGS,
                       "Stops SDK threads from entering Python while the interpreter exits."};

}  // namespace

std::shared_ptr<TaskState> begin_awaitable() {
  const Asyncio* fns = asyncio_functions();
  if (fns == nullptr) return nullptr;
  Ref loop = Ref::steal(PyObject_CallObject(fns->get_running_loop, nullptr));
  if (!loop) return nullptr;  // RuntimeError: no running event loop
  Ref context = Ref::steal(PyObject_CallObject(fns->copy_context, nullptr));
  if (!context) return nullptr;
  Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  auto st = std::make_shared<TaskState>(bridge_runtime().executor());
  st->loop = std::move(loop);
  st->context = std::move(context);
  st->future = future;
  auto* holder = new std::shared_ptr<TaskState>(st);
  Ref capsule = Ref::steal(PyCapsule_New(holder, kStateCapsule, free_state_capsule));
  if (!capsule) {
    delete holder;
    return nullptr;
  }
  Ref callback = Ref::steal(PyCFunction_NewEx(&g_done_def, capsule.get(), nullptr));
  if (!callback) return nullptr;
  Ref added = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "(O)", callback.get()));
  if (!added) return nullptr;
  return st;
}

PyObject* future_of(const TaskState& st) { return st.future.get(); }

bool task_cancelled(const TaskState& st) { return st.cancelled.load(std::memory_order_acquire); }

void spawn_awaitable(const std::shared_ptr<TaskState>& st, asio::awaitable<void> task) {
  asio::co_spawn(st->strand, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(), [](std::exception_ptr) {
                   // Abandoned or finished: run_awaitable has delivered what there was to deliver.
                 }));
}

std::unique_ptr<Outcome> error_outcome(Error e) { return std::make_unique<ErrorOutcome>(std::move(e)); }

std::unique_ptr<Outcome> fault_outcome(std::string message) {
  return std::make_unique<FaultOutcome>(std::move(message));
}

namespace {

// -- batched delivery: every result ready meanwhile goes to its loop in one call_soon_threadsafe

// Sets each (future, context, is_error, value) of a list, in order, each in its caller's
// context; runs on the loop thread. An error of one setter does not keep the others from
// being set; the first is raised afterwards, for the loop's exception handler.
PyObject* set_futures(PyObject*, PyObject* batch) {
  GilHeld held;
  PyObject* setter = setter_function();
  if (setter == nullptr) return nullptr;
  Ref first_error;
  Py_ssize_t n = PyList_Size(batch);
  if (n < 0) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(batch, i);  // borrowed
    PyObject* future = PyTuple_GetItem(item, 0);
    PyObject* context = PyTuple_GetItem(item, 1);
    PyObject* flag = PyTuple_GetItem(item, 2);
    PyObject* value = PyTuple_GetItem(item, 3);
    if (future == nullptr || context == nullptr || flag == nullptr || value == nullptr) return nullptr;
    Ref r = Ref::steal(PyObject_CallMethod(context, "run", "OOOO", setter, future, flag, value));
    if (!r && !first_error) {
      Error e = Error::fetch();
      first_error = e.to_exception();
    }
    PyErr_Clear();
  }
  if (first_error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(first_error.get())), first_error.get());
    return nullptr;
  }
  return Ref::none().release();
}

PyMethodDef g_set_many_def{"_orvik_set_futures", set_futures, METH_O,
                           "Sets the results or exceptions of several SDK futures, in order, unless done."};

PyObject* batch_setter_function() {
  static PyObject* fn = nullptr;  // guarded by the GIL
  if (fn == nullptr) fn = PyCFunction_NewEx(&g_set_many_def, nullptr, nullptr);
  return fn;
}

struct Ready {
  std::shared_ptr<TaskState> state;
  std::unique_ptr<Outcome> outcome;
};

// Results waiting for the thread that is delivering (one at a time, so they reach each loop
// in the order they were finished).
struct Deliveries {
  std::mutex mu;
  std::vector<Ready> ready;
  bool delivering = false;
};

Deliveries& deliveries() {
  static auto* d = new Deliveries();  // never destroyed: tasks may finish while the process exits
  return *d;
}

// One result as (future, context, is_error, value), or nothing (cancelled, already delivered,
// or the interpreter refused the conversion and the error could not become an exception
// either). GIL held.
Ref convert_ready(Ready& r) {
  if (task_cancelled(*r.state) || !r.state->future) return {};
  Ref value = Ref::steal(r.outcome->convert());
  bool is_error = r.outcome->is_error;
  if (!value) {
    // The result could not become a Python object: the future gets that error instead.
    value = Error::fetch().to_exception();
    is_error = true;
    if (!value) {
      PyErr_Clear();
      return {};
    }
  }
  return Ref::steal(PyTuple_Pack(4, r.state->future.get(), r.state->context.get(),
                                 is_error ? Py_True : Py_False, value.get()));
}

// Lets go of the task's caller objects once its result was handed to the loop, or could not
// be: from then on only the loop's queued call (if any) holds the future and the context. The
// future's done-callback owns the state through a capsule the garbage collector cannot see
// into, so a state still holding them would keep for ever a future that is never set, and its
// loop: one whose loop had closed when the result came (call_soon_threadsafe refuses) or
// dropped the queued call as it closed. GIL held; each Ref is null before its object may go.
void release_caller_objects(TaskState& st) {
  st.future = Ref();
  st.context = Ref();
  st.loop = Ref();
}

// Hands one loop's converted results to it: alone through the plain setter in its caller's
// context, several through one call of the batch setter. A closed loop refuses the call; its
// futures can never be awaited any more. GIL held; call_soon_threadsafe is Python code, during
// which a thread the finalising interpreter ends parks.
void post_to_loop(PyObject* loop, std::vector<Ref>& group) {
  if (group.empty()) return;
  Ref call_soon = Ref::steal(PyObject_GetAttrString(loop, "call_soon_threadsafe"));
  if (!call_soon) {
    PyErr_Clear();
    group.clear();
    return;
  }
  Ref r;
  if (group.size() == 1) {
    PyObject* t = group.front().get();
    PyObject* setter = setter_function();
    Ref args = setter != nullptr ? Ref::steal(PyTuple_Pack(4, setter, PyTuple_GetItem(t, 0), PyTuple_GetItem(t, 2),
                                                            PyTuple_GetItem(t, 3)))
                                 : Ref();
    Ref kwargs = Ref::steal(PyDict_New());
    if (args && kwargs && PyDict_SetItemString(kwargs.get(), "context", PyTuple_GetItem(t, 1)) == 0)
      r = Ref::steal(ending_parks([&] { return PyObject_Call(call_soon.get(), args.get(), kwargs.get()); }));
  } else {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(group.size())));
    PyObject* setter = batch_setter_function();
    if (list && setter != nullptr) {
      for (std::size_t i = 0; i < group.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), group[i].release());  // steals
      r = Ref::steal(
          ending_parks([&] { return PyObject_CallFunctionObjArgs(call_soon.get(), setter, list.get(), nullptr); }));
    }
  }
  if (!r) PyErr_Clear();
  group.clear();
}

}  // namespace

void deliver(const std::shared_ptr<TaskState>& st, std::unique_ptr<Outcome> outcome) {
  // Delivered from the thread that finished the operation: conversion and the hand-over
  // run no Python code of the application, so no other thread is needed for them. Whoever
  // finds a delivery under way leaves its result to that thread and goes on.
  Deliveries& d = deliveries();
  {
    std::lock_guard lock(d.mu);
    d.ready.push_back(Ready{st, std::move(outcome)});
    if (d.delivering) return;
    d.delivering = true;
  }
  std::vector<Ready> batch;
  Gil gil;
  for (;;) {
    {
      std::lock_guard lock(d.mu);
      if (d.ready.empty() || !gil) {
        // Without the lock (the interpreter is exiting) nobody waits for the futures any more.
        std::vector<Ready> dropped;
        dropped.swap(d.ready);
        d.delivering = false;
        break;
      }
      batch.swap(d.ready);
    }
    // In finishing order; consecutive results of one loop share its call.
    std::vector<Ref> group;
    PyObject* group_loop = nullptr;
    for (Ready& r : batch) {
      Ref item = convert_ready(r);
      if (!item) continue;
      if (r.state->loop.get() != group_loop) {
        post_to_loop(group_loop, group);
        group_loop = r.state->loop.get();
      }
      group.push_back(std::move(item));
    }
    post_to_loop(group_loop, group);
    for (Ready& r : batch) release_caller_objects(*r.state);
    batch.clear();  // the task states and outcomes go with the lock held
  }
}

int install_exit_hook() {
  Ref fn = Ref::steal(PyCFunction_NewEx(&g_exit_def, nullptr, nullptr));
  if (!fn) return -1;
  Ref register_fn = import_attr("atexit", "register");
  if (!register_fn) return -1;
  Ref r = Ref::steal(PyObject_CallFunctionObjArgs(register_fn.get(), fn.get(), nullptr));
  return r ? 0 : -1;
}

}  // namespace orvik::python
