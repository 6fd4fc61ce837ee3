// The orvik_sdk extension module: definition and initialisation.
#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_text.hpp"
#include "common/headset_uuids.hpp"
#include "python/async_bridge.hpp"
#include "python/binding.hpp"
#include "python/ble.hpp"
#include "python/logging_bridge.hpp"
#include "python/callback_transport.hpp"
#include "python/device.hpp"
#include "python/dfu.hpp"
#include "python/enums.hpp"
#include "python/streams.hpp"
#include "python/testing.hpp"
#include "python/types.hpp"

// Providers of the Python-facing areas. Each area declares its provider here and calls it
// at its place in init_module below (classes in their import order; functions in any order).
namespace orvik::python {
// (declarations of class adders: int add_..._classes(PyObject* module);)

// (declarations of function tables: FunctionTable ..._functions();)
FunctionTable analytics_callback_functions();
FunctionTable analytics_functions();

}  // namespace orvik::python

namespace {

int add_text(PyObject* module, const char* name, const std::string& value) {
  PyObject* text = PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
  if (text == nullptr) return -1;
  int rc = PyModule_AddObject(module, name, text);
  if (rc < 0) Py_DECREF(text);
  return rc;
}

// The first classes, in this order: the enum classes (ConnectionState, MsgType, ImuSr, EegFt,
// WearDetectionMode, AncMode, AncLevel, VolumeKeyAction, KeyAction), KeyConfig, the BLE
// records (BLEDeviceInfo, ScanResult), the data records (EEGData, IMUData, IMUSample,
// PPGData) and OrvikDevice.
int add_first_classes(PyObject* module) {
  // enum classes:
  if (orvik::python::add_enum_classes(module) < 0) return -1;

  // key configuration:
  if (orvik::python::add_key_config_class(module) < 0) return -1;

  // BLE records:
  if (orvik::python::add_ble_classes(module) < 0) return -1;

  // data records:
  if (orvik::python::add_data_record_classes(module) < 0) return -1;

  // device object:
  if (orvik::python::add_device_object_class(module) < 0) return -1;

  return 0;
}

// The module functions, one table per area.
int add_module_functions(PyObject* module) {
  const std::vector<orvik::python::FunctionTable (*)()> tables = {
      // callback transport:
      orvik::python::callback_transport_functions,

      // BLE functions:
      orvik::python::ble_functions,

      // device information commands:
      orvik::python::device_info_functions,

      // sensor configuration and system commands:
      orvik::python::sensor_system_functions,
      orvik::python::setup_device_functions,
      orvik::python::ota_command_functions,

      // device names:
      orvik::python::device_name_functions,

      // audio setting commands:
      orvik::python::audio_setting_functions,

      // host arbitration commands:
      orvik::python::host_arbitration_functions,

      // loss statistics:
      orvik::python::loss_stats_functions,

      // callback registration:
      orvik::python::data_callback_functions,
      orvik::python::ble_callback_functions,
      orvik::python::analytics_callback_functions,

      // analytics:
      orvik::python::analytics_functions,

      // testing functions:
      orvik::python::testing_functions,

      // mock data generators:
      orvik::python::mock_data_functions,

  };
  for (auto table : tables) {
    if (orvik::python::add_functions(module, table()) < 0) return -1;
  }
  return 0;
}

// The firmware-update classes, after the functions: DfuConfig, DfuState, DfuStats,
// DfuProgress, DfuManager.
int add_firmware_update_classes(PyObject* module) {
  // firmware-update classes:
  if (orvik::python::add_dfu_classes(module) < 0) return -1;

  return 0;
}

int init_module(PyObject* module) {
  if (orvik::python::install_logging_bridge() < 0) return -1;
  if (add_text(module, "__version__", ORVIK_VERSION) < 0) return -1;
  if (add_text(module, "ORVIK_SERVICE_UUID", orvik::uuid_text(orvik::HEADSET_SERVICE_UUID)) < 0) return -1;
  if (add_text(module, "ORVIK_TX_CHARACTERISTIC_UUID", orvik::uuid_text(orvik::HEADSET_TX_CHARACTERISTIC_UUID)) < 0) return -1;
  if (add_text(module, "ORVIK_RX_CHARACTERISTIC_UUID", orvik::uuid_text(orvik::HEADSET_RX_CHARACTERISTIC_UUID)) < 0) return -1;
  if (add_first_classes(module) < 0) return -1;
  if (add_module_functions(module) < 0) return -1;
  if (add_firmware_update_classes(module) < 0) return -1;
  // Private controls of the simulated radio (tests and the demo).
  if (orvik::python::add_sim_submodule(module) < 0) return -1;
  // Runtime threads must not enter Python once the interpreter begins to exit.
  if (orvik::python::install_exit_hook() < 0) return -1;
  // A forked child waits for none of the parent's threads and refuses what needs them.
  if (orvik::python::install_fork_hook() < 0) return -1;
  return 0;
}

int module_exec(PyObject* module) {
  orvik::python::GilHeld held;
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_SystemError, "module_exec expected a module object");
    return -1;
  }
  return init_module(module);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "orvik_sdk",
    "Python module definition",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_orvik_sdk(void) { return PyModuleDef_Init(&module_def); }
