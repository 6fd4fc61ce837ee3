// How device management reaches a headset: one Transport interface (send a frame, report the
// MTU) and the choice among its three implementations, in this order: the application's
// callback link of the device (DEVICE_WRITE_CALLBACKS), the process-wide write callback
// (WRITE_CALLBACK: the mock transports), and the BLE central that the BLE layer installs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/result.hpp"

namespace orvik::model {

class Transport {
 public:
  virtual ~Transport() = default;
  // The whole frame to the device; the error is the text the send path reports.
  virtual asio::awaitable<Result<void>> send(const std::string& device_id, std::vector<std::uint8_t> frame) = 0;
  // The MTU the frame is cut for on this link.
  virtual std::size_t mtu() const = 0;
};

// (device id, bytes). Exceptions must not escape it.
using WriteCallback = std::function<void(const std::string&, std::vector<std::uint8_t>)>;

// DEVICE_WRITE_CALLBACKS: the per-device write functions of callback transports.
void set_device_write_callback(const std::string& device_id, WriteCallback cb);
// Returns whether a callback was registered.
bool remove_device_write_callback(const std::string& device_id);
std::shared_ptr<const WriteCallback> find_device_write_callback(const std::string& device_id);

// WRITE_CALLBACK: the process-wide write function (mock transports); empty clears it.
void set_write_callback(WriteCallback cb);

// The BLE central's transport; the BLE layer installs it (nullptr removes it).
void set_central_transport(std::shared_ptr<Transport> transport);

// The transport a frame for the device goes through now, or nullptr when there is none.
std::shared_ptr<Transport> transport_for(const std::string& device_id);

// The MTU of the device's transport; the process-wide link MTU when it has none.
std::size_t transport_mtu(const std::string& device_id);

// What the send path reports when no transport reaches the device.
std::string no_transport_error(const std::string& device_id);

// Callback-transport chunk size for an MTU: MTU - 3, at least 20.
std::size_t chunk_size_for_mtu(std::size_t mtu);

}  // namespace orvik::model
