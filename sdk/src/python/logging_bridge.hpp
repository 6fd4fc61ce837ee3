// The logging bridge: the log facade's process-wide logger, handing every record to Python's
// `logging` (logger name = target with "::" replaced by ".").
#pragma once

namespace orvik::python {

// Imports `logging`, installs the bridge as the facade's logger and sets the maximum level to
// Debug. Returns -1 with the fault exception set when `logging` cannot be imported or a logger
// is already installed in the process. Needs the GIL.
int install_logging_bridge();

// In a forked child (only the forking thread runs): a lock of the bridge that a parent thread
// held at the fork would stay held, so the bridge forgets it.
void forget_logging_bridge_locks_after_fork();

}  // namespace orvik::python
