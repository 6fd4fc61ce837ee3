// The C++ command API against a fake headset on a per-device write callback: the request each
// command puts on the wire, what it makes of an answer, and what it gives without one.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/run_task.hpp"
#include "model/commands.hpp"
#include "model/device.hpp"
#include "model/feed_device_data.hpp"
#include "proto/orvik/msg_builder.hpp"

namespace {

namespace model = orvik::model;
using ::orvik::OrvikReq;
using ::orvik::OrvikResp;

// ---- results as text, so one table can state every command's expected result --------------

std::string describe(bool v) { return v ? "true" : "false"; }
// Takes exactly a uint32_t. A plain int argument would be ambiguous, because it converts equally
// well to this overload and to the bool one.
std::string describe(std::uint32_t v) { return std::to_string(v); }
// Two hex digits per byte keep zero bytes and leading zeros visible: the bytes 1, 255, 0 become
// "bytes[01 ff 00]".
std::string describe(const std::vector<std::uint8_t>& v) { return fmt::format("bytes[{:02x}]", fmt::join(v, " ")); }
std::string describe(const model::DeviceInfoResult& v) { return "serial_number=" + v.serial_number; }
std::string describe(const model::RuntimeInfoResult& v) {
  return fmt::format("boot_time={} uptime_ms={}", v.boot_time, v.uptime_ms);
}
std::string describe(const model::SoftwareVersionResult& v) { return "version=" + describe(v.version); }
std::string describe(const model::HeadsetStatusResult& v) {
  return fmt::format("battery={} anc_mode={} anc_level={} eq_mode={} game_mode={} hires_audio={} prompt_language={}",
                     v.battery, v.anc_mode, v.anc_level, v.eq_mode, v.game_mode, v.hires_audio, v.prompt_language);
}
std::string describe(const model::BatteryEventResult& v) { return fmt::format("battery={}", v.battery); }
std::string describe(const model::ConnectedDevicesResult& v) {
  return fmt::format("phone={} car={} host={} mode={}", v.phone_connected, v.car_connected, v.active_host,
                     v.active_host_mode);
}
// Keeps the order of the list. An empty list gives "[]", which stays distinct from the "nullopt"
// of a missing result.
std::string describe(const std::vector<model::DeviceEventResult>& v) {
  std::vector<std::string> items;
  for (const auto& e : v) items.push_back(fmt::format("({}, {})", e.timestamp, e.type));
  return fmt::format("[{}]", fmt::join(items, " "));
}
// Only the sub-configs that are present are printed, so an absent one differs from one that holds
// default values. With none present the text is just "end".
std::string describe(const model::SensorConfigResult& v) {
  std::string out;
  if (v.eeg_config) out += fmt::format("eeg({}, {}) ", v.eeg_config->eeg_subscription, v.eeg_config->filter);
  if (v.imu_config)
    out += fmt::format("imu({}, {}, {}) ", v.imu_config->acc_subscription, v.imu_config->gyro_subscription,
                       v.imu_config->sample_rate);
  if (v.ppg_config) out += fmt::format("ppg({}, {}) ", v.ppg_config->ppg_mode, v.ppg_config->ppg_rate);
  return out + "end";
}
// The connected-device part is appended only when the result has one, so "err=0 reason=0" with
// nothing after it also states that no device info came with the answer.
std::string describe(const model::ActiveHostResult& v) {
  std::string out = fmt::format("err={} reason={}", v.err_code, v.active_host_failure_reason);
  if (v.connected_device) out += " " + describe(*v.connected_device);
  return out;
}
// Has to stay below the other overloads. The call inside depends on T, and argument-dependent
// lookup searches the namespace of the result type, not this one, so only overloads declared above
// this point are found.
template <typename T>
std::string describe(const std::optional<T>& v) {
  return v ? describe(*v) : "nullopt";
}

// Runs a command and gives its result as text. The result is named before it is described:
// g++ 12 destroys a temporary inside a co_await expression twice.
template <auto Command, typename... A>
asio::awaitable<std::string> described(std::string id, A... args) {
  // The id and the arguments are by-value parameters, so they live in the coroutine frame. The
  // task starts only when it is awaited or spawned, by which time the lambda in the table that
  // created it has already returned.
  auto result = co_await Command(std::move(id), std::move(args)...);
  co_return describe(result);
}

// ---- a fake headset --------------------------------------------------------------------------

// Reassembles request frames (12-byte header with the payload length at bytes 7-8, payload,
// 2-byte CRC) from the chunks the send path writes.
struct FrameCollector {
  // Bytes received but not yet part of a complete frame; they stay here between calls of add.
  std::vector<std::uint8_t> buf;
  // Returns the requests that this chunk completes: none while a frame is still partial, several
  // if the chunk ends more than one. Chunks of different frames must not interleave, since nothing
  // in a chunk tells which frame it belongs to.
  std::vector<OrvikReq> add(const std::vector<std::uint8_t>& chunk) {
    buf.insert(buf.end(), chunk.begin(), chunk.end());
    std::vector<OrvikReq> out;
    while (buf.size() >= 12) {
      // The length is little-endian: bytes 0x2C 0x01 at positions 7 and 8 give 0x012C, a payload
      // of 300 bytes.
      const std::size_t len = buf[7] | (buf[8] << 8);
      // The header is here but the payload or CRC is not. The bytes stay in the buffer for the
      // next chunk; a 5-byte payload needs 12 + 5 + 2 = 19 bytes in all.
      if (buf.size() < 12 + len + 2) break;
      OrvikReq req;
      EXPECT_TRUE(req.ParseFromArray(buf.data() + 12, static_cast<int>(len)));
      out.push_back(req);
      // Drops header, payload and CRC together, so that the next frame's header starts at index 0,
      // where the loop expects it.
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(12 + len + 2));
    }
    return out;
  }
};

// Records every request sent to its id and answers each one inline with `answer` (echoing
// the msg_id), or stays silent when `answer` is empty.
class FakeHeadset {
 public:
  // Registers a callback that holds this object's address. It must therefore be constructed before
  // the command runs and stay in place until the destructor has removed the callback.
  FakeHeadset(std::string id, std::function<void(OrvikResp&)> answer) : id_(std::move(id)), answer_(std::move(answer)) {
    model::set_device_write_callback(id_, [this](const std::string& dev, std::vector<std::uint8_t> chunk) {
      std::vector<OrvikReq> complete;
      {
        // Covers only the bookkeeping. The answer is built and fed after the lock is released, so
        // the receive path never runs with mu_ held.
        std::lock_guard lock(mu_);
        complete = frames_.add(chunk);
        // Recorded before any answer goes out, so a test that has its command's result also finds
        // the request in requests().
        seen_.insert(seen_.end(), complete.begin(), complete.end());
      }
      // An empty std::function makes the headset silent: requests are still recorded, but nothing
      // is fed back.
      if (!answer_) return;
      for (const auto& req : complete) {
        OrvikResp resp;
        answer_(resp);
        // Set after answer_ has run, so a table entry cannot replace the id by which the response
        // is matched to its waiting command.
        resp.set_msg_id(req.msg_id());
        // Called before the write callback returns, so the answer can arrive while the sender is
        // still inside its send step.
        orvik::proto::feed_device_data(dev, orvik::proto::build_response_frame(resp).value());
      }
    });
  }
  // The callback goes first, because it points into this object. Removing the device afterwards
  // drops its state, so nothing of it is left for a later test that uses the same id.
  ~FakeHeadset() {
    model::remove_device_write_callback(id_);
    model::remove_device(id_);
  }
  // The registered lambda captures this, so a copy would share the id while the callback still
  // filled the original.
  FakeHeadset(const FakeHeadset&) = delete;
  FakeHeadset& operator=(const FakeHeadset&) = delete;

  // Returns a copy taken under the lock, as the write callback may run on another thread.
  std::vector<OrvikReq> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string id_;
  std::function<void(OrvikResp&)> answer_;
  // Guards frames_ and seen_. answer_ is set once in the constructor and is called without the
  // lock.
  std::mutex mu_;
  FrameCollector frames_;
  std::vector<OrvikReq> seen_;
};

// ---- the table -------------------------------------------------------------------------------

struct CommandCase {
  // Serves as the GoogleTest parameter name and as part of the device id, so it must be unique and
  // hold only letters, digits and underscores.
  const char* name;
  // Creates the command's task for a device id without starting it; the caller decides on which
  // thread it runs.
  std::function<asio::awaitable<std::string>(std::string)> run;
  std::function<void(OrvikReq&)> expected_request;  // the request without its msg_id
  std::function<void(OrvikResp&)> answer;           // the headset's answer (msg_id added)
  // The text "true" also marks the case as a setting: the test with the silent headset derives
  // from it whether to expect "false" or "nullopt".
  std::string expected_result;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// Answers with a response that holds nothing but the msg_id. This differs from an empty
// std::function, with which the headset sends no answer at all.
void nothing(OrvikResp&) {}

// Builds the table anew on each call; the parameterised suite and the silent-headset test both use
// it. In each entry the request lambda fills an empty OrvikReq with exactly what must be on the
// wire, and a member set through mutable_ but left empty still counts as present.
std::vector<CommandCase> command_cases() {
  using std::optional;
  using u32 = std::uint32_t;
  using i32 = std::int32_t;
  return {
      // Queries: their member becomes the typed result; an answer without it gives nullopt.
      {"get_device_info", [](std::string id) { return described<model::get_device_info>(id); },
       [](OrvikReq& r) { r.set_get_device_info(true); },
       [](OrvikResp& a) { a.mutable_device_info()->set_serial_number("SN-42"); }, "serial_number=SN-42"},
      {"get_device_info_without_member", [](std::string id) { return described<model::get_device_info>(id); },
       [](OrvikReq& r) { r.set_get_device_info(true); }, nothing, "nullopt"},
      {"get_runtime_info", [](std::string id) { return described<model::get_runtime_info>(id); },
       [](OrvikReq& r) { r.set_get_runtime_info(true); },
       [](OrvikResp& a) {
         // 2^40 - 1 = 1099511627775 does not fit in 32 bits, so a narrowed boot_time would show up
         // in the text.
         a.mutable_runtime_info()->set_boot_time(0xFFFFFFFFFFull);
         a.mutable_runtime_info()->set_uptime_ms(7);
       },
       "boot_time=1099511627775 uptime_ms=7"},
      {"get_runtime_info_without_member", [](std::string id) { return described<model::get_runtime_info>(id); },
       [](OrvikReq& r) { r.set_get_runtime_info(true); },
       [](OrvikResp& a) { a.mutable_battery_event()->set_battery(3); }, "nullopt"},
      {"get_software_version", [](std::string id) { return described<model::get_software_version>(id); },
       [](OrvikReq& r) { r.set_get_software_version(true); },
       [](OrvikResp& a) { a.mutable_software_version()->set_version(std::string("\x01\xff\x00", 3)); },
       "version=bytes[01 ff 00]"},
      {"get_product_id", [](std::string id) { return described<model::get_product_id>(id); },
       [](OrvikReq& r) { r.set_get_product_id(true); },
       [](OrvikResp& a) { a.mutable_product_id()->set_product_id(4000000000u); }, "4000000000"},
      {"get_product_id_without_member", [](std::string id) { return described<model::get_product_id>(id); },
       [](OrvikReq& r) { r.set_get_product_id(true); }, [](OrvikResp& a) { a.set_err_code(::orvik::ErrCode_None); },
       "nullopt"},
      {"get_color_id", [](std::string id) { return described<model::get_color_id>(id); },
       [](OrvikReq& r) { r.set_get_color_id(true); },
       [](OrvikResp& a) { a.mutable_color_id()->set_color_id("\x0a\x0b"); }, "bytes[0a 0b]"},
      {"get_headset_status", [](std::string id) { return described<model::get_headset_status>(id); },
       [](OrvikReq& r) { r.set_get_headset_status(true); },
       [](OrvikResp& a) {
         // The numeric fields all get different values, so two of them swapped in the mapping
         // would change the text.
         auto* s = a.mutable_headset_status();
         s->set_battery(80);
         s->set_anc_mode(1);
         s->set_anc_level(11);
         s->set_eq_mode(2);
         s->set_game_mode(true);
         s->set_hires_audio(false);
         s->set_prompt_language(5);
         s->set_ring(true);  // not part of the result
       },
       "battery=80 anc_mode=1 anc_level=11 eq_mode=2 game_mode=true hires_audio=false prompt_language=5"},
      {"get_battery_event", [](std::string id) { return described<model::get_battery_event>(id); },
       [](OrvikReq& r) { r.set_get_battery_event(true); },
       [](OrvikResp& a) { a.mutable_battery_event()->set_battery(55); }, "battery=55"},
      {"get_connected_devices", [](std::string id) { return described<model::get_connected_devices>(id); },
       [](OrvikReq& r) { r.set_get_connected_devices(true); },
       [](OrvikResp& a) {
         // car_connected is left unset and must read as false. The enum values come out as plain
         // numbers, here 2 for the host and 2 for the mode.
         auto* c = a.mutable_connected_device();
         c->set_phone_connected(true);
         c->set_active_host(::orvik::ActiveHostKind_HostCar);
         c->set_active_host_mode(::orvik::ActiveHostMode_Takeover);
       },
       "phone=true car=false host=2 mode=2"},
      {"get_device_event_history", [](std::string id) { return described<model::get_device_event_history>(id); },
       [](OrvikReq& r) { r.set_get_device_event_history(true); },
       [](OrvikResp& a) {
         // The later timestamp is added first: the result must keep the order of the answer, (10,
         // 1) before (5, 3), and not sort by time.
         auto* e = a.add_device_event_history();
         e->set_timestamp(10);
         e->set_type(::orvik::DeviceEventType_PowerOn);
         e = a.add_device_event_history();
         e->set_timestamp(5);
         e->set_type(::orvik::DeviceEventType_PowerOff);
       },
       "[(10, 1) (5, 3)]"},
      // A repeated member is never absent: an answer without events gives an empty list.
      {"get_device_event_history_empty", [](std::string id) { return described<model::get_device_event_history>(id); },
       [](OrvikReq& r) { r.set_get_device_event_history(true); }, nothing, "[]"},
      {"get_sensor_config", [](std::string id) { return described<model::get_sensor_config>(id); },
       [](OrvikReq& r) { r.set_get_sensor_config(true); },
       [](OrvikResp& a) {
         // No imu_config is set, so the expected text has no imu part between eeg and ppg.
         auto* sc = a.mutable_sensor_config();
         sc->mutable_eeg_config()->set_eeg_subscription(true);
         sc->mutable_eeg_config()->set_filter(4);
         sc->mutable_ppg_config()->set_ppg_mode(3);
         sc->mutable_ppg_config()->set_ppg_rate(static_cast<::orvik::PpgReportRate>(2));
       },
       "eeg(true, 4) ppg(3, 2) end"},
      {"get_sensor_config_imu_only", [](std::string id) { return described<model::get_sensor_config>(id); },
       [](OrvikReq& r) { r.set_get_sensor_config(true); },
       [](OrvikResp& a) {
         // Creating the inner member also makes sensor_config present. acc_subscription is left
         // unset and is expected as false.
         auto* imu = a.mutable_sensor_config()->mutable_imu_config();
         imu->set_gyro_subscription(true);
         imu->set_sample_rate(static_cast<::orvik::ImuSampleRate>(100));
       },
       "imu(false, true, 100) end"},

      // Settings: true for any answer, whatever its err_code; values mapped as documented.
      {"set_eeg_config_filter_low_byte",
       [](std::string id) { return described<model::set_eeg_config>(id, true, optional<u32>(0x102)); },
       [](OrvikReq& r) {
         // Only the low byte of the filter counts: 0x102 & 0xFF is 2, which is the value expected
         // on the wire. The sample rate is not an argument of the command, yet it is part of the
         // request.
         auto* e = r.mutable_sensor_config()->mutable_eeg_config();
         e->set_eeg_subscription(true);
         e->set_sample_rate(::orvik::EegSampleRate_EegSampleRate256hz);
         e->set_filter(2);
       },
       [](OrvikResp& a) { a.set_err_code(::orvik::ErrCode_ParamError); }, "true"},
      {"set_eeg_config_unknown_filter",
       [](std::string id) { return described<model::set_eeg_config>(id, false, optional<u32>(3)); },
       [](OrvikReq& r) {
         // The filter value 3 is not passed on, and a subscription of false adds no bytes, so the
         // sample rate is all that remains in the sub-message.
         r.mutable_sensor_config()->mutable_eeg_config()->set_sample_rate(::orvik::EegSampleRate_EegSampleRate256hz);
       },
       nothing, "true"},
      {"set_imu_config", [](std::string id) { return described<model::set_imu_config>(id, true, false, optional<i32>(400)); },
       [](OrvikReq& r) {
         // The rate 400 goes out unchanged, while gyro false adds nothing. In the next case the
         // rate 30 is left out of the request and the command still gives true.
         auto* i = r.mutable_sensor_config()->mutable_imu_config();
         i->set_acc_subscription(true);
         i->set_sample_rate(static_cast<::orvik::ImuSampleRate>(400));
       },
       nothing, "true"},
      {"set_imu_config_unknown_rate",
       [](std::string id) { return described<model::set_imu_config>(id, false, true, optional<i32>(30)); },
       [](OrvikReq& r) { r.mutable_sensor_config()->mutable_imu_config()->set_gyro_subscription(true); }, nothing,
       "true"},
      {"set_ppg_config", [](std::string id) { return described<model::set_ppg_config>(id, u32{7}, optional<i32>(4)); },
       [](OrvikReq& r) {
         auto* p = r.mutable_sensor_config()->mutable_ppg_config();
         p->set_ppg_mode(7);
         p->set_ppg_rate(static_cast<::orvik::PpgReportRate>(4));
       },
       nothing, "true"},
      {"set_ppg_config_no_rate", [](std::string id) { return described<model::set_ppg_config>(id, u32{1}, optional<i32>()); },
       [](OrvikReq& r) { r.mutable_sensor_config()->mutable_ppg_config()->set_ppg_mode(1); }, nothing, "true"},
      {"set_debug_enabled", [](std::string id) { return described<model::set_debug_enabled>(id, true); },
       [](OrvikReq& r) { r.set_debug_enabled(true); }, nothing, "true"},
      {"factory_reset", [](std::string id) { return described<model::factory_reset>(id); },
       [](OrvikReq& r) { r.set_factory_reset(true); }, nothing, "true"},
      {"set_anc_setting", [](std::string id) { return described<model::set_anc_setting>(id, i32{2}, optional<i32>(12)); },
       [](OrvikReq& r) {
         // 2 and 12 are passed on as they are. In the next case 3 and 13 are both left out, but
         // the empty anc_setting member is still sent, so the headset receives a request with no
         // mode or level.
         r.mutable_anc_setting()->set_mode(static_cast<::orvik::AncSettingMode>(2));
         r.mutable_anc_setting()->set_level(static_cast<::orvik::AncSettingLevel>(12));
       },
       nothing, "true"},
      {"set_anc_setting_unknown_values",
       [](std::string id) { return described<model::set_anc_setting>(id, i32{3}, optional<i32>(13)); },
       [](OrvikReq& r) { r.mutable_anc_setting(); }, nothing, "true"},
      {"set_eq_setting", [](std::string id) { return described<model::set_eq_setting>(id, u32{9}); },
       [](OrvikReq& r) { r.mutable_eq_setting()->set_mode(9); }, nothing, "true"},
      {"set_key_setting_left_ear_only",
       [](std::string id) {
         // Two different records are passed so that a mix-up would show: the request must hold 1,
         // 2, 3, 1 from the first, and none of the fours from the second.
         return described<model::set_key_setting>(id, optional<model::KeyConfigRecord>(model::KeyConfigRecord{1, 2, 3, 1}),
                                                  optional<model::KeyConfigRecord>(model::KeyConfigRecord{4, 4, 4, 0}));
       },
       [](OrvikReq& r) {
         auto* c = r.mutable_key_setting()->mutable_config();
         c->set_single_tap(static_cast<::orvik::SingleTapAction>(1));
         c->set_double_tap(static_cast<::orvik::DoubleTapAction>(2));
         c->set_triple_tap(static_cast<::orvik::TripleTapAction>(3));
         c->set_slide_mode(static_cast<::orvik::SlideMode>(1));
       },
       nothing, "true"},
      {"set_key_setting_none",
       [](std::string id) {
         // With only the second record given, its values are still not sent; the request holds a
         // key_setting without a config.
         return described<model::set_key_setting>(id, optional<model::KeyConfigRecord>(),
                                                  optional<model::KeyConfigRecord>(model::KeyConfigRecord{4, 4, 4, 0}));
       },
       [](OrvikReq& r) { r.mutable_key_setting(); }, nothing, "true"},
      {"set_wear_detection", [](std::string id) { return described<model::set_wear_detection>(id, i32{1}); },
       [](OrvikReq& r) { r.mutable_wear_detection()->set_mode(static_cast<::orvik::WearDetectionSettingMode>(1)); },
       nothing, "true"},
      {"set_wear_detection_unknown", [](std::string id) { return described<model::set_wear_detection>(id, i32{-1}); },
       [](OrvikReq& r) { r.mutable_wear_detection(); }, nothing, "true"},
      {"set_prompt_language", [](std::string id) { return described<model::set_prompt_language>(id, u32{3}); },
       [](OrvikReq& r) { r.mutable_prompt_language()->set_language(3); }, nothing, "true"},
      {"set_game_mode", [](std::string id) { return described<model::set_game_mode>(id, true); },
       [](OrvikReq& r) { r.mutable_game_mode()->set_enabled(true); }, nothing, "true"},
      {"set_spatial_audio", [](std::string id) { return described<model::set_spatial_audio>(id, false); },
       [](OrvikReq& r) { r.mutable_spatial_audio(); }, nothing, "true"},
      {"set_hires_audio", [](std::string id) { return described<model::set_hires_audio>(id, true); },
       [](OrvikReq& r) { r.mutable_hires_audio()->set_enabled(true); }, nothing, "true"},
      {"set_dual_connect_carries_no_member", [](std::string id) { return described<model::set_dual_connect>(id, true); },
       [](OrvikReq&) {}, nothing, "true"},
      {"find_headset_left_ring_only", [](std::string id) { return described<model::find_headset>(id, false, true); },
       [](OrvikReq& r) { r.mutable_find_headset(); }, nothing, "true"},
      {"set_volume_up_long_press", [](std::string id) { return described<model::set_volume_up_long_press>(id, i32{5}); },
       [](OrvikReq& r) { r.mutable_vol_up_long_press()->set_action(static_cast<::orvik::VolumeLongPressAction>(5)); },
       nothing, "true"},
      {"set_volume_down_long_press_unknown",
       [](std::string id) { return described<model::set_volume_down_long_press>(id, i32{6}); },
       [](OrvikReq& r) { r.mutable_vol_down_long_press(); }, nothing, "true"},

      // Host arbitration: a result from any answer.
      {"announce_identity",
       [](std::string id) {
         return described<model::announce_identity>(id, i32{2}, optional<std::string>("app"), optional<std::string>());
       },
       [](OrvikReq& r) {
         // The role 2 becomes HostRole_Car and "app" becomes the app_id. The last argument is an
         // empty optional and leaves no trace in the request.
         r.mutable_announce_identity()->set_role(::orvik::HostRole_Car);
         r.mutable_announce_identity()->set_app_id("app");
       },
       [](OrvikResp& a) {
         // An error code does not turn the result into nullopt: code 11 and failure reason 2 are
         // both handed to the caller.
         a.set_err_code(::orvik::ErrCode_RoleConflict);
         a.mutable_active_host_control()->set_failure_reason(::orvik::ActiveHostFailure_ActiveHostFailureLowerPriority);
       },
       "err=11 reason=2"},
      {"request_owner", [](std::string id) { return described<model::request_owner>(id); },
       [](OrvikReq& r) { r.mutable_active_host_control()->set_action(static_cast<::orvik::ActiveHostAction>(1)); },
       [](OrvikResp& a) {
         // A connected_device in the answer adds the second half of the text. Fields left unset
         // here read as false or 0, and so do the error code and the failure reason.
         a.mutable_connected_device()->set_car_connected(true);
         a.mutable_connected_device()->set_active_host(::orvik::ActiveHostKind_HostPhone);
       },
       "err=0 reason=0 phone=false car=true host=1 mode=0"},
      {"start_takeover", [](std::string id) { return described<model::start_takeover>(id); },
       [](OrvikReq& r) { r.mutable_active_host_control()->set_action(static_cast<::orvik::ActiveHostAction>(2)); },
       nothing, "err=0 reason=0"},
      {"stop_takeover", [](std::string id) { return described<model::stop_takeover>(id); },
       [](OrvikReq& r) { r.mutable_active_host_control()->set_action(static_cast<::orvik::ActiveHostAction>(3)); },
       nothing, "err=0 reason=0"},
      {"takeover_heartbeat", [](std::string id) { return described<model::takeover_heartbeat>(id); },
       [](OrvikReq& r) { r.mutable_active_host_control()->set_action(static_cast<::orvik::ActiveHostAction>(4)); },
       nothing, "err=0 reason=0"},
      {"active_host_event_ack", [](std::string id) { return described<model::active_host_event_ack>(id, u32{77}); },
       [](OrvikReq& r) { r.mutable_active_host_event_ack()->set_event_id(77); }, nothing, "true"},
  };
}

// Needs no set-up of its own, as each case brings its own headset and device id.
class CommandTest : public ::testing::TestWithParam<CommandCase> {};

// Runs one table entry from end to end: the command writes its request through the callback, the
// headset answers inline, and both the recorded request and the described result are compared with
// the entry.
TEST_P(CommandTest, SendsItsRequestAndMapsTheAnswer) {
  const CommandCase& c = GetParam();
  // A separate id for each case keeps the device state and callback of one case away from the
  // others, since both are looked up by id.
  const std::string id = std::string("cmd-") + c.name;
  FakeHeadset headset(id, c.answer);

  const std::string result = orvik::testing::run(c.run(id));

  auto requests = headset.requests();
  ASSERT_EQ(requests.size(), 1u);
  OrvikReq got = requests[0];
  // The id comes from a process-wide counter, so its value depends on what ran before. It is only
  // checked to be non-zero and then cleared, which leaves a request that can be compared in full.
  EXPECT_NE(got.msg_id(), 0u);
  got.clear_msg_id();
  OrvikReq expected;
  c.expected_request(expected);
  // Comparing the serialised bytes also compares presence: a sub-message that is set but empty
  // takes a tag and a zero length, whereas an absent one takes no bytes.
  EXPECT_EQ(got.SerializeAsString(), expected.SerializeAsString())
      << "sent: " << got.ShortDebugString() << "\nexpected: " << expected.ShortDebugString();
  EXPECT_EQ(result, c.expected_result);
}

INSTANTIATE_TEST_SUITE_P(AllCommands, CommandTest, ::testing::ValuesIn(command_cases()),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// sync_time carries the wall-clock time, so its request is checked against a window.
TEST(Commands, SyncTimeSendsTheWallClock) {
  FakeHeadset headset("cmd-sync-time", nothing);
  // The two readings enclose the call, so the timestamp sent must lie between them, both ends
  // included.
  const std::uint64_t before = model::wall_clock_ms();
  EXPECT_TRUE(orvik::testing::run(model::sync_time("cmd-sync-time")));
  const std::uint64_t after = model::wall_clock_ms();
  auto requests = headset.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_GE(requests[0].sync_timestamp_ms(), before);
  EXPECT_LE(requests[0].sync_timestamp_ms(), after);
  // With the id and the timestamp cleared, a size of 0 proves that the request carried nothing
  // else.
  OrvikReq rest = requests[0];
  rest.clear_msg_id();
  rest.clear_sync_timestamp_ms();
  EXPECT_EQ(rest.ByteSizeLong(), 0u) << rest.ShortDebugString();
}

// A headset that never answers: every command ends after the time-out, settings with false,
// queries and host arbitration with nullopt. All run at once so the test waits one time-out.
TEST(Commands, WithoutAnAnswerSettingsAreFalseAndQueriesNullopt) {
  // All commands share this one device, so many of them wait on it at the same time.
  const std::string id = "cmd-silent";
  FakeHeadset headset(id, {});
  std::vector<CommandCase> cases = command_cases();
  std::vector<std::future<std::string>> results;
  for (const auto& c : cases) {
    auto task = c.run(id);
    // The async policy gives every task its own thread. The default policy may defer the work
    // until get(), and the time-outs would then add up one after another. The task is move-only,
    // hence the init-capture and the mutable lambda.
    results.push_back(std::async(std::launch::async, [t = std::move(task)]() mutable {
      return orvik::testing::run(std::move(t));
    }));
  }
  {
    // sync_time has no table entry because its request depends on the clock. Its bool is turned
    // into text so that it fits in the same list of futures.
    auto t = model::sync_time(id);
    results.push_back(std::async(std::launch::async, [t = std::move(t)]() mutable {
      return orvik::testing::run(std::move(t)) ? std::string("true") : std::string("false");
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& expected = cases[i].expected_result;
    // Settings are recognised by their expected "true" and turn into "false". Everything else
    // becomes "nullopt", even the event history, whose answer without events gives "[]".
    const std::string want = expected == "true" ? "false" : "nullopt";
    EXPECT_EQ(results[i].get(), want) << cases[i].name;
  }
  // sync_time was pushed last, after all table entries, so its result sits at the back.
  EXPECT_EQ(results.back().get(), "false") << "sync_time";
  // One request for each table entry plus one for sync_time: a command that gets no answer must
  // not send its request again.
  EXPECT_EQ(headset.requests().size(), cases.size() + 1);
}

}  // namespace
