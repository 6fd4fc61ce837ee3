// Frames, CRC, the request log and the JSON / debug text forms.
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "proto/codec.hpp"
#include "proto/debug_text.hpp"
#include "proto/json.hpp"
#include "proto/message_types.hpp"
#include "proto/msg_builder.hpp"
#include "proto/orvik/msg_builder.hpp"
#include "test_util.hpp"

namespace orvik::proto {
namespace {

using testutil::hex;
using Bytes = std::vector<std::uint8_t>;

// Log target of the request lines; the tests filter by it so that records from other code do not
// count.
constexpr std::string_view kCommands = "orvik_sdk::proto::orvik::msg_builder::commands";

// Slow bit-by-bit reference for crc16: start at 0xFFFF, shift right, and XOR with 0xA001 whenever
// the bit shifted out is 1. It shares no code with the implementation under test, so a mistake
// there cannot hide in both.
std::uint16_t crc_bitwise(std::span<const std::uint8_t> d) {
  std::uint16_t crc = 0xFFFF;
  for (auto b : d) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

TEST(Crc16, CheckValues) {
  const std::string check = "123456789";
  // 0x4B37 is the well-known check value of CRC-16/MODBUS for the digits 1 to 9.
  EXPECT_EQ(crc16(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0x4B37);
  // With no bytes to process, the result is the start value itself.
  EXPECT_EQ(crc16({}), 0xFFFF);
  // A fixed seed keeps the data the same in each run, so a failure can be repeated.
  std::mt19937 rng(1);
  for (int n : {1, 2, 31, 256, 1000}) {
    Bytes d(static_cast<std::size_t>(n));
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(crc16(d), crc_bitwise(d)) << n;
  }
}

TEST(Frame, EmptyPayloadGivesAFourteenByteFrame) {
  Bytes f = encode_frame({}, MODULE_APP, MODULE_MCU).value();
  // Seven fixed prefix bytes, a two-byte payload length, the two module bytes, sender first, and a
  // closing zero: 12 bytes, to which the CRC adds 2.
  Bytes header = hex("4D 52 56 4E 02 20 01 00 00 00 01 00");
  ASSERT_EQ(f.size(), 14u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 12), header);
  std::uint16_t crc = crc16(header);
  // The CRC covers the header too, and its low byte goes first on the wire.
  EXPECT_EQ(f[12], crc & 0xFF);
  EXPECT_EQ(f[13], crc >> 8);
}

TEST(Frame, RequestAndResponseModuleBytes) {
  OrvikReq req;
  req.set_msg_id(1);
  Bytes rq = build_request_frame_silent(req).value();
  // 08 01 is the protobuf form of field 1 holding 1, so this also pins msg_id to field number 1.
  EXPECT_EQ(rq, encode_frame(hex("08 01"), 0, 1).value());
  // Bytes 7 and 8 are the payload length, low byte first: 2 bytes here.
  EXPECT_EQ(rq[7], 2);
  EXPECT_EQ(rq[8], 0);
  EXPECT_EQ(rq[9], 0);
  EXPECT_EQ(rq[10], 1);
  OrvikResp resp;
  resp.set_msg_id(1);
  Bytes rs = build_response_frame(resp).value();
  // A response swaps the module bytes: 1 to 0, where the request had 0 to 1.
  EXPECT_EQ(rs[9], 1);
  EXPECT_EQ(rs[10], 0);
  EXPECT_EQ(rs[11], 0);
}

TEST(Frame, LengthFieldLimit) {
  // The length field has 16 bits, so 65535 bytes is the largest payload it can state. One byte
  // more must be refused, since the field would wrap to 0 and the receiver would misread the
  // frame.
  Bytes max(MAX_PAYLOAD_LEN, 0x11);
  auto ok = encode_frame(max, 0, 1);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value()[7], 0xFF);
  EXPECT_EQ(ok.value()[8], 0xFF);
  Bytes over(MAX_PAYLOAD_LEN + 1, 0x11);
  auto refused = encode_frame(over, 0, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "payload of 65536 bytes exceeds the frame limit of 65535 bytes");

  OrvikReq big;
  // 70000 data bytes push the serialized request past the limit; the error must come back through
  // both builders, logging or not.
  big.mutable_ota_req()->mutable_ota_data()->set_data(std::string(70000, 'x'));
  EXPECT_FALSE(build_request_frame(big).ok());
  EXPECT_FALSE(build_request_frame_silent(big).ok());
}

TEST(Frame, BuildRequestFrameReturnsTheIdTheRequestHolds) {
  testing::capture_logs();
  // Id 0 is included because the builder must pass it through and not assign a number of its own.
  for (std::uint32_t id : {0u, 77u}) {
    OrvikReq req;
    req.set_msg_id(id);
    req.set_get_device_info(true);
    auto r = build_request_frame(req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().first, id);
    EXPECT_EQ(r.value().second, build_request_frame_silent(req).value());
  }
}

// MSG_BUILDER is created once per process; a fresh process shows its first-use line.
TEST(FrameDeathTest, BuilderLogsItsSettingsOnFirstUse) {
  // The threadsafe style runs the test program anew for the child, so a builder already created by
  // an earlier test is not inherited. A plain fork would copy it, and the first-use line would
  // never appear.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Captured logs stay in the child, so the verdict travels back as its exit code. The second
  // MSG_BUILDER call must add no line.
  EXPECT_EXIT(
      {
        testing::capture_logs();
        MSG_BUILDER();
        MSG_BUILDER();
        auto msgs = testing::captured_messages("orvik_sdk::proto::msg_builder");
        bool one = msgs.size() == 1 && msgs[0] == "BuilderType: Orvik, Project ID: 0x20, Header version: 2, "
                                                   "header_prefix: [4d, 52, 56, 4e, 02, 20, 01]";
        std::exit(one ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ------------------------------------------------------------------ JSON request log

struct JsonCase {
  std::string name;
  // Gets an empty request and sets what the case needs; fields left alone must not appear in the
  // JSON.
  std::function<void(OrvikReq&)> fill;
  std::string json;  // empty: rendering fails
  // The test branches on this field, so a failing case must give its message here; an empty json
  // alone would be compared as text.
  std::string error = {};
};

// GoogleTest finds this by overload lookup and prints the case name in place of the raw bytes of
// the struct.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class JsonTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonTest, RendersTheRequest) {
  const JsonCase& c = GetParam();
  OrvikReq req;
  c.fill(req);
  auto r = serialize_orvik_req_json(req);
  if (c.error.empty()) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), c.json);
  } else {
    ASSERT_FALSE(r.ok()) << r.value();
    EXPECT_EQ(r.error(), c.error);
  }
}

const JsonCase kJsonCases[] = {
    {"device_info", [](auto& r) { r.set_msg_id(5); r.set_get_device_info(true); }, R"({"msgId":5,"getDeviceInfo":true})"},
    {"empty", [](auto&) {}, "{}"},
    {"u64_quoted", [](auto& r) { r.set_msg_id(1); r.set_sync_timestamp_ms(1700000000000ull); },
     R"({"msgId":1,"syncTimestampMs":"1700000000000"})"},
    {"present_empty_member", [](auto& r) { r.mutable_game_mode(); }, R"({"gameMode":{}})"},
    {"declaration_order", [](auto& r) {
       // Set in the reverse of the expected order, to show that output follows the declaration of
       // the fields and not the order of the calls.
       r.set_get_eeg_diag_config(true);
       r.set_debug_enabled(true);
       r.set_get_battery_event(true);
       r.mutable_active_host_event_ack()->set_event_id(3);
     },
     R"({"activeHostEventAck":{"eventId":3},"getBatteryEvent":true,"debugEnabled":true,"getEegDiagConfig":true})"},
    {"anc_protocol_names", [](auto& r) {
       // JSON uses the protocol spelling of an enum, ANC_ON, where the debug text uses the code
       // name.
       r.mutable_anc_setting()->set_mode(AncSettingMode_AncOn);
       r.mutable_anc_setting()->set_level(AncSettingLevel_LevelDeep);
     },
     R"({"ancSetting":{"mode":"ANC_ON","level":"LEVEL_DEEP"}})"},
    {"ppg_rate_is_an_index", [](auto& r) {
       // The rate is written by its enum name, not as the number the field stores.
       r.mutable_sensor_config()->mutable_ppg_config()->set_ppg_rate(PpgReportRate_PpgReportRate1hz);
     },
     R"({"sensorConfig":{"ppgConfig":{"ppgRate":"PPG_REPORT_RATE_1HZ"}}})"},
    {"eeg_config", [](auto& r) {
       // The sample rate is an enum and becomes a name, while filter is a plain number and stays
       // 2.
       auto* e = r.mutable_sensor_config()->mutable_eeg_config();
       e->set_eeg_subscription(true);
       e->set_sample_rate(EegSampleRate_EegSampleRate256hz);
       e->set_filter(2);
     },
     R"({"sensorConfig":{"eegConfig":{"eegSubscription":true,"sampleRate":"EEG_SAMPLE_RATE_256HZ","filter":2}}})"},
    {"diag_names", [](auto& r) {
       // The gain is set after loff_sr but printed before it, so declaration order holds in nested
       // messages too. The -1 checks that signed fields keep their sign.
       auto* c = r.mutable_eeg_diag_config()->mutable_chip1();
       c->set_loff_sr(LoffSampleRate_LoffSr1sps);
       c->set_aclq_pga_gain(LoffPgaGain_LoffPgaGain2x);
       c->mutable_ecg1_aclq()->set_p_en(true);
       c->mutable_rbias()->set_rbias_p_en_mask(3);
       c->mutable_rld()->set_body_bias_dac(-1);
     },
     R"({"eegDiagConfig":{"chip1":{"aclqPgaGain":"LOFF_PGA_GAIN_2X","loffSr":"LOFF_SR_1SPS","rld":{"bodyBiasDac":-1},)"
     R"("rbias":{"rbiasPEnMask":3},"ecg1Aclq":{"pEn":true}}}})"},
    {"volume_key", [](auto& r) { r.mutable_vol_up_long_press()->set_action(VolumeLongPressAction_NextTrack); },
     R"({"volUpLongPress":{"action":"NEXT_TRACK"}})"},
    {"host_control", [](auto& r) { r.mutable_active_host_control()->set_action(ActiveHostAction_TakeoverHeartbeat); },
     R"({"activeHostControl":{"action":"TAKEOVER_HEARTBEAT"}})"},
    {"ota_start_text_and_bytes", [](auto& r) {
       // Text fields are escaped, while byte fields become base64: 00 FF 10 20 gives AP8QIA==. The
       // explicit length 4 is needed because the first byte is zero and would otherwise end the
       // string at once.
       auto* o = r.mutable_ota_req();
       o->set_cmd(Cmd_OtaStart);
       o->set_image_type(OtaImageType_Firmware);
       o->set_file_md5("ab\"c\\\n");
       o->set_resume_token(std::string("\x00\xff\x10\x20", 4));
     },
     R"({"otaReq":{"cmd":"OTA_START","imageType":"OTA_IMAGE_TYPE_FIRMWARE","fileMd5":"ab\"c\\\n","resumeToken":"AP8QIA=="}})"},
    {"unlisted_enum_fails", [](auto& r) { r.mutable_anc_setting()->set_level(static_cast<AncSettingLevel>(5)); }, "",
     "Invalid variant 5"},
};

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, JsonTest, ::testing::ValuesIn(kJsonCases), [](const auto& i) { return i.param.name; });

TEST(Base64, Padding) {
  EXPECT_EQ(base64_encode(""), "");
  // One leftover byte needs two padding signs, two leftover bytes need one, and a full group of
  // three needs none.
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // These bytes split into the six-bit values 62, 63 and 60, which shows that the standard
  // alphabet with + and / is in use, not the URL variant.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST(JsonName, LowerCamelCase) {
  EXPECT_EQ(json_name("msg_id"), "msgId");
  EXPECT_EQ(json_name("hires_audio"), "hiresAudio");
  EXPECT_EQ(json_name("file_md5"), "fileMd5");
  EXPECT_EQ(json_name("ecg1_aclq"), "ecg1Aclq");
  // A one-letter part is capitalized like any other, so p and en stay apart as PEn.
  EXPECT_EQ(json_name("rbias_p_en_mask"), "rbiasPEnMask");
  EXPECT_EQ(json_name("ref"), "ref");
}

class RequestLogTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::capture_logs(); }
  // The level is process-wide, and one test lowers it to Warn; without this, later tests would
  // lose their log lines.
  void TearDown() override { log::set_max_level(log::Level::Trace); }
};

TEST_F(RequestLogTest, InfoLineWithTheJson) {
  OrvikReq req;
  req.set_msg_id(5);
  req.set_get_device_info(true);
  ASSERT_TRUE(build_request_frame(req).ok());
  EXPECT_EQ(testing::captured_messages(kCommands),
            std::vector<std::string>{R"(app_to_mcu: {"msgId":5,"getDeviceInfo":true})"});
}

TEST_F(RequestLogTest, UnrenderableRequestLogsAnEmptyTextAndIsStillFramed) {
  OrvikReq req;
  req.set_msg_id(2);
  // 5 is not a listed level, so the JSON step fails. The log is a side output: its failure leaves
  // an empty text and must not keep the frame from being built.
  req.mutable_anc_setting()->set_level(static_cast<AncSettingLevel>(5));
  auto r = build_request_frame(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().second, build_request_frame_silent(req).value());
  EXPECT_EQ(testing::captured_messages(kCommands), std::vector<std::string>{"app_to_mcu: "});
}

TEST_F(RequestLogTest, FirmwareDataChunkGetsOnlyTheShortDebugLine) {
  OrvikReq req;
  req.set_msg_id(9);
  auto* ota = req.mutable_ota_req();
  // The command is deliberately one that would log JSON without data. The presence of ota_data
  // selects the short line, which keeps firmware bytes out of the log.
  ota->set_cmd(Cmd_OtaStart);
  ota->mutable_ota_data()->set_offset(4096);
  ota->mutable_ota_data()->set_data(std::string(200, '\x5a'));
  ASSERT_TRUE(build_request_frame(req).ok());
  auto logs = testing::captured_logs();
  std::vector<testing::CapturedRecord> mine;
  // Whole records are needed here, since the level must be checked as well as the text.
  for (auto& l : logs)
    if (l.target == kCommands) mine.push_back(l);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].level, log::Level::Debug);
  EXPECT_EQ(mine[0].message, "Dfu Request: msg_id=9, cmd=1, offset=4096, len=200, finished=false");
}

TEST_F(RequestLogTest, OtherFirmwareCommandsLogJsonAndSilentFramesLogNothing) {
  OrvikReq req;
  req.set_msg_id(3);
  // There is an ota_req but no ota_data in it, so the normal JSON line is expected.
  req.mutable_ota_req()->set_cmd(Cmd_OtaVerifyImage);
  ASSERT_TRUE(build_request_frame(req).ok());
  // Two frames are built but one line is expected, the one from the logging builder.
  ASSERT_TRUE(build_request_frame_silent(req).ok());
  EXPECT_EQ(testing::captured_messages(kCommands),
            std::vector<std::string>{R"(app_to_mcu: {"msgId":3,"otaReq":{"cmd":"OTA_VERIFY_IMAGE"}})"});
}

TEST_F(RequestLogTest, NothingAboveInfo) {
  // The JSON line is logged at Info, below Warn, so it is dropped while the frame is still built.
  log::set_max_level(log::Level::Warn);
  OrvikReq req;
  req.set_msg_id(1);
  ASSERT_TRUE(build_request_frame(req).ok());
  EXPECT_TRUE(testing::captured_messages(kCommands).empty());
}

// ------------------------------------------------------------------ debug text

struct TextCase {
  std::string name;
  // Returns the message through its base class, so that one table can hold cases of different
  // message types.
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Wraps a typed fill function into the untyped builder that TextCase stores. M must be named by
// the caller, because it cannot be deduced from a lambda.
template <typename M>
std::function<std::unique_ptr<google::protobuf::Message>()> make(std::function<void(M&)> fill) {
  // Captured by copy, since the returned function runs long after make has returned.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

class DebugTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(DebugTextTest, Renders) {
  auto m = GetParam().build();
  EXPECT_EQ(debug_text(*m), GetParam().text);
}

const TextCase kTextCases[] = {
    {"battery", make<BatteryEvent>([](auto& m) { m.set_battery(80); }), "BatteryEvent { battery: 80 }"},
    {"unlisted_enum_number", make<DeviceEvent>([](auto& m) { m.set_type(static_cast<DeviceEventType>(9)); }),
     "DeviceEvent { timestamp: 0, type: 9 }"},
    {"listed_enum_code_name", make<DeviceEvent>([](auto& m) { m.set_type(DeviceEventType_PowerOn); }),
     "DeviceEvent { timestamp: 0, type: PowerOn }"},
    {"string_escapes", make<DeviceInfo>([](auto& m) {
       m.set_serial_number("a\"b\\c\n\x01é");
       // A number without a listed name is printed as the bare number.
       m.set_eeg_electrode_topology(static_cast<EegElectrodeTopology>(1));
     }),
     "DeviceInfo { serial_number: \"a\\\"b\\\\c\\n\\u{1}é\", eeg_electrode_topology: 1 }"},
    {"bytes_as_numbers", make<SoftwareVersionResp>([](auto& m) { m.set_version(std::string("\x01\xff", 2)); }),
     "SoftwareVersionResp { version: [1, 255] }"},
    {"repeated_messages", make<PpgReport>([](auto& m) {
       // Two entries with one field each: the unset fields still print as 0, unlike in the JSON,
       // where they are left out.
       m.add_raw()->set_ir(1);
       m.add_raw()->set_red(-2);
     }),
     "PpgReport { contact: ContactUnknown, raw: [RawData { green1: 0, green2: 0, ir: 1, red: 0 }, "
     "RawData { green1: 0, green2: 0, ir: 0, red: -2 }], hr: None, hrv: None, spo2: None }"},
    {"some_and_none", make<SensorConfig>([](auto& m) {
       // A sub-message that is present is wrapped in Some(...), and an absent one prints None.
       m.mutable_eeg_config()->set_eeg_subscription(true);
       m.mutable_eeg_config()->set_sample_rate(EegSampleRate_EegSampleRate250hz);
     }),
     "SensorConfig { eeg_config: Some(EegConfig { eeg_subscription: true, sample_rate: EegSampleRate250hz, "
     "filter: 0 }), imu_config: None, ppg_config: None }"},
    {"floats", make<EegDiagEndpointData>([](auto& m) {
       // A whole float keeps its .0, so it can be told from an integer field, and 0.1f prints in
       // its shortest form, not with the digits a double would show.
       m.set_aclq_mag(1.0f);
       m.set_aclq_baseline(0.1f);
       m.set_aclq_ratio(std::numeric_limits<float>::quiet_NaN());
     }),
     "EegDiagEndpointData { valid: false, lead_off: false, dc_loff_raw: 0, hw_aclq_off: false, aclq_i: 0, aclq_q: 0, "
     "aclq_mag: 1.0, aclq_baseline: 0.1, aclq_ratio: NaN, aclq_raw_frame: 0, baseline_ready: false }"},
    {"float_list", make<EegData>([](auto& m) {
       // Covers the sign of negative zero and the switch to exponent form for very small and very
       // large values. Integers in the neighbouring list have no decimal point.
       for (float v : {-0.0f, 2.5f, 1e-7f, 1.5e20f, -3.0f}) m.add_eeg_voltages(v);
       m.add_sample_timestamps_us(7);
     }),
     "EegData { seq_num: 0, timestamp_ms: 0, sample_rate_hz: Unspecified, electrode_status: None, filter: 0, "
     "eeg_voltages: [-0.0, 2.5, 1e-7, 1.5e20, -3.0], sample_timestamps_us: [7] }"},
    {"request_declaration_order_tail", make<OrvikReq>([](auto& m) { m.set_debug_enabled(true); }),
     "OrvikReq { msg_id: 0, sync_timestamp_ms: 0, get_device_info: false, get_runtime_info: false, "
     "get_sensor_config: false, sensor_config: None, ota_req: None, get_software_version: false, "
     "get_product_id: false, get_color_id: false, get_headset_status: false, eq_setting: None, key_setting: None, "
     "prompt_language: None, get_connected_devices: false, factory_reset: false, spatial_audio: None, "
     "wear_detection: None, vol_up_long_press: None, vol_down_long_press: None, anc_setting: None, game_mode: None, "
     "hires_audio: None, find_headset: None, announce_identity: None, active_host_control: None, "
     "active_host_event_ack: None, get_battery_event: false, get_device_event_history: false, debug_enabled: true, "
     "get_eeg_diag_config: false, eeg_diag_config: None }"},
    {"response_declaration_order", make<OrvikResp>([](auto& m) {
       // 13 is not a listed error code, so the number is shown. The added history entry is empty,
       // yet it prints with its default fields, since repeated elements have no Some or None.
       m.set_err_code(static_cast<ErrCode>(13));
       m.add_device_event_history();
     }),
     "OrvikResp { msg_id: 0, err_code: 13, device_info: None, runtime_info: None, sensor_config: None, "
     "sensor_data: None, ota_resp: None, software_version: None, product_id: None, color_id: None, "
     "headset_status: None, eq_setting: None, key_setting: None, prompt_language: None, connected_device: None, "
     "spatial_audio: None, wear_detection: None, vol_up_long_press: None, vol_down_long_press: None, "
     "audio_event: None, battery_event: None, device_event: None, active_host_event: None, "
     "active_host_control: None, device_event_history: [DeviceEvent { timestamp: 0, type: EventNone }], "
     "eeg_diag_config: None }"},
};

INSTANTIATE_TEST_SUITE_P(Messages, DebugTextTest, ::testing::ValuesIn(kTextCases),
                         [](const auto& i) { return i.param.name; });

TEST(ProtoMessageText, WrapsTheMessageName) {
  auto req = std::make_unique<OrvikReq>();
  req->set_msg_id(1);
  ProtoMessage m(std::move(req));
  // rfind with position 0 can match only at the start, so this is a prefix test that need not
  // spell out the long tail.
  EXPECT_EQ(m.debug_text().rfind("OrvikReq(OrvikReq { msg_id: 1, ", 0), 0u);
  EXPECT_EQ(m.debug_text().back(), ')');
  ProtoMessage c = m.clone();
  // Changing the original after cloning shows that the copy owns its own message and does not
  // share it.
  m.request().set_msg_id(2);
  EXPECT_EQ(c.request().msg_id(), 1u);
  auto resp = std::make_unique<OrvikResp>();
  ProtoMessage r(std::move(resp));
  EXPECT_FALSE(r.is_request());
  // None here is the name of the zero error code, not the mark of an absent value, as enum fields
  // print without Some.
  EXPECT_EQ(r.debug_text().rfind("OrvikResp(OrvikResp { msg_id: 0, err_code: None", 0), 0u);
}

// ------------------------------------------------------------------ enum names

TEST(EnumNames, CodeAndProtocolNames) {
  EXPECT_EQ(code_name(ErrCode_ActiveHostDenied).value(), "ActiveHostDenied");
  EXPECT_EQ(protocol_name(ErrCode_ActiveHostDenied).value(), "ACTIVE_HOST_DENIED");
  EXPECT_EQ(protocol_name(ErrCode_None).value(), "NONE");
  // 12 is listed and 13 is not, so a number from the wire must pass this lookup before it can be
  // used as a named code.
  EXPECT_FALSE(code_name(static_cast<ErrCode>(13)).has_value());
  EXPECT_FALSE(enum_from_i32<ErrCode>(13).has_value());
  EXPECT_FALSE(enum_from_i32<ErrCode>(-1).has_value());
  EXPECT_EQ(enum_from_i32<ErrCode>(12), ErrCode_ActiveHostDenied);
  EXPECT_FALSE(enum_from_i32<OtaState>(9).has_value());
  EXPECT_EQ(code_name(OtaState_DownloadFinished).value(), "DownloadFinished");
  EXPECT_EQ(code_name(OtaResult_Err).value(), "Err");
  EXPECT_EQ(code_name(VolumeLongPressAction_None).value(), "None");
  // This value has a code name but no protocol name, so callers must handle an empty result even
  // for a constant the code defines.
  EXPECT_FALSE(protocol_name(VolumeLongPressAction_None).has_value());
  // The protocol name carries the enum's prefix, which the short code name Off lacks.
  EXPECT_EQ(protocol_name(ImuSampleRate_Off).value(), "IMU_SAMPLE_RATE_OFF");
  // The listed numbers are the rates themselves, with holes between them, so a simple range check
  // would wrongly accept 1 or 300.
  for (int n : {0, 250, 256, 500, 512}) EXPECT_TRUE(is_listed<EegSampleRate>(n)) << n;
  for (int n : {1, 300}) EXPECT_FALSE(is_listed<EegSampleRate>(n)) << n;
  for (int n : {0, 1, 25, 50, 100, 200, 400, 800}) EXPECT_TRUE(is_listed<ImuSampleRate>(n)) << n;
  // PPG rates are consecutive indexes from 0 to 4, unlike the EEG and IMU enums, so 5 is the first
  // number outside.
  for (int n = 0; n <= 4; ++n) EXPECT_TRUE(is_listed<PpgReportRate>(n)) << n;
  EXPECT_FALSE(is_listed<PpgReportRate>(5));
}

}  // namespace
}  // namespace orvik::proto
