/*
 * Drives the simulated device with framed requests and checks the answers byte by byte, then as
 * decoded messages. Requests go either to mock_handle_command, which answers every request kind
 * and uses a process-wide update state, or to handle_mock_ota_command, which works on a state the
 * test owns. An upload runs as a start with size and digests, then data chunks, then a finished
 * flag that triggers verification. Log lines are part of what is checked, so each fixture clears
 * the captured log before its test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "dfu/checksum.hpp"
#include "proto/message_types.hpp"
#include "proto/msg_builder.hpp"
#include "proto/orvik/msg_builder.hpp"
#include "testing/mock_transport.hpp"

namespace {

namespace proto = orvik::proto;
using orvik::testing::handle_mock_ota_command;
using orvik::testing::mock_handle_command;
using orvik::testing::MockDfuState;
using Frame = std::vector<std::uint8_t>;

// Checks that pass this target ignore the records of other modules, so their warnings or errors
// can't upset the counts.
constexpr std::string_view kTarget = "orvik_sdk::testing::mock_transport";

// The silent builder is used for all requests here; a failed build is reported by the EXPECT
// before the value is taken.
Frame request_frame(const ::orvik::OrvikReq& req) {
  auto f = proto::build_request_frame_silent(req);
  EXPECT_TRUE(f.ok());
  return f.value();
}

// Decodes an answer the way the SDK's parser would, checking the frame first.
::orvik::OrvikResp answer_of(const Frame& frame) {
  EXPECT_GE(frame.size(), 14u);
  EXPECT_EQ(frame[9], proto::MODULE_MCU);
  EXPECT_EQ(frame[10], proto::MODULE_APP);
  // The payload length is little-endian in bytes 7 and 8: 0x2C, 0x01 would be 44 + 256 = 300.
  const std::size_t len = frame[7] | (frame[8] << 8);
  // A frame is 12 header bytes, the payload and 2 CRC bytes, so an empty payload gives the 14-byte
  // minimum checked above.
  EXPECT_EQ(frame.size(), 12 + len + 2);
  // The CRC is stored low byte first and covers everything before it, header included.
  const std::uint16_t crc = frame[frame.size() - 2] | (frame[frame.size() - 1] << 8);
  EXPECT_EQ(crc, proto::crc16(std::span(frame).first(frame.size() - 2)));
  auto decoded = proto::decode_proto_message(frame[9], frame[10], std::span(frame).subspan(12, len));
  EXPECT_TRUE(decoded.ok());
  // Answers must decode as the response type; a request sent back unchanged would fail here.
  EXPECT_FALSE(decoded->is_request());
  return decoded->response();
}

// Counts since the last capture_logs() or clear_logs(), so a fixture has to clear the log first
// for exact counts to hold.
int count_level(orvik::log::Level level) {
  int n = 0;
  for (const auto& r : orvik::testing::captured_logs())
    if (r.level == level && r.target == kTarget) ++n;
  return n;
}

class MockCommand : public ::testing::Test {
 protected:
  void SetUp() override { orvik::testing::capture_logs(); }
};

TEST_F(MockCommand, TooShortFrameGetsNothingAndOneWarning) {
  // One byte less than the smallest frame, 12 header bytes plus 2 CRC bytes.
  const Frame frame(13, 0);
  EXPECT_FALSE(mock_handle_command(frame).has_value());
  EXPECT_EQ(count_level(orvik::log::Level::Warn), 1);
  EXPECT_TRUE(orvik::testing::logged("Mock transport: command too short (need >= 14, got 13)", kTarget));
}

TEST_F(MockCommand, EmptyPayloadIsAnEmptyRequestWithGenericAnswer) {
  // Bytes 7 and 8 are zero, so the payload is empty, and bytes 9 and 10 are the src=0 and dst=1 of
  // the log line expected below. The answer comes back with the two modules swapped, which
  // answer_of checks.
  Frame frame = {'M', 'R', 'V', 'N', 2, 0x20, 1, 0, 0, 0, 1, 0, 0xAA, 0xBB};  // CRC left wrong on purpose
  auto out = mock_handle_command(frame);
  ASSERT_TRUE(out.has_value());
  auto resp = answer_of(*out);
  // An empty payload decodes to a request with no field set, so the id echoed is the default 0.
  EXPECT_EQ(resp.msg_id(), 0u);
  EXPECT_EQ(resp.err_code(), ::orvik::ErrCode_None);
  EXPECT_FALSE(resp.has_device_info());
  EXPECT_FALSE(resp.has_ota_resp());
  EXPECT_TRUE(orvik::testing::logged("Mock transport: generating generic response", kTarget));
  EXPECT_TRUE(orvik::testing::logged("Mock transport: src=0, dst=1, payload_len=0", kTarget));
}

TEST_F(MockCommand, WrongCrcIsStillAnswered) {
  ::orvik::OrvikReq req;
  req.set_msg_id(11);
  req.set_get_device_info(true);
  Frame frame = request_frame(req);
  // XOR with 0xFF inverts every bit of the last CRC byte, so the checksum is sure to differ from
  // the right one whatever the request holds.
  frame.back() ^= 0xFF;
  auto out = mock_handle_command(frame);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(answer_of(*out).device_info().serial_number(), "SN123456789");
}

TEST_F(MockCommand, ResponseMessageIsRefused) {
  ::orvik::OrvikResp resp;
  resp.set_msg_id(5);
  // The frame itself is well formed; it is refused for carrying a response where a request is
  // expected.
  auto framed = proto::build_response_frame(resp);
  ASSERT_TRUE(framed.ok());
  EXPECT_FALSE(mock_handle_command(framed.value()).has_value());
  EXPECT_TRUE(orvik::testing::logged("Mock transport: unexpected message type", kTarget));
}

TEST_F(MockCommand, UndecodablePayloadIsLoggedAsError) {
  // Field 1 (msg_id) with a length-delimited wire type is a decoding error.
  Frame payload = {0x0A, 0x01, 0x00};
  // Framing the broken payload properly, with a matching length, makes the protobuf decoder the
  // step that fails rather than the frame checks.
  auto framed = proto::encode_frame(payload, proto::MODULE_APP, proto::MODULE_MCU);
  ASSERT_TRUE(framed.ok());
  EXPECT_FALSE(mock_handle_command(framed.value()).has_value());
  EXPECT_EQ(count_level(orvik::log::Level::Error), 1);
}

// One request kind: fill sets up the request, debug_line is the log line that tells which branch
// answered, and check looks at the members specific to that kind. The id, error code and CRC are
// checked for all kinds in the test body.
struct AnswerCase {
  const char* name;
  std::function<void(::orvik::OrvikReq&)> fill;
  const char* debug_line;
  std::function<void(const ::orvik::OrvikResp&)> check;
};

class MockAnswers : public ::testing::TestWithParam<AnswerCase> {
 protected:
  void SetUp() override { orvik::testing::capture_logs(); }
};

TEST_P(MockAnswers, AnswersEachRequestKind) {
  const auto& c = GetParam();
  ::orvik::OrvikReq req;
  // Set before fill runs, so a fill function must leave the id alone for the echo check to hold.
  req.set_msg_id(77);
  c.fill(req);
  auto out = mock_handle_command(request_frame(req));
  ASSERT_TRUE(out.has_value());
  auto resp = answer_of(*out);
  EXPECT_EQ(resp.msg_id(), 77u);
  EXPECT_EQ(resp.err_code(), ::orvik::ErrCode_None);
  // Kinds with equal-looking answers, such as sync_time and the generic ones, are told apart by
  // this line alone.
  EXPECT_TRUE(orvik::testing::logged(c.debug_line, kTarget));
  EXPECT_TRUE(orvik::testing::logged("Mock transport: generated response with msg_id=77", kTarget));
  c.check(resp);
}

// Calling mutable_ota_req() is enough to make the sub-message present. Abort, verify and apply are
// not taken up by the update simulation, so the cases below expect the generic answer for them.
void ota_cmd(::orvik::OrvikReq& r, ::orvik::Cmd cmd) { r.mutable_ota_req()->set_cmd(cmd); }
// For answers that carry only an id and an error code.
void no_members(const ::orvik::OrvikResp& r) {
  EXPECT_FALSE(r.has_device_info());
  EXPECT_FALSE(r.has_runtime_info());
  EXPECT_FALSE(r.has_sensor_config());
  EXPECT_FALSE(r.has_ota_resp());
}

// The last argument turns the case names into test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MockAnswers,
    ::testing::Values(
        AnswerCase{"device_info", [](auto& r) { r.set_get_device_info(true); },
                   "Mock transport: generating device_info response",
                   [](const auto& r) {
                     ASSERT_TRUE(r.has_device_info());
                     EXPECT_EQ(r.device_info().serial_number(), "SN123456789");
                     EXPECT_EQ(static_cast<int>(r.device_info().eeg_electrode_topology()), 0);
                     EXPECT_FALSE(r.has_runtime_info());
                   }},
        AnswerCase{"device_info_wins_over_runtime_info",
                   [](auto& r) {
                     // With both flags set, device_info must win and runtime_info must stay out of
                     // the answer.
                     r.set_get_device_info(true);
                     r.set_get_runtime_info(true);
                   },
                   "Mock transport: generating device_info response",
                   [](const auto& r) {
                     EXPECT_TRUE(r.has_device_info());
                     EXPECT_FALSE(r.has_runtime_info());
                   }},
        AnswerCase{"sync_time", [](auto& r) { r.set_sync_timestamp_ms(1767775445000ull); },
                   "Mock transport: generating sync_time response", no_members},
        AnswerCase{"runtime_info", [](auto& r) { r.set_get_runtime_info(true); },
                   "Mock transport: generating runtime_info response",
                   [](const auto& r) {
                     EXPECT_EQ(r.runtime_info().boot_time(), 1767775445u);
                     EXPECT_EQ(r.runtime_info().uptime_ms(), 3600000u);
                   }},
        AnswerCase{"get_sensor_config", [](auto& r) { r.set_get_sensor_config(true); },
                   "Mock transport: generating sensor_config response",
                   [](const auto& r) {
                     // These values are the mock's fixed defaults, not an echo, since the request
                     // holds no configuration.
                     const auto& c = r.sensor_config();
                     EXPECT_TRUE(c.eeg_config().eeg_subscription());
                     EXPECT_EQ(c.eeg_config().sample_rate(), ::orvik::EegSampleRate_EegSampleRate256hz);
                     EXPECT_EQ(c.eeg_config().filter(), 1u);
                     EXPECT_TRUE(c.imu_config().acc_subscription());
                     EXPECT_TRUE(c.imu_config().gyro_subscription());
                     EXPECT_EQ(c.imu_config().sample_rate(), ::orvik::ImuSampleRate_ImuSampleRate100hz);
                     EXPECT_FALSE(c.has_ppg_config());
                   }},
        AnswerCase{"set_sensor_config_echoed",
                   [](auto& r) {
                     // Only ppg and eeg are set, so the check can tell an echo from the fixed
                     // defaults: imu has to stay absent, and the filter is 4 instead of the
                     // default 1.
                     r.mutable_sensor_config()->mutable_ppg_config()->set_ppg_mode(5);
                     r.mutable_sensor_config()->mutable_eeg_config()->set_filter(4);
                   },
                   "Mock transport: generating set_sensor_config response",
                   [](const auto& r) {
                     EXPECT_EQ(r.sensor_config().ppg_config().ppg_mode(), 5u);
                     EXPECT_EQ(r.sensor_config().eeg_config().filter(), 4u);
                     EXPECT_FALSE(r.sensor_config().has_imu_config());
                   }},
        AnswerCase{"ota_abort_is_generic", [](auto& r) { ota_cmd(r, ::orvik::Cmd_OtaAbort); },
                   "Mock transport: generating generic response", no_members},
        AnswerCase{"ota_verify_is_generic", [](auto& r) { ota_cmd(r, ::orvik::Cmd_OtaVerifyImage); },
                   "Mock transport: generating generic response", no_members},
        AnswerCase{"ota_apply_is_generic", [](auto& r) { ota_cmd(r, ::orvik::Cmd_OtaApply); },
                   "Mock transport: generating generic response", no_members},
        AnswerCase{"factory_reset_is_generic", [](auto& r) { r.set_factory_reset(true); },
                   "Mock transport: generating generic response", no_members}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the simulated firmware update ---------------------------------------------------------

class MockOta : public ::testing::Test {
 protected:
  void SetUp() override {
    orvik::testing::capture_logs();
    image.resize(3000);
    // Gives each position a predictable byte, cut to 8 bits: index 0 holds 7, index 1 holds 38,
    // and index 9 holds 286 - 256 = 30.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }

  ::orvik::OtaResp send(::orvik::OrvikReq req) {
    // Each request gets the next id, starting at 1, and any id the caller set is overwritten. The
    // check below then proves that the answer belongs to this request and not to an earlier one.
    req.set_msg_id(++msg_id);
    auto out = handle_mock_ota_command(st, request_frame(req));
    EXPECT_TRUE(out.has_value());
    // The EXPECT above doesn't stop the test, so a missing answer has to return here before the
    // optional is read. The empty result then makes the caller's own checks fail as well.
    if (!out) return {};
    auto resp = answer_of(*out);
    EXPECT_EQ(resp.msg_id(), msg_id);
    EXPECT_TRUE(resp.has_ota_resp());
    return resp.ota_resp();
  }
  ::orvik::OtaResp start(std::uint32_t size, const std::string& md5, const std::string& sha) {
    ::orvik::OrvikReq req;
    auto* o = req.mutable_ota_req();
    o->set_cmd(::orvik::Cmd_OtaStart);
    o->set_file_size(size);
    o->set_file_md5(md5);
    o->set_file_sha256(sha);
    return send(req);
  }
  ::orvik::OtaResp chunk(std::uint32_t offset, std::uint32_t len, bool finished) {
    ::orvik::OrvikReq req;
    auto* d = req.mutable_ota_req()->mutable_ota_data();
    d->set_offset(offset);
    // The range must lie inside the image, so offset + len may be at most 3000. Bytes are read
    // when the chunk is sent, so a change made to the image after start() goes out while the
    // announced digests stay the old ones.
    d->set_data(std::string(image.begin() + offset, image.begin() + offset + len));
    d->set_finished(finished);
    return send(req);
  }
  // Announces the right size and digests and drops the answer, for tests that look only at what
  // follows.
  void start_for_image() { start(3000, orvik::dfu::md5_hex(image), orvik::dfu::sha256_hex(image)); }

  // googletest builds a new fixture for each test, so the state, image and id counter start fresh
  // and no upload leaks into the next test.
  MockDfuState st;
  std::vector<std::uint8_t> image;
  std::uint32_t msg_id = 0;
};

TEST_F(MockOta, CompleteUploadVerifies) {
  auto r = start(3000, orvik::dfu::md5_hex(image), orvik::dfu::sha256_hex(image));
  EXPECT_EQ(r.state(), ::orvik::OtaState_Downloading);
  // The offset in an answer is the position where the next chunk should begin, so it is 0 after a
  // start and 1024 after the first 1024 bytes.
  EXPECT_EQ(r.offset(), 0u);
  EXPECT_EQ(r.result(), ::orvik::OtaResult_Passed);
  EXPECT_EQ(st.state, 1u);

  r = chunk(0, 1024, false);
  EXPECT_EQ(r.state(), ::orvik::OtaState_Downloading);
  EXPECT_EQ(r.offset(), 1024u);
  r = chunk(1024, 1024, false);
  EXPECT_EQ(r.offset(), 2048u);
  // The remainder: 1024 + 1024 + 952 = 3000. The finished flag on this chunk starts the size and
  // digest checks.
  r = chunk(2048, 952, true);
  EXPECT_EQ(r.state(), ::orvik::OtaState_DownloadFinished);
  EXPECT_EQ(r.offset(), 3000u);
  EXPECT_EQ(r.result(), ::orvik::OtaResult_Passed);
  EXPECT_EQ(r.negotiated_chunk_size(), 0u);
  EXPECT_TRUE(orvik::testing::logged("Mock OTA: verification successful", kTarget));
  // 1024 / 3000 is 0.3413, logged with one decimal.
  EXPECT_TRUE(orvik::testing::logged("Mock OTA: progress 1024/3000 bytes (34.1%)", kTarget));
  EXPECT_EQ(st.buffer, image);

  ::orvik::OrvikReq reboot;
  reboot.mutable_ota_req()->set_cmd(::orvik::Cmd_OtaReboot);
  // Reboot is sent after a verified upload, and its answer still reports the full received size.
  r = send(reboot);
  EXPECT_EQ(r.state(), ::orvik::OtaState_Rebooted);
  EXPECT_EQ(r.offset(), 3000u);
}

// The two text flags announce a wrong digest for an intact image, while flip_byte keeps the
// digests right and damages the data. Each case sets one flag, so the error can be traced to one
// cause.
struct Corruption {
  const char* name;
  bool wrong_md5_text;
  bool wrong_sha_text;
  bool flip_byte;
  const char* error_prefix;
};

// MockOta already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MockOtaVerify : public MockOta, public ::testing::WithParamInterface<Corruption> {};

TEST_P(MockOtaVerify, MismatchEndsInAbort) {
  const auto& c = GetParam();
  // The wrong digests have the proper lengths, 32 and 64 hex digits, so only their content
  // differs.
  start(3000, c.wrong_md5_text ? std::string(32, '0') : orvik::dfu::md5_hex(image),
        c.wrong_sha_text ? std::string(64, '0') : orvik::dfu::sha256_hex(image));
  // Must come after start(), which computed the digests from the intact image, and before the
  // first chunk, which carries byte 1500. The damage breaks both digests, yet the MD5 error is the
  // one expected; the SHA256 error is expected only where MD5 matches.
  if (c.flip_byte) image[1500] ^= 0x01;
  chunk(0, 2048, false);
  // 2048 + 952 completes the 3000 bytes, so the size is right and the digests decide the outcome.
  auto r = chunk(2048, 952, true);
  EXPECT_EQ(r.state(), ::orvik::OtaState_Abort);
  EXPECT_EQ(r.result(), ::orvik::OtaResult_Err);
  EXPECT_EQ(r.offset(), 3000u);
  bool found = false;
  // Compared by prefix, as this test doesn't fix the rest of the message.
  for (const auto& rec : orvik::testing::captured_logs())
    if (rec.level == orvik::log::Level::Error && rec.message.starts_with(c.error_prefix)) found = true;
  EXPECT_TRUE(found) << c.error_prefix;
}

INSTANTIATE_TEST_SUITE_P(Cases, MockOtaVerify,
                         ::testing::Values(Corruption{"flipped_byte", false, false, true, "Mock OTA: MD5 mismatch"},
                                           Corruption{"md5_text", true, false, false, "Mock OTA: MD5 mismatch"},
                                           Corruption{"sha_text", false, true, false, "Mock OTA: SHA256 mismatch"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MockOta, FinishedFlagWithMissingBytesIsASizeMismatch) {
  start_for_image();
  // The digests announced are right for the whole image, but 1000 of 3000 bytes arrive, and the
  // size mismatch is what gets logged.
  auto r = chunk(0, 1000, true);
  EXPECT_EQ(r.state(), ::orvik::OtaState_Abort);
  EXPECT_EQ(r.result(), ::orvik::OtaResult_Err);
  EXPECT_TRUE(orvik::testing::logged("Mock OTA: size mismatch (expected=3000, got=1000)", kTarget));
}

TEST_F(MockOta, ResentChunkMovesReceivedSizeBack) {
  start_for_image();
  chunk(0, 1024, false);
  chunk(1024, 1024, false);
  // Going back from 2048 to offset 0 sets the received size to 0 + 1024. The buffer isn't
  // shortened and keeps its 2048 bytes, so its size and received_size may differ during an upload.
  auto r = chunk(0, 1024, false);
  EXPECT_EQ(r.offset(), 1024u);
  EXPECT_EQ(st.received_size, 1024u);
  EXPECT_EQ(st.buffer.size(), 2048u);
  EXPECT_TRUE(orvik::testing::logged("Mock OTA: offset adjusted (from 2048 to 0)", kTarget));
}

TEST_F(MockOta, NewStartBeginsAgain) {
  start_for_image();
  chunk(0, 2048, false);
  // Sent in the middle of an upload, which it discards. The digest texts are taken as they come;
  // "a" is accepted here because they matter only once the upload finishes.
  auto r = start(10, "a", "b");
  EXPECT_EQ(r.state(), ::orvik::OtaState_Downloading);
  EXPECT_EQ(st.received_size, 0u);
  EXPECT_TRUE(st.buffer.empty());
  EXPECT_EQ(st.firmware_size, 10u);
  EXPECT_EQ(st.expected_md5, "a");
}

TEST_F(MockOta, FramesItDoesNotSimulateGetNothing) {
  ::orvik::OrvikReq abort_req;
  abort_req.mutable_ota_req()->set_cmd(::orvik::Cmd_OtaAbort);
  ::orvik::OrvikReq info_req;
  info_req.set_get_device_info(true);
  // An empty result tells the caller that the frame wasn't taken up by the simulation. None of the
  // three frames, an abort, a non-update request and one that is too short, may move the state
  // away from 0.
  EXPECT_FALSE(handle_mock_ota_command(st, request_frame(abort_req)).has_value());
  EXPECT_FALSE(handle_mock_ota_command(st, request_frame(info_req)).has_value());
  EXPECT_FALSE(handle_mock_ota_command(st, Frame(13, 0)).has_value());
  EXPECT_EQ(st.state, 0u);
}

// Here the update state is the process-wide one behind mock_handle_command, not the fixture's st.
// It isn't reset afterwards, so other tests shouldn't assume it is fresh.
TEST_F(MockOta, GlobalStateServesOtaThroughTheCommandHandler) {
  ::orvik::OrvikReq req;
  req.set_msg_id(3);
  auto* o = req.mutable_ota_req();
  o->set_cmd(::orvik::Cmd_OtaStart);
  o->set_file_size(5);
  auto out = mock_handle_command(request_frame(req));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(answer_of(*out).ota_resp().state(), ::orvik::OtaState_Downloading);
  EXPECT_TRUE(orvik::testing::logged("Mock transport: handled as OTA command", kTarget));
  auto& g = orvik::testing::MOCK_DFU_STATE();
  // The global state is shared, so it is read under its own mutex, taken only after the command
  // handler has returned.
  std::lock_guard lock(g.mu);
  EXPECT_EQ(g.state.firmware_size, 5u);
}

}  // namespace
