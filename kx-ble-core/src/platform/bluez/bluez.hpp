// The BlueZ backend of the BLE platform layer: bluetoothd's org.bluez objects on the D-Bus
// system bus (adapters, devices, GATT services and characteristics, Battery1).
#pragma once

#include <memory>

#include "kx-ble-core/src/platform/platform.hpp"

namespace kx_ble_core::platform::bluez {

// Opens the system bus on the first listing of adapters (and again after it was lost).
std::shared_ptr<Manager> create_manager();

}  // namespace kx_ble_core::platform::bluez
