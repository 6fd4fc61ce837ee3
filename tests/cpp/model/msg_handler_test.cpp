/*
 * Exercises how a decoded device response becomes records, event callbacks, log lines, loss
 * counters and a cached OTA response. The record tests call the conversion functions directly,
 * while nearly all the others pass a response to handle_device_message and then inspect one of its
 * effects. Log lines, counters and the OTA cache are read as soon as the call returns, whereas
 * callbacks are collected and waited for. Callback slots and captured logs are shared by the
 * process, so each test that goes through the handler makes its own device id and filters or looks
 * up by it. The last test starts from encoded frames and follows them through to the EEG callback.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "model/device.hpp"
#include "model/feed_device_data.hpp"
#include "model/msg_handler.hpp"
#include "model/packet_loss.hpp"
#include "proto/debug_text.hpp"
#include "proto/orvik/msg_builder.hpp"
#include "utils/callback_dispatcher.hpp"
#include "support/wait_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace model = orvik::model;
namespace proto = orvik::proto;
namespace utils = orvik::utils;
using streams_test::Collector;

// Log checks keep only records with this target, so it has to match the string the handler logs
// under. If the two differ, the tests that expect no lines would pass without proving anything.
constexpr std::string_view kTarget = "orvik_sdk::proto::msg_handler";

// Increments before returning, so the first number is 1 and none repeats within a run. The atomic
// keeps that true if ids are ever requested from several threads.
int next_n() {
  static std::atomic<int> n{0};
  return ++n;
}
// Gives ids such as "handler-ota-12". Tests rely on the id being fresh: counters must start
// without earlier packets, and some tests expect that no state exists yet for the device.
std::string new_id(const std::string& tag) { return "handler-" + tag + "-" + std::to_string(next_n()); }

// Copies the response into the message, so the caller keeps its own and can change it and send it
// again, as the OTA test does.
proto::ProtoMessage as_message(const ::orvik::OrvikResp& r) {
  return proto::ProtoMessage(std::make_unique<::orvik::OrvikResp>(r));
}

::orvik::EegElectrodeStatus electrode(float impedance, int quality, bool leadoff) {
  ::orvik::EegElectrodeStatus e;
  e.set_impedance(impedance);
  // The cast lets a test store a number that is not a listed contact state, which the record test
  // uses with 7.
  e.set_aclq_state(static_cast<::orvik::EegContactState>(quality));
  e.set_lead_off(leadoff);
  return e;
}

// ---- records ---------------------------------------------------------------------------------

struct ChannelCountCase {
  std::size_t values, channels;
};
class EegChannelCount : public ::testing::TestWithParam<ChannelCountCase> {};
// The cases fix the order of the checks: divisible by 7 gives 7, otherwise divisible by 6 gives 6,
// otherwise 1. 42 divides by both and must give 7, 192 divides only by 6, and 225 by neither. Zero
// values count as divisible by 7, so an empty packet reports 7 channels.
TEST_P(EegChannelCount, FollowsDivisibility) {
  EXPECT_EQ(proto::eeg_channel_count(GetParam().values), GetParam().channels);
}
INSTANTIATE_TEST_SUITE_P(Cases, EegChannelCount,
                         ::testing::Values(ChannelCountCase{224, 7}, ChannelCountCase{192, 6}, ChannelCountCase{225, 1},
                                           ChannelCountCase{0, 7}, ChannelCountCase{42, 7}, ChannelCountCase{13, 1}));

// Fixes the channel order as m1, t3, a1, m2, t4, a2, ref2. Each electrode has a different
// impedance, so a swapped pair shows up in the comparison. The three electrodes without a channel
// get values near 9999, which would stand out if they leaked into the list.
TEST(EegRecord, ElectrodesInChannelOrderWithMissingOnesAndOutOfRangeQuality) {
  ::orvik::EegData eeg;
  eeg.set_seq_num(64);
  eeg.set_timestamp_ms(8000);
  eeg.set_sample_rate_hz(::orvik::EegSampleRate_EegSampleRate256hz);
  eeg.set_filter(5);
  // Voltages run from -0.5 to 12.5, so checking index 13 for 12.5 shows that the last value
  // survived in its place.
  for (int i = 0; i < 14; ++i) eeg.add_eeg_voltages(static_cast<float>(i) - 0.5f);
  auto* set = eeg.mutable_electrode_status();
  *set->mutable_m1() = electrode(1000, 1, false);
  *set->mutable_t3() = electrode(2000, 2, false);
  *set->mutable_a1() = electrode(3000, 3, true);
  *set->mutable_m2() = electrode(4000, 7, false);  // not a contact state
  *set->mutable_t4() = electrode(5000, 0, false);
  // a2 absent
  *set->mutable_ref2() = electrode(7000, 1, false);
  *set->mutable_ref1() = electrode(9999, 3, true);  // ref1, bias and ref1_link carry no channel
  *set->mutable_bias() = electrode(9998, 3, true);

  model::EEGData d = proto::eeg_record_from(std::move(eeg));
  EXPECT_EQ(d.seq_num, 64u);
  EXPECT_EQ(d.timestamp_ms, 8000u);
  EXPECT_EQ(d.sample_rate_hz, 256u);
  EXPECT_EQ(d.filter, 5u);
  ASSERT_EQ(d.eeg_voltages.size(), 14u);
  EXPECT_EQ(d.eeg_voltages[13], 12.5f);
  struct Expect {
    float impedance;
    int quality;
    bool leadoff;
  };
  // Index 3 was sent with quality 7 and is expected as 0, while its impedance is kept. Index 5 is
  // the absent a2: it still takes its slot, with zero impedance, quality 0 and lead-off true, so
  // that ref2 stays at index 6.
  const std::vector<Expect> expect = {{1000, 1, false}, {2000, 2, false}, {3000, 3, true}, {4000, 0, false},
                                      {5000, 0, false}, {0, 0, true},     {7000, 1, false}};
  // Stops the test on a wrong size, because the loop below indexes seven entries without checking.
  ASSERT_EQ(d.channel_status.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(d.channel_status[i].impedance, expect[i].impedance) << "channel " << i;
    EXPECT_EQ(d.channel_status[i].quality, expect[i].quality) << "channel " << i;
    EXPECT_EQ(d.channel_status[i].leadoff, expect[i].leadoff) << "channel " << i;
  }
}

// Differs from a single absent electrode: without the whole status message there are no
// placeholder channels, just an empty list.
TEST(EegRecord, NoElectrodeStatusGivesAnEmptyList) {
  ::orvik::EegData eeg;
  eeg.add_eeg_voltages(1.0f);
  EXPECT_TRUE(proto::eeg_record_from(std::move(eeg)).channel_status.empty());
}

// The heart rate arrives in tenths and loses its fraction: 725 becomes 72. The expected hrv is the
// first RR interval, 812, not the average of 812 and 790, which would be 801. SpO2 is never set
// and must read as zero for both value and confidence.
TEST(PpgRecord, VitalsRawDataAndContact) {
  ::orvik::PpgData ppg;
  ppg.set_seq_num(9);
  ppg.set_timestamp_ms(360);
  ppg.set_mode(14);
  ppg.set_report_rate(::orvik::PpgReportRate_PpgReportRate25hz);
  auto* rep = ppg.mutable_report();
  rep->set_contact(::orvik::PpgContact_ContactOn);
  rep->mutable_hr()->set_hr(725);
  rep->mutable_hr()->set_confidence(91);
  rep->mutable_hrv()->add_rr_intervals(812);
  rep->mutable_hrv()->add_rr_intervals(790);
  rep->mutable_hrv()->set_confidence(77);
  auto* raw = rep->add_raw();
  raw->set_green1(1);
  raw->set_green2(-1);
  raw->set_ir(3);
  raw->set_red(4);
  model::PPGData d = proto::ppg_record_from(ppg);
  EXPECT_EQ(d.heart_rate, 72u);
  EXPECT_EQ(d.hr_confidence, 91u);
  EXPECT_EQ(d.hrv, 812u);
  EXPECT_EQ(d.hrv_confidence, 77u);
  EXPECT_EQ(d.spo2, 0u);
  EXPECT_EQ(d.spo2_confidence, 0u);
  // Raw samples are flattened in the order green1, green2, ir, red and stored as unsigned, so -1
  // becomes 4294967295.
  EXPECT_EQ(d.raw_data, (std::vector<std::uint32_t>{1, 4294967295u, 3, 4}));
  EXPECT_TRUE(d.skin_contact);
  EXPECT_EQ(d.mode, 14u);
  // The report rate is expected as 4 for the 25hz enum value, unlike the EEG and IMU rates, which
  // are expected in hertz.
  EXPECT_EQ(d.report_rate, 4u);
  EXPECT_EQ(d.seq_num, 9u);
  EXPECT_EQ(d.timestamp_ms, 360u);

  // Unknown contact must count as no contact, just like off. The same message is reused with its
  // intervals cleared, so hrv falls back to 0, while the confidence of 77 remains because the hrv
  // message itself is still present.
  for (auto contact : {::orvik::PpgContact_ContactOff, ::orvik::PpgContact_ContactUnknown}) {
    rep->set_contact(contact);
    rep->mutable_hrv()->clear_rr_intervals();
    model::PPGData e = proto::ppg_record_from(ppg);
    EXPECT_FALSE(e.skin_contact);
    EXPECT_EQ(e.hrv, 0u);
    EXPECT_EQ(e.hrv_confidence, 77u);
  }
}

TEST(ImuRecord, CopiesBytesAndScales) {
  ::orvik::ImuData imu;
  imu.set_seq_num(3);
  imu.set_timestamp_ms(30);
  imu.set_sample_rate(::orvik::ImuSampleRate_ImuSampleRate200hz);
  // The explicit length is needed because the data contains zero bytes; building the string from
  // the literal alone would stop after three bytes.
  imu.set_acc_data(std::string("\x18\xfc\x01\x00\x02\x00", 6));
  imu.set_gyro_data(std::string("\x01\x02", 2));
  imu.set_acc_scale(0.5f);
  imu.set_gyro_scale(2.0f);
  model::IMUData d = proto::imu_record_from(std::move(imu));
  EXPECT_EQ(d.sample_rate, 200u);
  EXPECT_EQ(d.acc_data, (std::vector<std::uint8_t>{0x18, 0xfc, 1, 0, 2, 0}));
  EXPECT_EQ(d.gyro_data, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(d.acc_scale, 0.5f);
  EXPECT_EQ(d.gyro_scale, 2.0f);
}

// ---- events ----------------------------------------------------------------------------------

struct Delivered {
  // Names the callback that fired: "device", "audio" or "host". Audio and host callbacks carry one
  // value, which goes into a, leaving b at 0.
  std::string slot;
  int kind;
  std::uint32_t a, b;
  bool operator==(const Delivered&) const = default;
};
// Lets a failed comparison print entries such as device(5, 0, 80).
std::ostream& operator<<(std::ostream& os, const Delivered& d) {
  return os << d.slot << "(" << d.kind << ", " << d.a << ", " << d.b << ")";
}

// Installs collecting event callbacks for the test's device only.
class EventRouting : public ::testing::Test {
 protected:
  // The callback slots are not tied to a device, so each callback compares the id before
  // collecting. Events for other devices are dropped and cannot disturb the counting in deliver.
  void SetUp() override {
    id_ = new_id("events");
    auto mine = [this](const std::string& id) { return id == id_; };
    utils::store_device_event_callback(
        [this, mine](const std::string& id, std::uint8_t k, std::uint32_t a, std::uint32_t b) {
          if (mine(id)) seen_.add({"device", k, a, b});
        });
    utils::store_audio_event_callback([this, mine](const std::string& id, std::uint8_t k, std::uint32_t v) {
      if (mine(id)) seen_.add({"audio", k, v, 0});
    });
    utils::store_host_event_callback([this, mine](const std::string& id, std::uint8_t k, std::uint32_t v) {
      if (mine(id)) seen_.add({"host", k, v, 0});
    });
  }
  // The stored callbacks hold a pointer to this fixture, so the slots are emptied before it is
  // destroyed.
  void TearDown() override {
    utils::store_device_event_callback({});
    utils::store_audio_event_callback({});
    utils::store_host_event_callback({});
  }
  // Everything the message produced: each kind is ordered, so a sentinel queued after the
  // message on every kind shows that nothing else of it is still on the way.
  std::vector<Delivered> deliver(const ::orvik::OrvikResp& r) {
    proto::handle_device_message(id_, as_message(r));
    ::orvik::OrvikResp sentinel;
    // The value 255 marks the sentinels. A test case must not expect one of these three exact
    // entries, since deliver would remove it from the result as a sentinel.
    sentinel.mutable_battery_event()->set_battery(255);
    sentinel.mutable_audio_event()->set_type(::orvik::AudioEventType_EqModeChange);
    sentinel.mutable_audio_event()->set_eq_mode(255);
    sentinel.mutable_active_host_event()->set_event_type(::orvik::ActiveHostEventType_ActiveHostActivated);
    sentinel.mutable_active_host_event()->set_event_id(255);
    proto::handle_device_message(id_, as_message(sentinel));
    // What the sentinel message turns into, one entry per kind. These must follow the same mapping
    // as the battery_event, eq_mode_change and host_activated cases; if that mapping changes, this
    // list has to change too.
    const std::vector<Delivered> sentinels = {{"device", 5, 0, 255}, {"audio", 1, 255, 0}, {"host", 2, 255, 0}};
    std::vector<Delivered> out;
    // The number of events a message produces is not known here, so the loop waits for 3 entries
    // and then for one more each round. For several_members_each_handled, five events and three
    // sentinels make 8, so it ends at the latest with want at 8. It also ends when fewer than want
    // entries are present, which means the wait gave up.
    for (std::size_t want = 3;; ++want) {
      EXPECT_TRUE(seen_.wait_for(want)) << "sentinels did not arrive";
      out = seen_.items();
      int found = 0;
      // The comparison adds 0 or 1, so found counts distinct sentinels, not entries.
      for (const auto& s : sentinels) found += std::count(out.begin(), out.end(), s) > 0;
      if (found == 3 || out.size() < want) break;
    }
    std::erase_if(out, [&](const Delivered& d) { return std::count(sentinels.begin(), sentinels.end(), d) > 0; });
    return out;
  }
  std::string id_;
  Collector<Delivered> seen_;
};

// The name becomes part of the generated test name, so it must be unique and use only letters,
// digits and underscores. An empty expect list means that no callback may fire.
struct EventCase {
  const char* name;
  std::function<void(::orvik::OrvikResp&)> build;
  std::vector<Delivered> expect;
};

// Takes the parameter through WithParamInterface because EventRouting already derives from Test;
// TestWithParam would bring in a second Test base.
class EventCases : public EventRouting, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventCases, ReachTheirCallbacksWithKindsAndValues) {
  ::orvik::OrvikResp r;
  GetParam().build(r);
  auto got = deliver(r);
  // Arrival order between different kinds is not fixed, so both lists are grouped by slot before
  // they are compared.
  std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.slot < y.slot; });
  auto want = GetParam().expect;
  std::sort(want.begin(), want.end(), [](const auto& x, const auto& y) { return x.slot < y.slot; });
  EXPECT_EQ(got, want);
}

// Takes a plain int so that cases can use unlisted types such as 6 or 0x103. The closure captures
// by copy and stays valid after this function returns.
auto device_event(int type, std::uint32_t ts) {
  return [=](::orvik::OrvikResp& r) {
    r.mutable_device_event()->set_type(static_cast<::orvik::DeviceEventType>(type));
    r.mutable_device_event()->set_timestamp(ts);
  };
}
// Sets both the EQ mode and the spatial flag whatever the type, so a case shows which one the type
// selects. codec_change sends 3 and true, yet expects value 0, so neither may leak through.
auto audio_event(int type, std::uint32_t eq, bool spatial) {
  return [=](::orvik::OrvikResp& r) {
    r.mutable_audio_event()->set_type(static_cast<::orvik::AudioEventType>(type));
    r.mutable_audio_event()->set_eq_mode(eq);
    r.mutable_audio_event()->set_spatial_audio_enabled(spatial);
  };
}
// The event id is expected to pass through unchanged, but the type is translated: 2 gives kind 2
// and 1 gives kind 3.
auto host_event(int type, std::uint32_t event_id) {
  return [=](::orvik::OrvikResp& r) {
    r.mutable_active_host_event()->set_event_type(static_cast<::orvik::ActiveHostEventType>(type));
    r.mutable_active_host_event()->set_event_id(event_id);
  };
}

// Device types 1, 3, 4 and 5 keep their number as kind, with the timestamp in a. Type 0x103 is cut
// to its low byte and gives 3. Type 2 moves to the host callback as kind 1 and drops its timestamp
// of 99. Battery levels use device kind 5 with the level in b, whether they come from the battery
// event or the headset status.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventCases,
    ::testing::Values(
        EventCase{"power_on", device_event(1, 1234), {{"device", 1, 1234, 0}}},
        EventCase{"power_off", device_event(3, 5), {{"device", 3, 5, 0}}},
        EventCase{"low_power_off", device_event(4, 6), {{"device", 4, 6, 0}}},
        EventCase{"timeout_off", device_event(5, 7), {{"device", 5, 7, 0}}},
        EventCase{"type_low_byte_counts", device_event(0x103, 8), {{"device", 3, 8, 0}}},
        EventCase{"pairing_completed_is_a_host_event", device_event(2, 99), {{"host", 1, 0, 0}}},
        EventCase{"device_event_none", device_event(0, 1), {}},
        EventCase{"device_event_unlisted", device_event(6, 1), {}},
        EventCase{"battery_event",
                  [](::orvik::OrvikResp& r) { r.mutable_battery_event()->set_battery(80); },
                  {{"device", 5, 0, 80}}},
        EventCase{"headset_status",
                  [](::orvik::OrvikResp& r) { r.mutable_headset_status()->set_battery(80); },
                  {{"device", 5, 0, 80}}},
        EventCase{"eq_mode_change", audio_event(1, 3, false), {{"audio", 1, 3, 0}}},
        EventCase{"codec_change", audio_event(2, 3, true), {{"audio", 3, 0, 0}}},
        EventCase{"spatial_on", audio_event(3, 0, true), {{"audio", 2, 1, 0}}},
        EventCase{"spatial_off", audio_event(3, 0, false), {{"audio", 2, 0, 0}}},
        EventCase{"audio_none", audio_event(0, 3, true), {}},
        EventCase{"host_activated", host_event(2, 17), {{"host", 2, 17, 0}}},
        EventCase{"host_deactivated", host_event(1, 18), {{"host", 3, 18, 0}}},
        EventCase{"host_unknown", host_event(0, 19), {}},
        EventCase{"several_members_each_handled",
                  [](::orvik::OrvikResp& r) {
                    // The builders are applied in turn to one response. Setting one member leaves
                    // the others in place, so the handler must not stop at the first one it finds.
                    device_event(1, 10)(r);
                    r.mutable_battery_event()->set_battery(50);
                    r.mutable_headset_status()->set_battery(51);
                    audio_event(2, 0, false)(r);
                    host_event(1, 4)(r);
                  },
                  {{"device", 1, 10, 0}, {"device", 5, 0, 50}, {"device", 5, 0, 51}, {"audio", 3, 0, 0},
                   {"host", 3, 4, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- log lines -------------------------------------------------------------------------------

struct SummaryCase {
  const char* name;
  std::function<void(::orvik::OrvikResp&)> build;
  const char* expect;  // the summary after "[short] ", or nullptr for none
};

class SummaryLine : public ::testing::TestWithParam<SummaryCase> {};

// The message id is set before build runs, which is why each expected text contains msgId=7.
// Comparing the whole list also catches a summary written twice.
TEST_P(SummaryLine, IsWrittenOnlyForWhatItSummarises) {
  orvik::testing::capture_logs();
  const std::string id = new_id("summary");
  ::orvik::OrvikResp r;
  r.set_msg_id(7);
  GetParam().build(r);
  proto::handle_device_message(id, as_message(r));
  std::vector<std::string> infos;
  // Keeps Info records only, because the handler writes other lines to the same target, such as
  // the battery event text.
  for (const auto& rec : orvik::testing::captured_logs())
    if (rec.target == kTarget && rec.level == orvik::log::Level::Info) infos.push_back(rec.message);
  if (GetParam().expect == nullptr) {
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(infos.empty()) << infos.front();
  } else {
    EXPECT_EQ(infos, std::vector<std::string>{"[" + model::short_name_for_device(id) + "] " + GetParam().expect});
  }
}

// State and result are cast from int so that cases can use values outside the enums, such as 9 and
// 15.
auto ota(int state, std::uint32_t offset, int result) {
  return [=](::orvik::OrvikResp& r) {
    r.mutable_ota_resp()->set_state(static_cast<::orvik::OtaState>(state));
    r.mutable_ota_resp()->set_offset(offset);
    r.mutable_ota_resp()->set_result(static_cast<::orvik::OtaResult>(result));
  };
}

// While downloading, only certain offsets are logged: 20480 is 2 * 10240 and gives a line, 1024
// does not. Other states are logged at any offset. Unlisted OTA values print as None and Err. A
// response with only a color id, or with nothing set, gives no line.
INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryLine,
    ::testing::Values(
        SummaryCase{"ota_downloading_at_10k_multiple", ota(1, 20480, 1),
                    "mcu_to_app: msgId=7, errCode=0(NONE), fields=[ota_resp], ota_state=Downloading, offset=20480, "
                    "result=Passed"},
        SummaryCase{"ota_downloading_between", ota(1, 1024, 1), nullptr},
        SummaryCase{"ota_other_state_any_offset", ota(2, 1024, 4),
                    "mcu_to_app: msgId=7, errCode=0(NONE), fields=[ota_resp], ota_state=DownloadFinished, "
                    "offset=1024, result=ErrSegVerify"},
        SummaryCase{"ota_unlisted_values_show_first_names", ota(9, 0, 15),
                    "mcu_to_app: msgId=7, errCode=0(NONE), fields=[ota_resp], ota_state=None, offset=0, result=Err"},
        SummaryCase{"color_id_only", [](::orvik::OrvikResp& r) { r.mutable_color_id()->set_color_id("x"); }, nullptr},
        SummaryCase{"empty_response", [](::orvik::OrvikResp&) {}, nullptr},
        SummaryCase{"unlisted_err_code",
                    [](::orvik::OrvikResp& r) {
                      // The number 13 is kept in the text while the name falls back to ERROR.
                      r.set_err_code(static_cast<::orvik::ErrCode>(13));
                      r.mutable_product_id()->set_product_id(4);
                    },
                    "mcu_to_app: msgId=7, errCode=13(ERROR), fields=[product_id]"},
        SummaryCase{"sw_version_before_serial",
                    [](::orvik::OrvikResp& r) {
                      r.set_err_code(::orvik::ErrCode_ParamError);
                      // Both a serial number and a version are present, and only the version may
                      // follow the field list. Its bytes print as numbers, so the explicit length
                      // below is needed to keep the trailing zero.
                      r.mutable_device_info()->set_serial_number("SN1");
                      r.mutable_software_version()->set_version(std::string("\x01\x02\x00", 3));
                    },
                    "mcu_to_app: msgId=7, errCode=3(PARAM_ERROR), fields=[device_info, sw_version], sw_version=[1, "
                    "2, 0]"},
        SummaryCase{"serial_number",
                    [](::orvik::OrvikResp& r) {
                      r.set_err_code(::orvik::ErrCode_ActiveHostDenied);
                      r.mutable_device_info()->set_serial_number("SN1");
                      // Asking for the mutable member is enough to mark it present, so ota_resp is
                      // listed. The serial number takes the detail place, and no OTA state is
                      // printed.
                      r.mutable_ota_resp();
                    },
                    "mcu_to_app: msgId=7, errCode=12(ACTIVE_HOST_DENIED), fields=[device_info, ota_resp], "
                    "serial_number=SN1"},
        SummaryCase{"labels_in_order_without_suffix",
                    [](::orvik::OrvikResp& r) {
                      // Members are set in the reverse of the expected order, which shows that the
                      // field list follows a fixed order and not the order of setting.
                      r.mutable_device_event()->set_type(::orvik::DeviceEventType_EventNone);
                      r.mutable_headset_status();
                      r.mutable_runtime_info();
                      r.mutable_sensor_config();
                    },
                    "mcu_to_app: msgId=7, errCode=0(NONE), fields=[sensor_config, runtime_info, headset_status, "
                    "device_event]"},
        SummaryCase{"sensor_packet_suppresses_it",
                    [](::orvik::OrvikResp& r) {
                      r.mutable_device_info()->set_serial_number("SN1");
                      // Even a PPG packet without a report suppresses the summary, although
                      // device_info alone would have produced one.
                      r.mutable_sensor_data()->mutable_ppg_data();
                    },
                    nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares all messages for the target, so it fixes three things at once: the EEG line comes
// before the device info line, both are written for the same response, and nothing else is.
TEST(HandlerLogs, EegWithDeviceInfoWritesTheDebugLinesButNoSummary) {
  orvik::testing::capture_logs();
  const std::string id = new_id("eeg-log");
  ::orvik::OrvikResp r;
  r.set_msg_id(3);
  r.mutable_device_info()->set_serial_number("SN9");
  auto* eeg = r.mutable_sensor_data()->mutable_eeg_data();
  eeg->set_seq_num(32);
  eeg->set_timestamp_ms(250);
  for (int i = 0; i < 224; ++i) eeg->add_eeg_voltages(0.0f);
  const std::string info_text = proto::debug_text(r.device_info());
  proto::handle_device_message(id, as_message(r));
  auto msgs = orvik::testing::captured_messages(kTarget);
  const std::string eeg_line =
      "[" + model::short_name_for_device(id) + "] mcu_to_app: msgId=3, eeg_seq=32, ts=250ms, voltages=224";
  EXPECT_EQ(msgs, (std::vector<std::string>{eeg_line, "Device info for " + id + ": " + info_text}));
}

// The last check pins the text itself; the one before it would pass whatever debug_text returned.
TEST(HandlerLogs, EventsAreLoggedAtDebugWithTheirDebugText) {
  orvik::testing::capture_logs();
  const std::string id = new_id("event-log");
  ::orvik::OrvikResp r;
  r.mutable_battery_event()->set_battery(80);
  const std::string text = proto::debug_text(r.battery_event());
  proto::handle_device_message(id, as_message(r));
  EXPECT_TRUE(orvik::testing::logged("Battery event for " + id + ": " + text, kTarget));
  EXPECT_EQ(text, "BatteryEvent { battery: 80 }");
}

// ---- loss counters, OTA cache, requests -------------------------------------------------------

TEST(HandlerStreams, SensorPacketsAdvanceTheirCountersAndEmptyOnesAreIgnored) {
  const std::string id = new_id("counters");
  // Builds a fresh response for each call, so no member set by one packet is carried into the
  // next.
  auto send = [&](std::function<void(::orvik::SensorData&)> fill) {
    ::orvik::OrvikResp r;
    fill(*r.mutable_sensor_data());
    proto::handle_device_message(id, as_message(r));
  };
  // EEG numbers advance by 32 per packet. From 32 to 128 the numbers 64 and 96 are missing, giving
  // 3 received and 2 lost. An EEG packet counts even without voltages.
  for (std::uint32_t s : {0u, 32u, 128u}) send([&](auto& sd) { sd.mutable_eeg_data()->set_seq_num(s); });
  send([](auto& sd) { sd.mutable_imu_data()->set_seq_num(1); });  // no bytes: ignored
  // IMU numbers advance by 1, so 7 and 8 are lost between 6 and 9. Had the packet without bytes
  // been counted, the total received would be 4.
  for (std::uint32_t s : {5u, 6u, 9u}) send([&](auto& sd) {
      sd.mutable_imu_data()->set_seq_num(s);
      sd.mutable_imu_data()->set_acc_data("abcdef");
    });
  send([](auto& sd) { sd.mutable_ppg_data()->set_seq_num(1); });  // no report: ignored
  for (std::uint32_t s : {1u, 3u}) send([&](auto& sd) {
      sd.mutable_ppg_data()->set_seq_num(s);
      // An empty report is enough for the packet to count. Numbers 1 and 3 then give 2 received
      // and 1 lost.
      sd.mutable_ppg_data()->mutable_report();
    });
  auto eeg = model::packet_loss_snapshot(*model::eeg_loss_counter(id));
  auto imu = model::packet_loss_snapshot(*model::imu_loss_counter(id));
  auto ppg = model::packet_loss_snapshot(*model::ppg_loss_counter(id));
  EXPECT_EQ(std::make_pair(eeg.total_received, eeg.total_lost), std::make_pair(3ul, 2ul));
  EXPECT_EQ(std::make_pair(imu.total_received, imu.total_lost), std::make_pair(3ul, 2ul));
  EXPECT_EQ(std::make_pair(ppg.total_received, ppg.total_lost), std::make_pair(2ul, 1ul));
}

// Sends the same response before and after registering the device. The first must leave no state
// behind; afterwards the newest response replaces the previous one, so the offset reads 8192 and
// not 4096.
TEST(HandlerStreams, OtaResponseIsKeptOnlyForARegisteredDevice) {
  const std::string id = new_id("ota");
  ::orvik::OrvikResp r;
  ota(6, 4096, 1)(r);
  proto::handle_device_message(id, as_message(r));
  EXPECT_EQ(model::find_device_state(id), nullptr);  // not created by the OTA cache

  auto st = model::get_or_create_device_state(id);
  proto::handle_device_message(id, as_message(r));
  ota(8, 8192, 0)(r);
  proto::handle_device_message(id, as_message(r));
  // The response is read under its own mutex, taken only after the last call into the handler.
  std::lock_guard lock(st->ota_response->mu);
  // Ends the test if nothing was stored, because the lines below dereference the optional.
  ASSERT_TRUE(st->ota_response->response.has_value());
  EXPECT_EQ(st->ota_response->response->state(), ::orvik::OtaState_Applying);
  EXPECT_EQ(st->ota_response->response->offset(), 8192u);
}

// A request must leave no trace: no log line for the target and no device state.
TEST(HandlerStreams, RequestsAreDropped) {
  orvik::testing::capture_logs();
  const std::string id = new_id("request");
  auto req = std::make_unique<::orvik::OrvikReq>();
  req->set_get_device_info(true);
  proto::handle_device_message(id, proto::ProtoMessage(std::move(req)));
  EXPECT_TRUE(orvik::testing::captured_messages(kTarget).empty());
  EXPECT_EQ(model::find_device_state(id), nullptr);
}

// ---- the whole road: bytes -> parser -> listener -> handler -> dispatcher -> callback --------

TEST(HandlerStreams, FedEegFramesReachTheEegCallbackInOrder) {
  const std::string id = new_id("road");
  Collector<model::EEGData> seen;
  utils::store_eeg_callback([&](const std::string& dev, model::EEGData d) {
    if (dev == id) seen.add(std::move(d));
  });
  for (std::uint32_t k = 0; k < 50; ++k) {
    ::orvik::OrvikResp r;
    auto* eeg = r.mutable_sensor_data()->mutable_eeg_data();
    // Packet 48 carries 48 * 32 = 1536 and the last one 1600 instead of 1568, so exactly one
    // packet is missing.
    eeg->set_seq_num(k == 49 ? 50 * 32 : k * 32);  // the last one skips a packet
    eeg->set_sample_rate_hz(::orvik::EegSampleRate_EegSampleRate256hz);
    // Fills each packet with its own index, so the value found at position k later proves the
    // order of delivery.
    for (int i = 0; i < 224; ++i) eeg->add_eeg_voltages(static_cast<float>(k));
    auto frame = proto::build_response_frame(r);
    ASSERT_TRUE(frame.ok());
    proto::feed_device_data(id, std::move(frame).value());
  }
  // Delivery is waited for, and the test stops here if it falls short, since the loop below reads
  // 50 items by index.
  ASSERT_TRUE(seen.wait_for(50));
  auto items = seen.items();
  for (std::uint32_t k = 0; k < 50; ++k) {
    EXPECT_EQ(items[k].eeg_voltages.size(), 224u);
    EXPECT_EQ(items[k].eeg_voltages[0], static_cast<float>(k));
    EXPECT_EQ(items[k].sample_rate_hz, 256u);
  }
  // The skipped number counts as lost but not as received: all 50 frames arrived, and (1600 -
  // 1536) / 32 - 1 gives 1 lost.
  auto stats = model::packet_loss_snapshot(*model::eeg_loss_counter(id));
  EXPECT_EQ(stats.total_received, 50u);
  EXPECT_EQ(stats.total_lost, 1u);
  utils::store_eeg_callback({});
}

}  // namespace
