// The BLE core's connection states in the numbering of the Python class ConnectionState.
#pragma once

#include "kx-ble-core/src/types.hpp"
#include "model/enums.hpp"

namespace orvik::model {

// The BLE core numbers the same states differently (Connecting 0 ... Disconnected 3).
ConnectionStateValue connection_state_from_core(kx_ble_core::types::ConnectionState s);

}  // namespace orvik::model
