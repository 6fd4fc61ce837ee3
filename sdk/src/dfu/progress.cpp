/*
 * Turns update states and errors into user-facing text, derives progress figures from raw
 * counters, and passes reports to the callback. The figures build on each other: elapsed time
 * feeds speed, and speed feeds the remaining time, each reading the clock at the call. Reporting
 * runs the callback synchronously, so the caller waits for it and receives whatever it throws.
 */
#include "dfu/progress.hpp"

#include <fmt/format.h>

namespace orvik::dfu {

std::string_view dfu_state_text(DfuState s) {
  switch (s) {
    case DfuState::LoadingFile: return "Loading File";
    case DfuState::CalculatingChecksums: return "Calculating Checksums";
    case DfuState::Starting: return "Starting";
    case DfuState::Uploading: return "Uploading";
    case DfuState::Verifying: return "Verifying";
    case DfuState::Rebooting: return "Rebooting";
    case DfuState::Completed: return "Completed";
    case DfuState::Failed: return "Failed";
    case DfuState::Aborted: return "Aborted";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Failed";
}

double DfuStats::elapsed_secs() const {
  const auto d = std::chrono::steady_clock::now() - start_time;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

double DfuStats::speed_bps() const {
  const double elapsed = elapsed_secs();
  if (!(elapsed > 0.0)) return 0.0;
  // Bytes skipped by a resume don't count: start 40960, now 102400, after 2 s gives 61440 / 2 =
  // 30720 bytes per second. The comparison keeps the unsigned subtraction from wrapping.
  const std::uint32_t gained = uploaded_bytes > start_offset ? uploaded_bytes - start_offset : 0;
  return static_cast<double>(gained) / elapsed;
}

double DfuStats::eta_secs() const {
  const double speed = speed_bps();
  // Zero therefore means either no measurable speed yet or nothing left to send.
  if (!(speed > 0.0)) return 0.0;
  const std::uint32_t left = file_size > uploaded_bytes ? file_size - uploaded_bytes : 0;
  return static_cast<double>(left) / speed;
}

double DfuStats::percentage() const {
  // Avoids dividing by zero before the size is known; the result isn't capped at 100.
  if (file_size == 0) return 0.0;
  return static_cast<double>(uploaded_bytes) / static_cast<double>(file_size) * 100.0;
}

std::string DfuError::display() const {
  switch (kind) {
    case Kind::FileNotFound: return fmt::format("File not found: {}", text);
    case Kind::FileReadFailed: return fmt::format("Failed to read file: {}", text);
    case Kind::InvalidFirmware: return fmt::format("Invalid firmware: {}", text);
    case Kind::DeviceNotConnected: return "Device not connected";
    case Kind::DeviceError: return fmt::format("Device error: {}", text);
    case Kind::Timeout: return "Timeout waiting for device response";
    case Kind::Aborted: return "DFU aborted by user";
    case Kind::ChecksumMismatch: return "Checksum mismatch";
    case Kind::Io: return fmt::format("IO error: {}", text);
    case Kind::Other: return fmt::format("Other error: {}", text);
    case Kind::AlreadyRunning: return fmt::format("An update of device {} is already running", text);
  }
  return fmt::format("Other error: {}", text);
}

void report_dfu_progress(const std::optional<DfuProgressCallback>& callback, DfuState state, DfuStats stats,
                         std::string message) {
  // An engaged optional can still hold an empty std::function, and calling that would throw.
  if (!callback || !*callback) return;
  const DfuProgress progress{std::move(stats), std::move(message), state};
  (*callback)(progress);
}

}  // namespace orvik::dfu
