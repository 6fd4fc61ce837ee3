// Test helpers of the module: the process-wide write callback, the two mock transports and
// the builders of mock response frames.
#pragma once

#include "python/binding.hpp"

namespace orvik::python {

FunctionTable testing_functions();

}  // namespace orvik::python
