// A process forked from one that uses the SDK: what it may still call, and the hook that tells.
// The child has none of the parent's threads, and a lock one of them held stays held in it.
#pragma once

#include <Python.h>

namespace orvik::python {

// True in a process forked after the SDK had started its threads (or while a thread was inside
// an SDK call without the GIL): calls that need those threads or the SDK's locks raise at once.
bool forked_child_refuses();

// Raises the RuntimeError of such a call (returns nullptr for the caller to return).
PyObject* raise_forked_child();

// Registers the after-fork hook (os.register_at_fork); called by module initialisation.
int install_fork_hook();

}  // namespace orvik::python
