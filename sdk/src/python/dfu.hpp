// The firmware-update classes (DfuConfig, DfuState, DfuStats, DfuProgress, DfuManager) and
// the abort_ota command.
#pragma once

#include "python/binding.hpp"

namespace orvik::python {

// abort_ota.
FunctionTable ota_command_functions();
// Adds the five classes in their import order.
int add_dfu_classes(PyObject* module);

}  // namespace orvik::python
