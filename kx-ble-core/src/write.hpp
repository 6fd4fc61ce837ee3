// Frames to a connected headset: chunks of MTU - 3 bytes to the write characteristic of
// its service, one frame at a time per peripheral.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace kx_ble_core::write {

// Every failure is logged and ends the write; nothing is returned.
asio::awaitable<void> write_value(std::string device_id, std::vector<std::uint8_t> data, bool without_response);

}  // namespace kx_ble_core::write
