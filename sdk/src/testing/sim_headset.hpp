// The answering virtual headset on the simulated radio: the radio holds its GATT layout, and
// this layer gives it the firmware side, which speaks the wire protocol through our codec.
#pragma once

#include <cstddef>

#include "kx-ble-core/src/platform/sim.hpp"

namespace kx_ble_core::platform::sim {

// Adds the headset and its answering logic: request frames written to 0003 are reassembled,
// decoded and answered on 0002 with a response echoing msg_id, cut into MTU - 3 pieces.
void add_virtual_headset(const HeadsetConfig& cfg);
// How many request frames the headset has decoded.
std::size_t headset_requests(const Uuid& id);

}  // namespace kx_ble_core::platform::sim
