/*
 * Plays the device end of the protocol in memory: takes a command frame and returns the framed
 * response, or nullopt when there is none. Each frame is first offered to the OTA handler under
 * the lock of the process-wide state, then to a stateless path that answers other requests with
 * fixed data. An OTA session spans calls: a start command resets the state, data chunks fill the
 * buffer, and the last chunk triggers the size and checksum checks.
 */
#include "testing/mock_transport.hpp"

#include <algorithm>

#include "dfu/checksum.hpp"
#include "log/log.hpp"
#include "orvik.pb.h"
#include "proto/message_types.hpp"
#include "proto/orvik/msg_builder.hpp"

namespace orvik::testing {

namespace {

constexpr std::string_view kTarget = "orvik_sdk::testing::mock_transport";
// Header before the payload and CRC after it; the frame is read by position only.
constexpr std::size_t kMinFrame = 14;

// Needs at least kMinFrame bytes, or the unsigned subtraction wraps; callers check first. The
// payload starts at byte 12 and two bytes follow it, so a 20-byte frame yields the 6 bytes from 12
// to 17.
Result<proto::ProtoMessage, proto::ProtoError> decode_frame(std::span<const std::uint8_t> frame) {
  return proto::decode_proto_message(frame[9], frame[10], frame.subspan(12, frame.size() - kMinFrame));
}

std::optional<std::vector<std::uint8_t>> frame_response(const ::orvik::OrvikResp& resp) {
  auto framed = proto::build_response_frame(resp);
  if (!framed.ok()) return std::nullopt;  // only a payload above 64 KiB could fail; answers are small
  return std::move(framed).value();
}

// The error code stays None even for a failed update; the failure shows in `result` and `state`.
std::optional<std::vector<std::uint8_t>> ota_answer(std::uint32_t msg_id, std::uint32_t state, std::uint32_t offset,
                                                    ::orvik::OtaResult result) {
  ::orvik::OrvikResp resp;
  resp.set_msg_id(msg_id);
  resp.set_err_code(::orvik::ErrCode_None);
  auto* ota = resp.mutable_ota_resp();
  ota->set_state(static_cast<::orvik::OtaState>(state));
  ota->set_offset(offset);
  ota->set_result(result);
  return frame_response(resp);
}

}  // namespace

// Callers lock `mu` before touching `state`, as one session is shared by the whole process.
LockedMockDfuState& MOCK_DFU_STATE() {
  static auto* state = new LockedMockDfuState();  // never destroyed: threads may use it during exit
  return *state;
}

// Works on `st` without locking, so the caller must hold the lock. A nullopt sends
// mock_handle_command on to its general path, which is how requests other than OTA get their
// answer.
std::optional<std::vector<std::uint8_t>> handle_mock_ota_command(MockDfuState& st,
                                                                 std::span<const std::uint8_t> frame) {
  if (frame.size() < kMinFrame) return std::nullopt;
  auto decoded = decode_frame(frame);
  if (!decoded.ok() || !decoded->is_request() || !decoded->request().has_ota_req()) return std::nullopt;
  const ::orvik::OrvikReq& req = decoded->request();
  const ::orvik::OtaReq& ota = req.ota_req();
  log::debug(kTarget, "Mock OTA: received OTA request");

  switch (ota.cmd()) {
    case ::orvik::Cmd_OtaStart:
      log::info(kTarget, "Mock OTA: starting OTA (size={}, md5={}, sha256={})", ota.file_size(), ota.file_md5(),
                ota.file_sha256());
      // A start is accepted in any state and discards the session before it. The size and both
      // digests are kept for the check after the last chunk.
      st.firmware_size = ota.file_size();
      st.expected_md5 = ota.file_md5();
      st.expected_sha256 = ota.file_sha256();
      // Clearing matters beyond saving memory: the buffer does not shrink while chunks arrive, so
      // bytes left from a longer image would fail the size check. The reservation below is capped
      // at 64 MiB; a larger image still grows by resize.
      st.received_size = 0;
      st.buffer.clear();
      // A reservation only; the announced size is the peer's word, so stay within reason.
      st.buffer.reserve(std::min<std::size_t>(ota.file_size(), std::size_t{64} << 20));
      st.state = ::orvik::OtaState_Downloading;
      return ota_answer(req.msg_id(), st.state, 0, ::orvik::OtaResult_Passed);
    // Accepted whatever the state; the buffer and the expected digests stay as they are.
    case ::orvik::Cmd_OtaReboot:
      log::info(kTarget, "Mock OTA: rebooting device");
      st.state = ::orvik::OtaState_Rebooted;
      return ota_answer(req.msg_id(), st.state, st.received_size, ::orvik::OtaResult_Passed);
    // Data chunks are recognised by their `ota_data` field, not by a command, so other commands go
    // on to that test.
    default:
      break;
  }
  if (!ota.has_ota_data()) return std::nullopt;

  const ::orvik::OtaData& chunk = ota.ota_data();
  const std::string& data = chunk.data();
  log::debug(kTarget, "Mock OTA: received data chunk (offset={}, len={}, finished={})", chunk.offset(), data.size(),
             chunk.finished());
  // A jump is logged, not refused: the chunk is written at its own offset. After 200 bytes, a
  // repeat of offset 0 with 100 bytes sets received_size back to 100 while the buffer keeps 200.
  if (chunk.offset() != st.received_size)
    log::debug(kTarget, "Mock OTA: offset adjusted (from {} to {})", st.received_size, chunk.offset());
  // 64-bit end: an offset near 2^32 must not wrap around into the buffer's start.
  const std::uint64_t end = std::uint64_t{chunk.offset()} + data.size();
  // received_size has 32 bits, so 4294967295 is the highest end accepted. Offset 4294967290 with
  // 10 bytes ends at 4294967300 and is refused before the buffer grows.
  if (end > UINT32_MAX) return std::nullopt;
  // A gap is filled with zeros: with 100 bytes held, a chunk of 50 at offset 150 grows the buffer
  // to 200 and leaves 100 to 149 zero. A repeated chunk overwrites in place.
  if (st.buffer.size() < end) st.buffer.resize(static_cast<std::size_t>(end), 0);
  std::copy(data.begin(), data.end(), st.buffer.begin() + chunk.offset());
  st.received_size = static_cast<std::uint32_t>(end);
  log::debug(kTarget, "Mock OTA: progress {}/{} bytes ({:.1f}%)", st.received_size, st.firmware_size,
             static_cast<double>(st.received_size) / static_cast<double>(st.firmware_size) * 100.0);

  // Either the sender's flag or reaching the announced size ends the download, so a wrong flag or
  // an overshoot is caught by the size check.
  if (chunk.finished() || st.received_size >= st.firmware_size) {
    log::info(kTarget, "Mock OTA: download finished, verifying checksums");
    // Compares the buffer, which holds the furthest end reached, not received_size, which follows
    // the latest chunk. With 1000 bytes announced, a finished chunk ending at 900 aborts here
    // before any digest is computed. The digests are compared as exact strings, so the announced
    // text must match in letter case too.
    if (st.buffer.size() != st.firmware_size) {
      log::error(kTarget, "Mock OTA: size mismatch (expected={}, got={})", st.firmware_size, st.buffer.size());
      st.state = ::orvik::OtaState_Abort;
    } else if (const std::string md5 = dfu::md5_hex(st.buffer); md5 != st.expected_md5) {
      log::error(kTarget, "Mock OTA: MD5 mismatch (expected={}, got={})", st.expected_md5, md5);
      st.state = ::orvik::OtaState_Abort;
    } else if (const std::string sha = dfu::sha256_hex(st.buffer); sha != st.expected_sha256) {
      log::error(kTarget, "Mock OTA: SHA256 mismatch (expected={}, got={})", st.expected_sha256, sha);
      st.state = ::orvik::OtaState_Abort;
    } else {
      log::info(kTarget, "Mock OTA: verification successful");
      st.state = ::orvik::OtaState_DownloadFinished;
    }
    // A failed check still gets an answer, with result Err and state Abort, rather than silence.
    const auto result = st.state == ::orvik::OtaState_Abort ? ::orvik::OtaResult_Err : ::orvik::OtaResult_Passed;
    return ota_answer(req.msg_id(), st.state, st.received_size, result);
  }
  return ota_answer(req.msg_id(), st.state, st.received_size, ::orvik::OtaResult_Passed);
}

// Returns nullopt for frames that are too short, do not decode or are not requests.
std::optional<std::vector<std::uint8_t>> mock_handle_command(std::span<const std::uint8_t> frame) {
  std::optional<std::vector<std::uint8_t>> ota;
  {
    auto& locked = MOCK_DFU_STATE();
    // The lock covers the OTA attempt alone; what follows uses no shared state.
    std::lock_guard lock(locked.mu);
    ota = handle_mock_ota_command(locked.state, frame);
  }
  if (ota) {
    log::debug(kTarget, "Mock transport: handled as OTA command");
    return ota;
  }

  log::debug(kTarget, "Mock transport: parsing command, data_len={}", frame.size());
  // Repeated here because the OTA handler reports a short frame with the same nullopt as a frame
  // that is not OTA. It must come before bytes 9 and 10 are read.
  if (frame.size() < kMinFrame) {
    log::warn(kTarget, "Mock transport: command too short (need >= 14, got {})", frame.size());
    return std::nullopt;
  }
  log::debug(kTarget, "Mock transport: src={}, dst={}, payload_len={}", frame[9], frame[10], frame.size() - kMinFrame);
  auto decoded = decode_frame(frame);
  if (!decoded.ok()) {
    log::error(kTarget, "Mock transport: failed to parse message: {}", decoded.error().debug());
    return std::nullopt;
  }
  log::debug(kTarget, "Mock transport: parsed message successfully");
  if (!decoded->is_request()) {
    log::warn(kTarget, "Mock transport: unexpected message type");
    return std::nullopt;
  }
  const ::orvik::OrvikReq& req = decoded->request();
  log::debug(kTarget, "Mock transport: handling request with msg_id={}", req.msg_id());

  ::orvik::OrvikResp resp;
  // Echoes the request's id so that the sender can match the answer to it.
  resp.set_msg_id(req.msg_id());
  resp.set_err_code(::orvik::ErrCode_None);
  // The first match wins: a request that sets both get_device_info and a timestamp gets device
  // info alone.
  if (req.get_device_info()) {
    log::debug(kTarget, "Mock transport: generating device_info response");
    auto* info = resp.mutable_device_info();
    info->set_serial_number("SN123456789");
    info->set_eeg_electrode_topology(static_cast<decltype(info->eeg_electrode_topology())>(0));
  } else if (req.sync_timestamp_ms() != 0) {
    log::debug(kTarget, "Mock transport: generating sync_time response");
  } else if (req.get_runtime_info()) {
    log::debug(kTarget, "Mock transport: generating runtime_info response");
    // Fixed values that do not advance between calls; the uptime is one hour.
    resp.mutable_runtime_info()->set_boot_time(1767775445);
    resp.mutable_runtime_info()->set_uptime_ms(3600000);
  } else if (req.get_sensor_config()) {
    log::debug(kTarget, "Mock transport: generating sensor_config response");
    auto* cfg = resp.mutable_sensor_config();
    auto* eeg = cfg->mutable_eeg_config();
    eeg->set_eeg_subscription(true);
    eeg->set_sample_rate(::orvik::EegSampleRate_EegSampleRate256hz);
    eeg->set_filter(1);
    auto* imu = cfg->mutable_imu_config();
    imu->set_acc_subscription(true);
    imu->set_gyro_subscription(true);
    imu->set_sample_rate(::orvik::ImuSampleRate_ImuSampleRate100hz);
  } else if (req.has_sensor_config()) {
    log::debug(kTarget, "Mock transport: generating set_sensor_config response");
    *resp.mutable_sensor_config() = req.sensor_config();
  } else {
    // Any other request is acknowledged with its id and ErrCode_None.
    log::debug(kTarget, "Mock transport: generating generic response");
  }
  log::debug(kTarget, "Mock transport: generated response with msg_id={}", resp.msg_id());
  return frame_response(resp);
}

}  // namespace orvik::testing
