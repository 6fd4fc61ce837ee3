// The firmware-update driver: reads and hashes the image, announces it to the headset and
// serves the offsets the headset asks for, then verifies, applies and reboots.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "dfu/progress.hpp"
#include "dfu/update_claim.hpp"
#include "orvik.pb.h"

namespace orvik::dfu {

// One update target, shared by its Python object and every run on it.
struct DfuManager {
  DfuManager(std::string id, DfuConfig cfg)
      : device_id(std::move(id)), abort_flag(std::make_shared<std::atomic<bool>>(false)), config(cfg) {}

  const std::string device_id;
  const std::shared_ptr<std::atomic<bool>> abort_flag;
  const DfuConfig config;
};

// Fixed limits of the upload (the configuration does not change them).
inline constexpr std::uint32_t DEFAULT_WINDOW_SIZE = 4096;
inline constexpr int SEGMENT_WRITE_ATTEMPTS = 4;
inline constexpr std::uint64_t SEGMENT_WRITE_TIMEOUT_MS = 500;
inline constexpr std::uint64_t RETRANSMIT_GUARD_MS = 500;
inline constexpr std::uint64_t RESPONSE_POLL_MS = 50;
// Frame and message overhead of a data request above the segment bytes.
inline constexpr std::size_t SEGMENT_OVERHEAD = 26;

// The segment size for an MTU: the configured size, capped at MTU - 26 once the MTU leaves
// room for the overhead.
std::size_t segment_size_for_mtu(std::size_t configured, std::size_t mtu);

// Runs one update of the manager's device under `claim`, which must be that device's; the
// claim goes with the coroutine frame, so it is released on every outcome and also when the
// run is abandoned or never started.
asio::awaitable<Result<void, DfuError>> run_firmware_update(DeviceUpdateClaim claim,
                                                            std::shared_ptr<DfuManager> manager, std::string path,
                                                            std::optional<DfuProgressCallback> progress);
// The same, claiming the device when the run begins: AlreadyRunning, with nothing sent, while
// another run holds it.
asio::awaitable<Result<void, DfuError>> run_firmware_update(std::shared_ptr<DfuManager> manager, std::string path,
                                                            std::optional<DfuProgressCallback> progress);

// Never fails: an unanswered request resolves to ErrCode None.
asio::awaitable<::orvik::ErrCode> send_ota_abort(std::string device_id);
asio::awaitable<::orvik::ErrCode> send_ota_start(std::string device_id, std::uint32_t file_size, std::string md5,
                                                 std::string sha256, std::uint32_t crc32);
asio::awaitable<Result<void>> send_ota_data(std::string device_id, std::uint32_t offset,
                                            std::vector<std::uint8_t> data, bool finished);

// The headset's next OTA response, taken out of the device's slot, or nothing after the
// time-out.
asio::awaitable<std::optional<::orvik::OtaResp>> wait_for_ota_response(const std::string& device_id,
                                                                        std::uint64_t timeout_ms);

}  // namespace orvik::dfu
