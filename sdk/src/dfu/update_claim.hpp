// One firmware update per device at a time, process-wide: a run holds its device's claim from
// before its first request until it ends, however it ends.
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"
#include "dfu/progress.hpp"

namespace orvik::dfu {

// The right to update one device. At most one exists per device id; it is released when
// destroyed, so an owner that is dropped unrun (a coroutine frame destroyed before it
// started) frees the device as a finished run does. Move-only.
class DeviceUpdateClaim {
 public:
  // The claim, or AlreadyRunning when another owner holds the device.
  static Result<DeviceUpdateClaim, DfuError> take(std::string device_id);

  DeviceUpdateClaim(DeviceUpdateClaim&& other) noexcept;
  DeviceUpdateClaim& operator=(DeviceUpdateClaim&& other) noexcept;
  DeviceUpdateClaim(const DeviceUpdateClaim&) = delete;
  DeviceUpdateClaim& operator=(const DeviceUpdateClaim&) = delete;
  ~DeviceUpdateClaim();

  // Empty after the claim was moved away.
  const std::optional<std::string>& device_id() const { return device_id_; }

 private:
  explicit DeviceUpdateClaim(std::string device_id) : device_id_(std::move(device_id)) {}
  void release() noexcept;

  std::optional<std::string> device_id_;
};

}  // namespace orvik::dfu
