// The Python face of the built-in central: the BLE functions, their record classes, the
// four BLE callback setters, setup_device, and the private simulator controls.
#pragma once

#include "kx-ble-core/src/types.hpp"
#include "python/binding.hpp"

namespace orvik::python {

// initialize_central_adapter ... ble_write_value.
FunctionTable ble_functions();
// set_adapter_state_callback, set_device_discovered_callback, set_connection_state_callback,
// set_battery_level_callback.
FunctionTable ble_callback_functions();
// setup_device.
FunctionTable setup_device_functions();
// Adds BLEDeviceInfo and ScanResult, in that order.
int add_ble_classes(PyObject* module);
// Adds the private submodule orvik_sdk._sim: controls of the simulated radio for tests and
// the demo (not part of the documented API).
int add_sim_submodule(PyObject* module);

}  // namespace orvik::python

template <>
struct orvik::python::ClassTraits<kx_ble_core::types::ScanResult> {
  static constexpr const char* name = "ScanResult";
  static void define(ClassDef<kx_ble_core::types::ScanResult>& c);
};

template <>
struct orvik::python::ClassTraits<kx_ble_core::types::BLEDeviceInfo> {
  static constexpr const char* name = "BLEDeviceInfo";
  static void define(ClassDef<kx_ble_core::types::BLEDeviceInfo>& c);
};
