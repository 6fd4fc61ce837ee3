#include "python/binding/fork.hpp"

#include <atomic>

#include "python/binding/gil.hpp"
#include "python/binding/ref.hpp"
#include "python/logging_bridge.hpp"
#include "runtime/runtime.hpp"

namespace orvik::python {

namespace {

std::atomic<bool> g_refuses{false};

constexpr const char* kForkedChildText =
    "orvik_sdk cannot be used in this process: it was forked while the SDK's threads were running "
    "in its parent, and those threads (with any lock they held) did not come with the fork. Create "
    "child processes that use the SDK with multiprocessing's \"spawn\" or \"forkserver\" start method "
    "(multiprocessing.get_context(\"spawn\")), or fork before the SDK starts its threads.";

// Runs in the child, with the GIL, before any other Python code of it: only this thread exists.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  GilHeld held;
  // What the parent had at the instant of the fork: its threads, or a thread inside an SDK call
  // that gave the GIL up (and may have held an SDK lock).
  if (runtime::threads_started() || detail::g_outside_gil.load(std::memory_order_seq_cst) > 0)
    g_refuses.store(true, std::memory_order_seq_cst);
  forget_other_threads_after_fork();
  forget_logging_bridge_locks_after_fork();
  return Ref::none().release();
}

PyMethodDef g_after_fork_def{"_orvik_after_fork_in_child", after_fork_in_child, METH_NOARGS,
                             "Forgets the parent's SDK threads in a forked child."};

}  // namespace

bool forked_child_refuses() { return g_refuses.load(std::memory_order_relaxed); }

PyObject* raise_forked_child() {
  PyErr_SetString(PyExc_RuntimeError, kForkedChildText);
  return nullptr;
}

int install_fork_hook() {
  Ref register_fn = import_attr("os", "register_at_fork");
  if (!register_fn) {
    // A platform without fork: nothing to watch for.
    PyErr_Clear();
    return 0;
  }
  Ref hook = Ref::steal(PyCFunction_NewEx(&g_after_fork_def, nullptr, nullptr));
  if (!hook) return -1;
  Ref args = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "after_in_child", hook.get()) < 0) return -1;
  Ref r = Ref::steal(PyObject_Call(register_fn.get(), args.get(), kwargs.get()));
  return r ? 0 : -1;
}

}  // namespace orvik::python
