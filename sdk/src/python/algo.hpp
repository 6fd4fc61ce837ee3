// Python entry points of the analytics engine and the setters of its five callback slots.
#pragma once

#include "python/binding.hpp"

namespace orvik::python {

// algo_initialize ... set_meditation_filter_mode.
FunctionTable analytics_functions();
// set_meditation_callback ... set_attention_callback.
FunctionTable analytics_callback_functions();

}  // namespace orvik::python
