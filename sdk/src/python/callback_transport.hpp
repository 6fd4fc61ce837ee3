// The callback transport: an application that owns the BLE link registers a write function
// per device, feeds received notification bytes back and sets the MTU; plus OrvikDevice.
#pragma once

#include "python/binding.hpp"

namespace orvik::python {

// feed_received_data, create_callback_transport, destroy_callback_transport, set_mtu.
FunctionTable callback_transport_functions();
// OrvikDevice.
int add_device_object_class(PyObject* module);

}  // namespace orvik::python
