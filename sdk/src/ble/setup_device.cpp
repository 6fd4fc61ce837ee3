/*
 * Runs the steps strictly in turn: a failed connect ends the sequence before any request is sent,
 * while a failed request only logs a warning and the result is still success.
 */
#include "ble/setup_device.hpp"

#include "ble/lib.hpp"
#include "log/log.hpp"
#include "model/device.hpp"

namespace orvik::model {

namespace {
constexpr std::string_view kTarget = "orvik_sdk::model::device";
}

asio::awaitable<Result<void>> setup_device(std::string device_id) {
  log::info(kTarget, "Connecting to device: {}", device_id);
  // Passes a copy, since the requests below still need device_id.
  if (auto r = co_await ble::connect_peripheral(device_id); !r.ok()) co_return err(r.error());

  log::info(kTarget, "Syncing time...");
  if (co_await request_time_sync(device_id)) log::info(kTarget, "✓ Time sync successful");
  else log::warn(kTarget, "⚠ Time sync failed (non-fatal)");

  log::info(kTarget, "Querying device info...");
  if (auto serial = co_await request_device_info(device_id)) log::info(kTarget, "✓ Device info: SN={}", *serial);
  else log::warn(kTarget, "⚠ Failed to get device info (non-fatal)");

  log::info(kTarget, "Device setup completed for {}", device_id);
  co_return Result<void>{};
}

}  // namespace orvik::model
