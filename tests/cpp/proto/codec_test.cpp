// Byte-exact encoding, round trips and strict decoding of the headset schema.
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include "proto/codec.hpp"
#include "proto/debug_text.hpp"
#include "test_util.hpp"

namespace orvik::proto {
namespace {

using testutil::concat;
using testutil::hex;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Wraps a fill function into a builder that hides the concrete type M, so tables can mix message
// types. M has to be named at the call because it can't be deduced from a lambda with an auto&
// parameter.
template <typename M>
std::function<std::unique_ptr<Message>()> make(std::function<void(M&)> fill) {
  // Captures fill by value: the returned function outlives this call, so a reference would dangle
  // by the time a test runs it.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    // The explicit unique_ptr<Message> fixes the lambda's return type; ownership passes to the
    // caller, and deletion later goes through Message's virtual destructor.
    return std::unique_ptr<Message>(std::move(m));
  };
}

// One row of the encoding tables. It stores a builder rather than a message, so each test run gets
// a fresh object and the tables stay copyable, which ValuesIn needs.
struct EncodeCase {
  std::string name;
  std::function<std::unique_ptr<Message>()> build;
  std::string expected_hex;
  // The NaN row also clears this flag, for another reason: NaN is written and read back, but it
  // never compares equal to itself.
  bool round_trips = true;  // false where encoding normalises the value (-0.0)
};

// gtest finds this by argument-dependent lookup and prints the case name on failure instead of a
// raw byte dump of the struct.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

// Builds the message, checks its bytes and announced length, decodes those bytes into a second
// message and encodes that one again. The last check runs even when round_trips is false, so the
// output must be stable after one pass for -0.0 and NaN too.
TEST_P(EncodeTest, WritesExactBytesAndReadsThemBack) {
  const EncodeCase& c = GetParam();
  auto msg = c.build();
  auto bytes = encode(*msg);
  EXPECT_EQ(bytes, hex(c.expected_hex));
  // The length is computed separately from the bytes, so it has to leave out the same values as
  // the encoder, including a -0.0 buried in a nested message.
  EXPECT_EQ(encoded_len(*msg), bytes.size());

  // New() on the built message creates an empty one of the same dynamic type, which lets one test
  // body serve every message type in the tables.
  std::unique_ptr<Message> back(msg->New());
  auto r = decode_into(*back, bytes);
  // Stops here on a decode error, since comparing or re-encoding the result would say nothing
  // useful after that.
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  if (c.round_trips) EXPECT_TRUE(MessageDifferencer::Equals(*msg, *back)) << debug_text(*back);
  EXPECT_EQ(encode(*back), bytes);
}

// Reading the text as unsigned char makes each character format as a number from 0 to 255 in two
// digits: "SN" gives "534e". There are no spaces between pairs, while the row using it adds spaced
// pairs around it, so hex() has to accept both.
std::string text_hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Keys are (tag << 3 | wire type) written as a varint. Tag 97 as a bool gives 776, which is 88 06.
// A submessage that is present but empty still writes its key and a zero length, as in CA 01 00
// for tag 25, whereas a plain scalar at its default writes nothing. That difference is how "set to
// off" stays distinguishable from "not set". Enum numbers without a listed name, such as ANC level
// 5, are written as they are.
const EncodeCase kRequestCases[] = {
    {"msg_id_only", make<OrvikReq>([](auto& m) { m.set_msg_id(1); }), "08 01"},
    {"all_default_is_empty", make<OrvikReq>([](auto&) {}), ""},
    {"two_byte_key_tag_97", make<OrvikReq>([](auto& m) { m.set_get_battery_event(true); }), "88 06 01"},
    {"present_empty_game_mode", make<OrvikReq>([](auto& m) { m.mutable_game_mode(); }), "CA 01 00"},
    {"spatial_audio_off_is_present", make<OrvikReq>([](auto& m) { m.mutable_spatial_audio()->set_enabled(false); }),
     "9A 01 00"},
    {"key_setting_without_config", make<OrvikReq>([](auto& m) { m.mutable_key_setting(); }), "7A 00"},
    {"active_host_control_action_0", make<OrvikReq>([](auto& m) { m.mutable_active_host_control(); }), "FA 01 00"},
    {"event_ack_id_0", make<OrvikReq>([](auto& m) { m.mutable_active_host_event_ack(); }), "82 02 00"},
    {"ota_abort", make<OrvikReq>([](auto& m) { m.mutable_ota_req()->set_cmd(Cmd_OtaAbort); }), "4A 02 08 03"},
    {"ota_data_defaults_not_written", make<OtaReq>([](auto& m) {
       // The explicit count makes this raw bytes of a given length instead of a NUL-terminated
       // string. The data takes 6 bytes with its key and length (12 04 01 02 03 04), which is the
       // 06 after the outer key 4A.
       m.mutable_ota_data()->set_data(std::string("\x01\x02\x03\x04", 4));
     }),
     "4A 06 12 04 01 02 03 04"},
    {"sync_timestamp_u64", make<OrvikReq>([](auto& m) { m.set_sync_timestamp_ms(1700000000000ull); }),
     "10 80 D0 95 FF BC 31"},
    {"tag_order_not_declaration_order", make<OrvikReq>([](auto& m) {
       // msg_id is set last but comes out first, followed by tag 50 (90 03) and tag 99 (98 06).
       // Output order follows the tag numbers, whatever order the setters ran in.
       m.set_debug_enabled(true);
       m.set_get_eeg_diag_config(true);
       m.set_msg_id(2);
     }),
     "08 02 90 03 01 98 06 01"},
    {"sensor_config_eeg", make<SensorConfig>([](auto& m) {
       // The enum's number is the rate itself: 250 needs two varint bytes, FA 01, so the nested
       // length is 5 and not 4.
       m.mutable_eeg_config()->set_eeg_subscription(true);
       m.mutable_eeg_config()->set_sample_rate(EegSampleRate_EegSampleRate250hz);
     }),
     "0A 05 08 01 10 FA 01"},
    {"sensor_config_empty_imu", make<SensorConfig>([](auto& m) { m.mutable_imu_config(); }), "12 00"},
    {"anc_on_deep", make<AncSetting>([](auto& m) {
       // Level "deep" is number 10, hence 0A; enum values are not consecutive here, so a name's
       // position in the list can't stand in for its number.
       m.set_mode(AncSettingMode_AncOn);
       m.set_level(AncSettingLevel_LevelDeep);
     }),
     "08 01 10 0A"},
    {"anc_unlisted_level", make<AncSetting>([](auto& m) { m.set_level(static_cast<AncSettingLevel>(5)); }), "10 05"},
    {"key_config", make<KeySetting>([](auto& m) {
       // Slide mode has tag 4 here (key 20), but tag 5 (key 28) in KeyConfigResp. The two types
       // look alike and are not interchangeable on the wire; a decode case below feeds 28 02 to
       // KeyConfig and expects it to be skipped.
       m.mutable_config()->set_double_tap(DoubleTapAction_DoubleTapNextTrack);
       m.mutable_config()->set_slide_mode(SlideMode_Track);
     }),
     "0A 04 10 04 20 02"},
    {"announce_identity", make<AnnounceIdentity>([](auto& m) {
       // Strings carry a byte length: 12 is tag 2 with wire type 2, 01 the length and 61 the
       // letter "a".
       m.set_role(HostRole_Car);
       m.set_app_id("a");
     }),
     "08 02 12 01 61"},
    {"diag_reset_two_byte_key", make<EegDiagConfig>([](auto& m) { m.set_reset_to_default(true); }), "C0 02 01"},
    {"diag_all_report_switches", make<EegDiagConfig>([](auto& m) {
       // The six switches occupy tags 30 to 35 in this order (F0 01 up to 98 02) and the reset
       // flag tag 40 (C0 02). Each takes a two-byte key plus 01, so exchanging two tags in the
       // schema changes nothing here unless a setter's own position moves; diag_reset_two_byte_key
       // pins the reset tag separately.
       m.set_report_raw_iq(true);
       m.set_report_aclq_processed(true);
       m.set_report_status_bytes(true);
       m.set_report_dc_loff_raw(true);
       m.set_report_aclq_raw_frame(true);
       m.set_report_dc_adc(true);
       m.set_reset_to_default(true);
     }),
     "F0 01 01 F8 01 01 80 02 01 88 02 01 90 02 01 98 02 01 C0 02 01"},
    {"rld_zigzag", make<EegDiagChipConfig>([](auto& m) { m.mutable_rld()->set_body_bias_dac(-1); }), "8A 01 02 28 01"},
};

// Same layout as the request rows. An enum whose number is 0 disappears from the output:
// OtaResult_Err writes no bytes at all, so a reader sees that result as the default.
const EncodeCase kResponseCases[] = {
    {"msg_id_err_none", make<OrvikResp>([](auto& m) { m.set_msg_id(7); }), "08 07"},
    {"msg_id_err_3", make<OrvikResp>([](auto& m) {
       // An error code adds its own field, 10 03. Without one the field is left out completely, as
       // the row before shows.
       m.set_msg_id(7);
       m.set_err_code(ErrCode_ParamError);
     }),
     "08 07 10 03"},
    {"history_in_order", make<OrvikResp>([](auto& m) {
       // Repeated messages can't be packed: each event repeats the key for tag 98 (92 06) and its
       // own length 04. Element order is kept, which the rising timestamps 1, 2, 3 make visible.
       for (unsigned t : {1u, 2u, 3u}) {
         auto* e = m.add_device_event_history();
         e->set_timestamp(t);
         e->set_type(DeviceEventType_PowerOn);
       }
     }),
     "92 06 04 08 01 10 01 92 06 04 08 02 10 01 92 06 04 08 03 10 01"},
    {"active_host_control_tag_40", make<OrvikResp>([](auto& m) {
       // C2 02 is 322, that is 40 << 3 | 2. Requests carry a field of the same name under another
       // tag (FA 01, tag 31).
       m.mutable_active_host_control()->set_failure_reason(ActiveHostFailure_ActiveHostFailureLowerPriority);
     }),
     "C2 02 02 08 02"},
    {"device_info", make<DeviceInfo>([](auto& m) {
       // The serial number has 11 characters, so its length byte is 0B; the topology follows as a
       // plain varint.
       m.set_serial_number("SN123456789");
       m.set_eeg_electrode_topology(EegElectrodeTopology_V3);
     }),
     "0A 0B " + text_hex("SN123456789") + " 10 03"},
    {"status_ring", make<HeadsetStatusResp>([](auto& m) { m.set_ring(true); }), "68 01"},
    {"status_language", make<HeadsetStatusResp>([](auto& m) { m.set_prompt_language(2); }), "60 02"},
    {"status_empty_key", make<HeadsetStatusResp>([](auto& m) { m.mutable_key(); }), "52 00"},
    {"key_resp_slide_tag_5", make<KeyConfigResp>([](auto& m) { m.set_slide_mode(SlideMode_Track); }), "28 02"},
    {"codec_types_packed", make<CodecEventData>([](auto& m) {
       // Packed numbers share one key and one byte length. 1 takes one byte and 300 takes two (AC
       // 02), so the length is 3, counting bytes and not elements. An empty list writes no key
       // either.
       m.add_codec_types(1);
       m.add_codec_types(300);
     }),
     "0A 03 01 AC 02"},
    {"codec_types_empty", make<CodecEventData>([](auto&) {}), ""},
    {"ota_resp_result_err_not_written", make<OtaResp>([](auto& m) { m.set_result(OtaResult_Err); }), ""},
};

const EncodeCase kSensorCases[] = {
    {"eeg_two_voltages", make<EegData>([](auto& m) {
       // Floats are packed as 4 little-endian bytes each, so two values give length 08, and 1.0f,
       // with bits 3F800000, appears as 00 00 80 3F.
       m.set_seq_num(32);
       m.add_eeg_voltages(1.0f);
       m.add_eeg_voltages(-1.0f);
     }),
     "08 20 32 08 00 00 80 3F 00 00 80 BF"},
    {"eeg_no_voltages", make<EegData>([](auto& m) { m.set_seq_num(1); }), "08 01"},
    {"eeg_timestamps_packed", make<EegData>([](auto& m) {
       // 128 is the smallest value that needs a second varint byte (80 01), which makes the packed
       // length 3 for two timestamps.
       m.add_sample_timestamps_us(1);
       m.add_sample_timestamps_us(128);
     }),
     "42 03 01 80 01"},
    {"status_set_ref2_only", make<EegElectrodeStatusSet>([](auto& m) { m.mutable_ref2(); }), "52 00"},
    {"raw_negative_int32_ten_bytes", make<RawData>([](auto& m) { m.set_green1(-1); }),
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"ppg_two_raw_samples", make<PpgReport>([](auto& m) {
       // Each add_raw() call appends an element and returns a pointer to it, and each element
       // becomes a separate tag 2 entry.
       m.add_raw()->set_ir(1);
       m.add_raw()->set_ir(2);
     }),
     "12 02 18 01 12 02 18 02"},
    {"dc_loff_el", make<EegDcLoffElData>([](auto& m) {
       m.set_valid(true);
       // Zigzag coding maps small negative numbers to small positive ones: -1 becomes 1 and -3
       // becomes 5, one byte each. The plain int32 field green1 sign-extends -1 to 64 bits instead
       // and takes ten bytes.
       m.set_dc_adc_code(-3);
     }),
     "08 01 10 05"},
    {"chip_empty_dc_loff", make<EegDiagChipData>([](auto& m) { m.mutable_dc_loff(); }), "72 00"},
    {"float_zero_not_written", make<EegDiagEndpointData>([](auto& m) { m.set_aclq_mag(0.0f); }), ""},
    {"float_negative_zero_not_written", make<EegDiagEndpointData>([](auto& m) { m.set_aclq_mag(-0.0f); }), "", false},
    {"negative_zero_deep_inside", make<OrvikResp>([](auto& m) {
       m.set_msg_id(1);
       // Impedance is the only field set in m1. Once its -0.0 is dropped, m1 stays present but
       // empty (32 00), and the enclosing lengths are 2, 4 and 6. Lengths worked out from the
       // untouched message would count the float and be too large at every level.
       m.mutable_sensor_data()->mutable_eeg_data()->mutable_electrode_status()->mutable_m1()->set_impedance(-0.0f);
     }),
     "08 01 32 06 0A 04 22 02 32 00", false},
    {"float_nan_written", make<EegDiagEndpointData>([](auto& m) {
       // NaN differs from zero, so it is written, with bits 7FC00000 in little-endian order.
       m.set_aclq_mag(std::numeric_limits<float>::quiet_NaN());
     }),
     "3D 00 00 C0 7F", false},
};

// The row's name becomes part of the test name. gtest requires such names to be unique within a
// suite and to hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, EncodeTest, ::testing::ValuesIn(kRequestCases),
                         [](const auto& i) { return i.param.name; });
INSTANTIATE_TEST_SUITE_P(Responses, EncodeTest, ::testing::ValuesIn(kResponseCases),
                         [](const auto& i) { return i.param.name; });
INSTANTIATE_TEST_SUITE_P(SensorData, EncodeTest, ::testing::ValuesIn(kSensorCases),
                         [](const auto& i) { return i.param.name; });

// Dropping -0.0 must not be done by editing the caller's message. The second field, 2.0f at tag 9,
// shows that the rest is still encoded.
TEST(Encode, NegativeZeroIsNormalisedWithoutTouchingTheCaller) {
  EegDiagEndpointData m;
  m.set_aclq_mag(-0.0f);
  m.set_aclq_ratio(2.0f);
  EXPECT_EQ(encode(m), hex("4D 00 00 00 40"));
  // signbit is needed because -0.0f == 0.0f is true, so an ordinary comparison would miss a
  // changed sign.
  EXPECT_TRUE(std::signbit(m.aclq_mag()));
}

// ------------------------------------------------------------------ decoding

struct DecodeCase {
  std::string name;
  // Selects the message type at run time, so one table covers many types without templates.
  const google::protobuf::Descriptor* type;
  std::string input_hex;
  // For a valid input: the debug text of the result. For an invalid one: empty.
  std::string expected_text;
  // For an invalid input: the innermost message and field named by the error.
  std::string err_message = {};
  // Stays empty when the key itself is unusable, because no field is known at that point: tag 0,
  // wire types 6 and 7, a key above 32 bits or a stray end of group. Inside a group with an
  // unknown tag it reads "<tag 5>".
  std::string err_field = {};
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Decodes each row's bytes into a new message of its type, then checks either the complete debug
// text or the place of the error. Comparing the whole text also catches fields that should have
// kept their defaults.
TEST_P(DecodeTest, AcceptsOrRefusesAsTheRulesSay) {
  const DecodeCase& c = GetParam();
  // GetPrototype returns a shared default instance that must not be modified or deleted; New()
  // makes an owned one from it.
  std::unique_ptr<Message> msg(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(c.type)->New());
  auto r = decode_into(*msg, hex(c.input_hex));
  // An empty err_message is what marks a row as valid input, so every failing row has to name a
  // message even where its field is empty.
  if (c.err_message.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(debug_text(*msg), c.expected_text);
  } else {
    ASSERT_FALSE(r.ok()) << debug_text(*msg);
    EXPECT_EQ(r.error().message(), c.err_message) << r.error().to_string();
    EXPECT_EQ(r.error().field(), c.err_field) << r.error().to_string();
    // In invalid_utf8_nested the msg_id is read correctly before the bad string is met, so the
    // decoder has to clear what it already stored for this to hold.
    EXPECT_EQ(msg->ByteSizeLong(), 0u) << "no partly decoded message";
  }
}

const auto* kEegData = EegData::descriptor();
const auto* kOtaReq = OtaReq::descriptor();

// Expected text when the whole input is skipped. It must stay above kDecodeCases: globals in one
// file are initialised in order, and the table copies this string.
const std::string kHrvDefault = "HrvResult { rr_intervals: [], confidence: 0 }";

// Some rows worked out: 81 80 80 80 10 is 2^32 + 1, and its low 32 bits give battery 1. 2B opens
// and 2C closes a group with tag 5, and 33 34 is an empty group with tag 6 inside it. In
// message_merged two entries for chip2 set different fields, and both survive. A key may use more
// bytes than needed (88 80 80 80 80 00 is still 8), but 80 80 80 80 80 01 is 2^35 and is refused
// for its value, not its length.
const DecodeCase kDecodeCases[] = {
    // unknown tags are skipped, in every wire type, groups included
    {"unknown_tag_7_skipped", HrvResult::descriptor(), "10 05 38 01", "HrvResult { rr_intervals: [], confidence: 5 }"},
    {"unknown_len_skipped", HrvResult::descriptor(), "22 02 AA BB 10 05",
     "HrvResult { rr_intervals: [], confidence: 5 }"},
    {"unknown_fixed64_skipped", HrvResult::descriptor(), "29 01 02 03 04 05 06 07 08", kHrvDefault},
    {"unknown_fixed32_skipped", HrvResult::descriptor(), "2D 01 02 03 04", kHrvDefault},
    {"unknown_group_skipped", HrvResult::descriptor(), "2B 08 01 33 34 2C 10 09",
     "HrvResult { rr_intervals: [], confidence: 9 }"},
    // repeated occurrences
    {"singular_last_wins", HrvResult::descriptor(), "10 01 10 02", "HrvResult { rr_intervals: [], confidence: 2 }"},
    {"packed_and_single_append", HrvResult::descriptor(), "0A 02 01 02 08 03 0A 01 04",
     "HrvResult { rr_intervals: [1, 2, 3, 4], confidence: 0 }"},
    {"unpacked_floats_append", kEegData, "35 00 00 80 3F 32 04 00 00 80 BF 35 00 00 00 40",
     "EegData { seq_num: 0, timestamp_ms: 0, sample_rate_hz: Unspecified, electrode_status: None, filter: 0, "
     "eeg_voltages: [1.0, -1.0, 2.0], sample_timestamps_us: [] }"},
    {"eeg_tag_7_skipped", kEegData, "38 05 08 02",
     "EegData { seq_num: 2, timestamp_ms: 0, sample_rate_hz: Unspecified, electrode_status: None, filter: 0, "
     "eeg_voltages: [], sample_timestamps_us: [] }"},
    {"message_merged", EegDiagConfig::descriptor(), "12 02 08 05 12 02 18 07",
     "EegDiagConfig { chip1: None, chip2: Some(EegDiagChipConfig { aclq_imag_na: 5, aclq_pga_gain: Unspecified, "
     "aclq_freq_code: 7, aclq_loff_clkdiv: false, dc_loff_src_current_na: 0, dc_loff_snk_current_na: 0, "
     "dc_loff_pga_gain: Unspecified, loff_sr: LoffSrUnspecified, num_debounce_samples: 0, aclq_thresh_lsb: 0, "
     "dc_loff_upper_thresh: 0, dc_loff_lower_thresh: 0, el1: None, el2: None, el3: None, ref: None, rld: None, "
     "rbias: None, ecg1_aclq: None, ecg2_aclq: None, ecg3_aclq: None, ecg4_aclq: None, "
     "ecg_pn_to_vmid: EcgPnToVmidNormal }), report_raw_iq: false, report_aclq_processed: false, "
     "report_status_bytes: false, report_dc_loff_raw: false, report_aclq_raw_frame: false, report_dc_adc: false, "
     "reset_to_default: false }"},
    // value rules
    {"bool_any_nonzero", SpatialAudioResp::descriptor(), "08 02", "SpatialAudioResp { enabled: true }"},
    {"u32_takes_low_bits", BatteryEvent::descriptor(), "08 81 80 80 80 10", "BatteryEvent { battery: 1 }"},
    {"ten_byte_varint_ok", BatteryEvent::descriptor(), "08 85 80 80 80 80 80 80 80 80 01",
     "BatteryEvent { battery: 5 }"},
    // keys and lengths in more bytes than needed are still valid
    {"overlong_key", BatteryEvent::descriptor(), "88 80 80 80 80 00 05", "BatteryEvent { battery: 5 }"},
    {"overlong_length", DeviceInfo::descriptor(), "0A 85 80 80 80 80 00 41 42 43 44 45",
     "DeviceInfo { serial_number: \"ABCDE\", eeg_electrode_topology: Unspecified }"},
    {"overlong_nested_length_with_unknown", SensorConfig::descriptor(), "0A 87 80 80 80 80 00 10 FA 01 38 01 08 01",
     "SensorConfig { eeg_config: Some(EegConfig { eeg_subscription: true, sample_rate: EegSampleRate250hz, "
     "filter: 0 }), imu_config: None, ppg_config: None }"},
    {"ten_byte_varint_high_bits", BatteryEvent::descriptor(), "08 FF FF FF FF FF FF FF FF FF 7F",
     "BatteryEvent { battery: 4294967295 }"},
    {"unlisted_enum_kept", DeviceEvent::descriptor(), "10 09", "DeviceEvent { timestamp: 0, type: 9 }"},
    {"negative_err_code", ActiveHostControlResp::descriptor(), "08 FF FF FF FF FF FF FF FF FF 01",
     "ActiveHostControlResp { failure_reason: -1 }"},
    {"key_resp_bytes_as_setting", KeyConfig::descriptor(), "28 02",
     "KeyConfig { single_tap: SingleTapNone, double_tap: DoubleTapNone, triple_tap: TripleTapNone, "
     "slide_mode: Unspecified }"},
    {"empty_connected_device_present", ActiveHostEvent::descriptor(), "22 00",
     "ActiveHostEvent { event_id: 0, event_type: EventUnknown, switch_cause: CauseUnspecified, "
     "connected_device: Some(ConnectedDeviceResp { phone_connected: false, car_connected: false, "
     "active_host: HostNone, active_host_mode: None }) }"},
    // errors, each naming the message and field being read
    {"wrong_wire_type_known_field", OrvikReq::descriptor(), "0A 01 01", "", "OrvikReq", "msg_id"},
    {"group_on_known_field", HrvResult::descriptor(), "13 14", "", "HrvResult", "confidence"},
    {"tag_zero", HrvResult::descriptor(), "00 01", "", "HrvResult", ""},
    {"key_above_32_bits", HrvResult::descriptor(), "80 80 80 80 80 01 01", "", "HrvResult", ""},
    {"wire_type_6", HrvResult::descriptor(), "0E 01", "", "HrvResult", ""},
    {"wire_type_7", HrvResult::descriptor(), "0F 01", "", "HrvResult", ""},
    {"varint_eleven_bytes", BatteryEvent::descriptor(), "08 80 80 80 80 80 80 80 80 80 80 01", "", "BatteryEvent",
     "battery"},
    {"truncated_varint", BatteryEvent::descriptor(), "08 80", "", "BatteryEvent", "battery"},
    {"truncated_length", DeviceInfo::descriptor(), "0A 05 41 42", "", "DeviceInfo", "serial_number"},
    {"truncated_fixed32", EegDiagEndpointData::descriptor(), "3D 00 00", "", "EegDiagEndpointData", "aclq_mag"},
    {"packed_float_partial", kEegData, "32 05 00 00 80 3F 00", "", "EegData", "eeg_voltages"},
    {"packed_varint_truncated", HrvResult::descriptor(), "0A 01 80", "", "HrvResult", "rr_intervals"},
    {"invalid_utf8_nested", OrvikReq::descriptor(), "08 01 4A 03 22 01 FF", "", "OtaReq", "file_md5"},
    {"overlong_utf8", DeviceInfo::descriptor(), "0A 02 C0 80", "", "DeviceInfo", "serial_number"},
    {"surrogate_utf8", DeviceInfo::descriptor(), "0A 03 ED A0 80", "", "DeviceInfo", "serial_number"},
    {"lone_end_group", HrvResult::descriptor(), "2C", "", "HrvResult", ""},
    {"mismatched_end_group", HrvResult::descriptor(), "2B 34", "", "HrvResult", "<tag 5>"},
    {"unterminated_group", HrvResult::descriptor(), "2B 08 01", "", "HrvResult", "<tag 5>"},
    {"error_deep_inside", OrvikResp::descriptor(), "32 04 0A 02 1A 00", "", "EegData", "sample_rate_hz"},
};

INSTANTIATE_TEST_SUITE_P(Rules, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& i) { return i.param.name; });

// 32 04 enters sensor_data, 0A 02 enters eeg_data, and 1A 00 is tag 3 with a length where a varint
// belongs. Every level adds its message and field to the text, whereas message() and field() give
// just the innermost pair, as error_deep_inside checks on the same bytes.
TEST(Decode, ErrorTextNamesThePathFromTheTop) {
  auto r = decode<OrvikResp>(hex("32 04 0A 02 1A 00"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "failed to decode Protobuf message: OrvikResp.sensor_data: SensorData.eeg_data: "
            "EegData.sample_rate_hz: invalid wire type: LengthDelimited (expected Varint)");
}

TEST(Decode, RequestSkipsUnusedTagsAndKeepsNothingOfThem) {
  // tag 7 varint, tag 40 length-delimited, then msg_id
  auto r = decode<OrvikReq>(hex("38 05 C2 02 02 AA BB 08 01"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().msg_id(), 1u);
  // Protobuf's own parser keeps unknown fields and writes them out again. Encoding the result and
  // getting only 08 01 back shows that this decoder discards them.
  EXPECT_EQ(encode(r.value()), hex("08 01"));
}

// 90 01 is tag 18 as a varint and CA 02 is tag 41 with length 0. The msg_id after them must still
// be read, which proves that both were skipped by their exact size.
TEST(Decode, ResponseSkipsTags18And41) {
  auto r = decode<OrvikResp>(hex("90 01 01 CA 02 00 08 03"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().msg_id(), 3u);
  // Tag 41 lies next to active_host_control at tag 40 and must not be taken for it.
  EXPECT_FALSE(r.value().has_active_host_control());
}

// sensor_config arrives twice, first with only the EEG part, then with only the IMU part. If the
// second replaced the first, the EEG subscription would be lost.
TEST(Decode, SensorConfigTwiceMergesBothSubConfigurations) {
  auto r = decode<OrvikReq>(hex("32 04 0A 02 08 01 32 04 12 02 08 01"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r.value().sensor_config().eeg_config().eeg_subscription());
  EXPECT_TRUE(r.value().sensor_config().imu_config().acc_subscription());
}

// Tries every prefix of one encoded request. A prefix is valid exactly when it ends between two
// top-level fields; a cut within a key, a value or a nested message has to fail.
TEST(Decode, EveryTruncationInsideAFieldFails) {
  OrvikReq req;
  req.set_msg_id(300);
  req.set_sync_timestamp_ms(123456789012ull);
  req.mutable_sensor_config()->mutable_eeg_config()->set_sample_rate(EegSampleRate_EegSampleRate256hz);
  req.mutable_announce_identity()->set_app_id("app");
  req.set_debug_enabled(true);
  auto bytes = encode(req);
  // Cut points that fall on a field boundary leave a valid, shorter message.
  std::vector<std::size_t> boundaries;
  {
    std::size_t pos = 0;
    // Encodes each top-level field alone to learn its size. The parts must be listed in output
    // order: a wrong order would still give the right total but misplace the inner boundaries.
    OrvikReq parts[] = {OrvikReq(), OrvikReq(), OrvikReq(), OrvikReq(), OrvikReq()};
    parts[0].set_msg_id(300);
    parts[1].set_sync_timestamp_ms(123456789012ull);
    *parts[2].mutable_sensor_config() = req.sensor_config();
    *parts[3].mutable_announce_identity() = req.announce_identity();
    parts[4].set_debug_enabled(true);
    // Zero bytes are a valid message with every field at its default.
    boundaries.push_back(0);
    // The running total after each part is a boundary: msg_id 300 takes 3 bytes and the timestamp
    // 7, so the first ones are 0, 3 and 10.
    for (auto& p : parts) boundaries.push_back(pos += encode(p).size());
    // Without this match the boundaries would not describe the real encoding, and the loop below
    // would test nothing meaningful.
    ASSERT_EQ(pos, bytes.size());
  }
  // The upper limit is included, so the last round decodes the complete message, whose end is also
  // a boundary.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    bool on_boundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
    auto r = decode<OrvikReq>(std::span(bytes.data(), cut));
    EXPECT_EQ(r.ok(), on_boundary) << "cut at " << cut;
  }
}

// Nested unknown groups count against the nesting budget of 100 levels.
TEST(Decode, GroupNestingLimit) {
  // Builds properly closed groups, one inside the other, so depth is the only possible reason for
  // a refusal.
  auto nested = [](int levels) {
    std::vector<std::uint8_t> b;
    for (int i = 0; i < levels; ++i) b.push_back(0x2B);  // start group, tag 5
    for (int i = 0; i < levels; ++i) b.push_back(0x2C);  // end group, tag 5
    return b;
  };
  // 99 levels pass and one more fails, which pins the limit from both sides.
  EXPECT_TRUE(decode<HrvResult>(nested(99)).ok());
  auto deep = decode<HrvResult>(nested(100));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().description, "recursion limit reached");
}

// Changes an element of a nested list after copying. A copy that shared the submessage or its
// storage would show 9.0; 1.5 is exact in binary, so plain equality works.
TEST(Copy, IsIndependentOfTheOriginal) {
  OrvikResp a;
  a.mutable_sensor_data()->mutable_eeg_data()->add_eeg_voltages(1.5f);
  auto b = copy(a);
  a.mutable_sensor_data()->mutable_eeg_data()->set_eeg_voltages(0, 9.0f);
  EXPECT_EQ(b->sensor_data().eeg_data().eeg_voltages(0), 1.5f);
}

}  // namespace
}  // namespace orvik::proto
