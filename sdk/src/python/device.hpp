// The device commands (queries, settings, host arbitration) and the device-name functions.
#pragma once

#include "python/binding.hpp"

namespace orvik::python {

// get_device_info ... get_sensor_config.
FunctionTable device_info_functions();
// set_eeg_config ... factory_reset (setup_device and abort_ota come with BLE and firmware update).
FunctionTable sensor_system_functions();
// get_device_name, set_device_name, get_device_short_name, is_orvik_device.
FunctionTable device_name_functions();
// set_anc_setting ... set_volume_down_long_press.
FunctionTable audio_setting_functions();
// announce_identity ... active_host_event_ack.
FunctionTable host_arbitration_functions();

}  // namespace orvik::python
