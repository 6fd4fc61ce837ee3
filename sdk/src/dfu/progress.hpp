// Firmware-update records: the settings, the stage, the running statistics with their
// derived figures, one progress report, the failure, and the hand-off to the callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::dfu {

struct DfuConfig {
  std::size_t segment_size = 1024;
  std::uint64_t segment_delay_ms = 35;
  std::uint64_t response_timeout_ms = 5000;
  // Kept and shown; the driver's write attempts per segment are fixed.
  std::uint32_t max_retries = 3;
};

enum class DfuState : std::uint8_t {
  LoadingFile = 0,
  CalculatingChecksums = 1,
  Starting = 2,
  Uploading = 3,
  Verifying = 4,
  Rebooting = 5,
  Completed = 6,
  Failed = 7,
  Aborted = 8,
};

// "Loading File", "Calculating Checksums", ...
std::string_view dfu_state_text(DfuState s);

struct DfuStats {
  std::string md5_hash;
  std::string sha256_hash;
  std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
  std::uint32_t file_size = 0;
  // The offset the headset asked for most recently, not advanced per segment.
  std::uint32_t uploaded_bytes = 0;
  std::uint32_t chunks_sent = 0;
  std::uint32_t total_chunks = 0;
  // Where a resumed upload began: the base of the speed.
  std::uint32_t start_offset = 0;

  // Computed at the call, so a kept copy's elapsed time keeps growing.
  double elapsed_secs() const;
  double speed_bps() const;
  double eta_secs() const;
  double percentage() const;
};

struct DfuProgress {
  DfuStats stats;
  std::string message;
  DfuState state = DfuState::LoadingFile;
};

// Called from any runtime worker, once per report.
using DfuProgressCallback = std::function<void(const DfuProgress&)>;

struct DfuError {
  enum class Kind : std::uint8_t {
    FileNotFound = 0,
    FileReadFailed = 1,
    InvalidFirmware = 2,
    DeviceNotConnected = 3,
    DeviceError = 4,
    Timeout = 5,
    Aborted = 6,
    ChecksumMismatch = 7,
    Io = 8,
    Other = 9,
    // Another run holds the device (the payload is its id): nothing was sent.
    AlreadyRunning = 10,
  };
  Kind kind = Kind::Other;
  // The payload of the kinds that carry one; for Io the operating system's error text,
  // for AlreadyRunning the device id.
  std::string text;

  static DfuError file_not_found(std::string t) { return {Kind::FileNotFound, std::move(t)}; }
  static DfuError file_read_failed(std::string t) { return {Kind::FileReadFailed, std::move(t)}; }
  static DfuError invalid_firmware(std::string t) { return {Kind::InvalidFirmware, std::move(t)}; }
  static DfuError device_not_connected() { return {Kind::DeviceNotConnected, {}}; }
  static DfuError device_error(std::string t) { return {Kind::DeviceError, std::move(t)}; }
  static DfuError timeout() { return {Kind::Timeout, {}}; }
  static DfuError aborted() { return {Kind::Aborted, {}}; }
  static DfuError checksum_mismatch() { return {Kind::ChecksumMismatch, {}}; }
  static DfuError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static DfuError other(std::string t) { return {Kind::Other, std::move(t)}; }
  static DfuError already_running(std::string device_id) { return {Kind::AlreadyRunning, std::move(device_id)}; }

  // The text the user sees, e.g. "Device error: Device aborted OTA. Result: Err".
  std::string display() const;
};

// Hands one report to the callback, if there is one; the report is dropped afterwards.
void report_dfu_progress(const std::optional<DfuProgressCallback>& callback, DfuState state, DfuStats stats,
                         std::string message);

}  // namespace orvik::dfu
