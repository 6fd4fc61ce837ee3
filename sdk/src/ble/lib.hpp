// The SDK's side of the built-in central: adapter initialisation with the received-data
// bridge into device management, the central as device management's transport, connecting
// a headset, and the write wrapper.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/result.hpp"

namespace orvik::ble {

// Device management's transport over the central held in CENTRAL_ADAPTER (installed once;
// the initialisation installs it, and so may anyone who sets a central of their own).
void install_central_transport();

// The central transport, the core initialisation, then on_received_data in RECEIVED_DATA_CALLBACK.
asio::awaitable<Result<void>> initialize_central_adapter();

// Every notification value of a headset goes to its parser under the peripheral id.
void on_received_data(const std::string& peripheral_id, std::vector<std::uint8_t> data);

// Connects, subscribes, waits for the write characteristic and stores the advertised name.
asio::awaitable<Result<void>> connect_peripheral(std::string device_id);

asio::awaitable<void> write_value(std::string device_id, std::vector<std::uint8_t> data, bool without_response);

}  // namespace orvik::ble
