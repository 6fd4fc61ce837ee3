// The BLE core's names for the shared spawn rule and its fallback runtime BLE_RUNTIME
// (runtime/spawn.hpp holds them).
#pragma once

#include "runtime/spawn.hpp"

namespace kx_ble_core::runtime {

using orvik::runtime::get_ble_runtime;
using orvik::runtime::runtime_for_current_thread;
using orvik::runtime::spawn;
using orvik::runtime::spawn_blocking;
using orvik::runtime::TaskHandle;

}  // namespace kx_ble_core::runtime
