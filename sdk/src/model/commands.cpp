/*
 * Turns device commands into protobuf requests and their answers into typed results. A command
 * calls its request builder, which replaces some unknown values by 0, and passes the message to
 * query or setting; both get the answer through ask. query hands the answer, or nullptr when none
 * came, to a result function, while setting keeps only whether one came. get_device_info and
 * sync_time go through request helpers of their own instead. Builders and result functions do no
 * I/O and share no state, so they can be called separately from the commands.
 */
#include "model/commands.hpp"

#include <utility>

#include "model/device.hpp"

namespace orvik::model {

namespace {

using ::orvik::OrvikReq;
using ::orvik::OrvikResp;

// The one place where query and setting get their time-out. The arguments are taken by value
// because a coroutine may outlive its caller's locals.
asio::awaitable<proto::Response> ask(std::string device_id, OrvikReq req) {
  co_return co_await send_and_wait(std::move(device_id), std::move(req), DEFAULT_TIMEOUT_MS);
}

// A setting resolves to whether any answer came, whatever its err_code.
asio::awaitable<bool> setting(std::string device_id, OrvikReq req) {
  proto::Response r = co_await ask(std::move(device_id), std::move(req));
  co_return r != nullptr;
}

// T is deduced from the result function. That function gets nullptr when no answer came, so it
// must check for it, and it must copy what it needs: the answer is freed when this coroutine ends.
template <typename T>
asio::awaitable<T> query(std::string device_id, OrvikReq req, T (*result)(const OrvikResp*)) {
  proto::Response r = co_await ask(std::move(device_id), std::move(req));
  co_return result(r.get());
}

// Shared by connected_devices_result and active_host_result. The values are matched by position,
// so their order must stay that of the fields in ConnectedDevicesResult.
ConnectedDevicesResult connected_devices_of(const ::orvik::ConnectedDeviceResp& c) {
  return {c.phone_connected(), c.car_connected(), c.active_host(), c.active_host_mode()};
}

// Only the low byte counts, and only 1, 2 or 4 pass. For example 0x102 gives 2, while 3 gives 0,
// so these values cannot be combined as bits.
std::uint32_t map_eeg_filter(std::optional<std::uint32_t> f) {
  if (!f) return 0;
  const std::uint32_t low = *f & 0xFF;
  return (low == 1 || low == 2 || low == 4) ? low : 0;
}

// Rates are not rounded to the nearest known one: 100 stays 100, but 60 becomes 0.
std::int32_t map_imu_rate(std::optional<std::int32_t> r) {
  if (!r) return 0;
  switch (*r) {
    case 25: case 50: case 100: case 200: case 400: case 800: return *r;
    default: return 0;
  }
}

// Both ends are included: 2, 3 and 4 pass, 5 becomes 0.
std::int32_t map_ppg_rate(std::optional<std::int32_t> r) {
  if (!r) return 0;
  return (*r >= 2 && *r <= 4) ? *r : 0;
}

// Serves the volume-up and the volume-down request, so a new action has to be allowed only here.
std::int32_t map_volume_action(std::int32_t a) { return a == 4 || a == 5 ? a : 0; }

}  // namespace

// ---- request builders --------------------------------------------------------------------------

OrvikReq runtime_info_request() {
  // This getter and the eight below follow one pattern: a single get flag set to true names the
  // wanted information, and the result function of the same stem reads the answer.
  OrvikReq req;
  req.set_get_runtime_info(true);
  return req;
}

OrvikReq software_version_request() {
  OrvikReq req;
  req.set_get_software_version(true);
  return req;
}

OrvikReq product_id_request() {
  OrvikReq req;
  req.set_get_product_id(true);
  return req;
}

OrvikReq color_id_request() {
  OrvikReq req;
  req.set_get_color_id(true);
  return req;
}

OrvikReq headset_status_request() {
  OrvikReq req;
  req.set_get_headset_status(true);
  return req;
}

OrvikReq battery_event_request() {
  OrvikReq req;
  req.set_get_battery_event(true);
  return req;
}

OrvikReq connected_devices_request() {
  OrvikReq req;
  req.set_get_connected_devices(true);
  return req;
}

OrvikReq device_event_history_request() {
  OrvikReq req;
  req.set_get_device_event_history(true);
  return req;
}

// Sets the flag that asks for the configuration. The three builders below fill the sensor_config
// member instead, which changes it.
OrvikReq sensor_config_request() {
  OrvikReq req;
  req.set_get_sensor_config(true);
  return req;
}

OrvikReq eeg_config_request(bool enabled, std::optional<std::uint32_t> eeg_filter) {
  OrvikReq req;
  // The mutable calls create the nested messages and mark them present. The IMU and PPG parts are
  // not touched, so the request does not carry them.
  auto* eeg = req.mutable_sensor_config()->mutable_eeg_config();
  // Sample rate and filter are filled in even when the subscription is being switched off.
  eeg->set_eeg_subscription(enabled);
  eeg->set_sample_rate(::orvik::EegSampleRate_EegSampleRate256hz);
  eeg->set_filter(map_eeg_filter(eeg_filter));
  return req;
}

OrvikReq imu_config_request(bool acc_enabled, bool gyro_enabled, std::optional<std::int32_t> sample_rate) {
  OrvikReq req;
  auto* imu = req.mutable_sensor_config()->mutable_imu_config();
  // The cast only ever sees 0 or one of the six rates map_imu_rate lets through. An unknown rate
  // does not stop the request: the two subscription flags still go out as given.
  imu->set_sample_rate(static_cast<::orvik::ImuSampleRate>(map_imu_rate(sample_rate)));
  imu->set_acc_subscription(acc_enabled);
  imu->set_gyro_subscription(gyro_enabled);
  return req;
}

OrvikReq ppg_config_request(std::uint32_t mode, std::optional<std::int32_t> report_rate) {
  OrvikReq req;
  auto* ppg = req.mutable_sensor_config()->mutable_ppg_config();
  // The mode is passed on unchecked; only the report rate is limited.
  ppg->set_ppg_mode(mode);
  ppg->set_ppg_rate(static_cast<::orvik::PpgReportRate>(map_ppg_rate(report_rate)));
  return req;
}

OrvikReq debug_enabled_request(bool enabled) {
  OrvikReq req;
  req.set_debug_enabled(enabled);
  return req;
}

OrvikReq factory_reset_request() {
  OrvikReq req;
  req.set_factory_reset(true);
  return req;
}

OrvikReq anc_setting_request(std::int32_t mode, std::optional<std::int32_t> level) {
  OrvikReq req;
  auto* anc = req.mutable_anc_setting();
  // Mode and level are checked separately, so an unknown mode becomes 0 while a valid level beside
  // it is still sent.
  anc->set_mode(static_cast<::orvik::AncSettingMode>(mode == 1 || mode == 2 ? mode : 0));
  // The test for a value comes first, so an empty level is never dereferenced. 11 stays 11; 13 and
  // an absent level both become 0.
  const std::int32_t lv = level && *level >= 10 && *level <= 12 ? *level : 0;
  anc->set_level(static_cast<::orvik::AncSettingLevel>(lv));
  return req;
}

OrvikReq eq_setting_request(std::uint32_t mode) {
  OrvikReq req;
  // Unlike the ANC mode, this value is sent as given, without a range check.
  req.mutable_eq_setting()->set_mode(mode);
  return req;
}

OrvikReq key_setting_request(const std::optional<KeyConfigRecord>& left_ear,
                             const std::optional<KeyConfigRecord>& right_ear) {
  OrvikReq req;
  // Creates the key_setting member before left_ear is looked at, so without a left-ear
  // configuration the request still carries key_setting, only with no config in it.
  auto* ks = req.mutable_key_setting();
  // The message carries one configuration for the headset: the left ear's.
  if (left_ear) {
    auto* cfg = ks->mutable_config();
    // The four actions are converted by number with no range check, so the caller's values must
    // already be those of the protocol enums.
    cfg->set_single_tap(static_cast<::orvik::SingleTapAction>(static_cast<std::int32_t>(left_ear->single_tap)));
    cfg->set_double_tap(static_cast<::orvik::DoubleTapAction>(static_cast<std::int32_t>(left_ear->double_tap)));
    cfg->set_triple_tap(static_cast<::orvik::TripleTapAction>(static_cast<std::int32_t>(left_ear->triple_tap)));
    cfg->set_slide_mode(static_cast<::orvik::SlideMode>(static_cast<std::int32_t>(left_ear->slide_mode)));
  }
  (void)right_ear;
  return req;
}

OrvikReq wear_detection_request(std::int32_t mode) {
  OrvikReq req;
  // Modes 1 and 2 pass; 3, for example, is sent as 0.
  req.mutable_wear_detection()->set_mode(static_cast<::orvik::WearDetectionSettingMode>(mode == 1 || mode == 2 ? mode : 0));
  return req;
}

OrvikReq prompt_language_request(std::uint32_t language) {
  OrvikReq req;
  req.mutable_prompt_language()->set_language(language);
  return req;
}

OrvikReq game_mode_request(bool enabled) {
  OrvikReq req;
  // The switch sits in a nested message that is created either way, so switching off still sends a
  // game_mode member rather than nothing. The spatial and hi-res audio requests work alike.
  req.mutable_game_mode()->set_enabled(enabled);
  return req;
}

OrvikReq spatial_audio_request(bool enabled) {
  OrvikReq req;
  req.mutable_spatial_audio()->set_enabled(enabled);
  return req;
}

OrvikReq hires_audio_request(bool enabled) {
  OrvikReq req;
  req.mutable_hires_audio()->set_enabled(enabled);
  return req;
}

OrvikReq dual_connect_request(bool enabled) {
  // The protocol has no dual-connect member: the request carries only its msg_id.
  (void)enabled;
  return OrvikReq{};
}

OrvikReq find_headset_request(bool left_ring, bool right_ring) {
  OrvikReq req;
  req.mutable_find_headset()->set_ring(left_ring);  // one ring switch for the headset: the left one
  (void)right_ring;
  return req;
}

OrvikReq volume_up_long_press_request(std::int32_t action) {
  OrvikReq req;
  // Action 4 or 5 passes, while 3 becomes 0. Up and down use the same mapping but fill separate
  // members.
  req.mutable_vol_up_long_press()->set_action(static_cast<::orvik::VolumeLongPressAction>(map_volume_action(action)));
  return req;
}

OrvikReq volume_down_long_press_request(std::int32_t action) {
  OrvikReq req;
  req.mutable_vol_down_long_press()->set_action(static_cast<::orvik::VolumeLongPressAction>(map_volume_action(action)));
  return req;
}

OrvikReq announce_identity_request(std::int32_t role, const std::optional<std::string>& app_id,
                                   const std::optional<std::string>& app_version) {
  OrvikReq req;
  auto* a = req.mutable_announce_identity();
  // The role is cast without a check, so the caller has to pass a number the protocol knows.
  a->set_role(static_cast<::orvik::HostRole>(role));
  // An absent app_id or app_version is sent as an empty string, so the request looks the same for
  // absent and empty.
  a->set_app_id(app_id.value_or(""));
  a->set_app_version(app_version.value_or(""));
  return req;
}

OrvikReq host_control_request(std::int32_t action) {
  OrvikReq req;
  // Takes the plain number and does not check it; host_control supplies it from HostAction.
  req.mutable_active_host_control()->set_action(static_cast<::orvik::ActiveHostAction>(action));
  return req;
}

OrvikReq active_host_event_ack_request(std::uint32_t event_id) {
  OrvikReq req;
  req.mutable_active_host_event_ack()->set_event_id(event_id);
  return req;
}

// ---- results -----------------------------------------------------------------------------------

std::optional<RuntimeInfoResult> runtime_info_result(const OrvikResp* r) {
  // The null check has to come before the member check. Without the member check protobuf would
  // return a default message, and its zeros would look like a real answer. The result functions
  // below that test a has_ member do so for the same reason.
  if (!r || !r->has_runtime_info()) return std::nullopt;
  return RuntimeInfoResult{r->runtime_info().boot_time(), r->runtime_info().uptime_ms()};
}

std::optional<SoftwareVersionResult> software_version_result(const OrvikResp* r) {
  if (!r || !r->has_software_version()) return std::nullopt;
  // protobuf holds the bytes in a std::string. Copying by iterators keeps the full length,
  // including zero bytes in the middle.
  const std::string& raw = r->software_version().version();
  return SoftwareVersionResult{std::vector<std::uint8_t>(raw.begin(), raw.end())};
}

std::optional<std::uint32_t> product_id_result(const OrvikResp* r) {
  if (!r || !r->has_product_id()) return std::nullopt;
  return r->product_id().product_id();
}

std::optional<std::vector<std::uint8_t>> color_id_result(const OrvikResp* r) {
  if (!r || !r->has_color_id()) return std::nullopt;
  const std::string& raw = r->color_id().color_id();
  return std::vector<std::uint8_t>(raw.begin(), raw.end());
}

std::optional<HeadsetStatusResult> headset_status_result(const OrvikResp* r) {
  if (!r || !r->has_headset_status()) return std::nullopt;
  const auto& s = r->headset_status();
  // Filled by position, so a field added to or moved within HeadsetStatusResult needs the same
  // change here.
  return HeadsetStatusResult{s.battery(),   s.anc_mode(),    s.anc_level(),      s.eq_mode(),
                             s.game_mode(), s.hires_audio(), s.prompt_language()};
}

std::optional<BatteryEventResult> battery_event_result(const OrvikResp* r) {
  if (!r || !r->has_battery_event()) return std::nullopt;
  return BatteryEventResult{r->battery_event().battery()};
}

std::optional<ConnectedDevicesResult> connected_devices_result(const OrvikResp* r) {
  if (!r || !r->has_connected_device()) return std::nullopt;
  return connected_devices_of(r->connected_device());
}

// nullopt means that no answer came; an answer without events gives an empty list. Events keep the
// order in which they were received.
std::optional<std::vector<DeviceEventResult>> device_event_history_result(const OrvikResp* r) {
  if (!r) return std::nullopt;
  std::vector<DeviceEventResult> events;
  events.reserve(static_cast<std::size_t>(r->device_event_history_size()));
  for (const auto& ev : r->device_event_history()) events.push_back({ev.timestamp(), ev.type()});
  return events;
}

// nullopt only when the whole sensor_config is missing. If the answer holds just the IMU part, the
// result has imu_config set and the other two empty.
std::optional<SensorConfigResult> sensor_config_result(const OrvikResp* r) {
  if (!r || !r->has_sensor_config()) return std::nullopt;
  const auto& sc = r->sensor_config();
  SensorConfigResult out;
  if (sc.has_eeg_config()) out.eeg_config = EegConfigResult{sc.eeg_config().eeg_subscription(), sc.eeg_config().filter()};
  if (sc.has_imu_config()) {
    const auto& i = sc.imu_config();
    out.imu_config = ImuConfigResult{i.acc_subscription(), i.gyro_subscription(), i.sample_rate()};
  }
  if (sc.has_ppg_config()) out.ppg_config = PpgConfigResult{sc.ppg_config().ppg_mode(), sc.ppg_config().ppg_rate()};
  return out;
}

// Needs no particular member, so an error answer still gives a result and the caller must look at
// err_code. For example, an answer with err_code 5 and neither of the two members gives 5, 0 and
// no connected_device.
std::optional<ActiveHostResult> active_host_result(const OrvikResp* r) {
  if (!r) return std::nullopt;
  ActiveHostResult out;
  out.err_code = r->err_code();
  out.active_host_failure_reason = r->has_active_host_control() ? r->active_host_control().failure_reason() : 0;
  if (r->has_connected_device()) out.connected_device = connected_devices_of(r->connected_device());
  return out;
}

// ---- the commands ------------------------------------------------------------------------------

asio::awaitable<std::optional<DeviceInfoResult>> get_device_info(std::string device_id) {
  // Does not go through query, because request_device_info already yields the serial number itself
  // rather than a response to be read.
  std::optional<std::string> serial = co_await request_device_info(std::move(device_id));
  if (!serial) co_return std::nullopt;
  co_return DeviceInfoResult{std::move(*serial)};
}

// Like most commands below, this is a plain function that returns query's awaitable. The request
// is built at the call, but nothing is sent until the caller awaits the result. query must take
// its parameters by value, since this function has returned by then.
asio::awaitable<std::optional<RuntimeInfoResult>> get_runtime_info(std::string device_id) {
  return query(std::move(device_id), runtime_info_request(), runtime_info_result);
}

asio::awaitable<std::optional<SoftwareVersionResult>> get_software_version(std::string device_id) {
  return query(std::move(device_id), software_version_request(), software_version_result);
}

asio::awaitable<std::optional<std::uint32_t>> get_product_id(std::string device_id) {
  return query(std::move(device_id), product_id_request(), product_id_result);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> get_color_id(std::string device_id) {
  return query(std::move(device_id), color_id_request(), color_id_result);
}

asio::awaitable<std::optional<HeadsetStatusResult>> get_headset_status(std::string device_id) {
  return query(std::move(device_id), headset_status_request(), headset_status_result);
}

asio::awaitable<std::optional<BatteryEventResult>> get_battery_event(std::string device_id) {
  return query(std::move(device_id), battery_event_request(), battery_event_result);
}

asio::awaitable<std::optional<ConnectedDevicesResult>> get_connected_devices(std::string device_id) {
  return query(std::move(device_id), connected_devices_request(), connected_devices_result);
}

asio::awaitable<std::optional<std::vector<DeviceEventResult>>> get_device_event_history(std::string device_id) {
  return query(std::move(device_id), device_event_history_request(), device_event_history_result);
}

asio::awaitable<std::optional<SensorConfigResult>> get_sensor_config(std::string device_id) {
  return query(std::move(device_id), sensor_config_request(), sensor_config_result);
}

asio::awaitable<bool> set_eeg_config(std::string device_id, bool enabled, std::optional<std::uint32_t> eeg_filter) {
  return setting(std::move(device_id), eeg_config_request(enabled, eeg_filter));
}

// An unsupported sample_rate is not reported to the caller: it goes out as 0, and the result still
// tells only whether an answer came.
asio::awaitable<bool> set_imu_config(std::string device_id, bool acc_enabled, bool gyro_enabled,
                                     std::optional<std::int32_t> sample_rate) {
  return setting(std::move(device_id), imu_config_request(acc_enabled, gyro_enabled, sample_rate));
}

asio::awaitable<bool> set_ppg_config(std::string device_id, std::uint32_t mode, std::optional<std::int32_t> report_rate) {
  return setting(std::move(device_id), ppg_config_request(mode, report_rate));
}

// Uses request_time_sync instead of a builder and ask, but reduces the answer to a bool in the
// same way as setting.
asio::awaitable<bool> sync_time(std::string device_id) {
  proto::Response r = co_await request_time_sync(std::move(device_id));
  co_return r != nullptr;
}

asio::awaitable<bool> set_debug_enabled(std::string device_id, bool enabled) {
  return setting(std::move(device_id), debug_enabled_request(enabled));
}

// There is no confirmation step in between: awaiting the result sends the reset request.
asio::awaitable<bool> factory_reset(std::string device_id) {
  return setting(std::move(device_id), factory_reset_request());
}

asio::awaitable<bool> set_anc_setting(std::string device_id, std::int32_t mode, std::optional<std::int32_t> level) {
  return setting(std::move(device_id), anc_setting_request(mode, level));
}

asio::awaitable<bool> set_eq_setting(std::string device_id, std::uint32_t mode) {
  return setting(std::move(device_id), eq_setting_request(mode));
}

// The builder copies what it needs from the records before this function returns, so the pending
// awaitable does not refer to these parameters.
asio::awaitable<bool> set_key_setting(std::string device_id, std::optional<KeyConfigRecord> left_ear,
                                      std::optional<KeyConfigRecord> right_ear) {
  return setting(std::move(device_id), key_setting_request(left_ear, right_ear));
}

asio::awaitable<bool> set_wear_detection(std::string device_id, std::int32_t mode) {
  return setting(std::move(device_id), wear_detection_request(mode));
}

asio::awaitable<bool> set_prompt_language(std::string device_id, std::uint32_t language) {
  return setting(std::move(device_id), prompt_language_request(language));
}

asio::awaitable<bool> set_game_mode(std::string device_id, bool enabled) {
  return setting(std::move(device_id), game_mode_request(enabled));
}

asio::awaitable<bool> set_spatial_audio(std::string device_id, bool enabled) {
  return setting(std::move(device_id), spatial_audio_request(enabled));
}

asio::awaitable<bool> set_hires_audio(std::string device_id, bool enabled) {
  return setting(std::move(device_id), hires_audio_request(enabled));
}

asio::awaitable<bool> set_dual_connect(std::string device_id, bool enabled) {
  return setting(std::move(device_id), dual_connect_request(enabled));
}

asio::awaitable<bool> find_headset(std::string device_id, bool left_ring, bool right_ring) {
  return setting(std::move(device_id), find_headset_request(left_ring, right_ring));
}

asio::awaitable<bool> set_volume_up_long_press(std::string device_id, std::int32_t action) {
  return setting(std::move(device_id), volume_up_long_press_request(action));
}

asio::awaitable<bool> set_volume_down_long_press(std::string device_id, std::int32_t action) {
  return setting(std::move(device_id), volume_down_long_press_request(action));
}

// Uses query with active_host_result rather than setting, so the caller can see err_code and the
// connected devices. Both strings are copied into the request before the function returns.
asio::awaitable<std::optional<ActiveHostResult>> announce_identity(std::string device_id, std::int32_t role,
                                                                   std::optional<std::string> app_id,
                                                                   std::optional<std::string> app_version) {
  return query(std::move(device_id), announce_identity_request(role, app_id, app_version), active_host_result);
}

// The enum values are the numbers that go into the request, so StartTakeover is sent as 2.
// Renumbering HostAction would change what the device receives.
asio::awaitable<std::optional<ActiveHostResult>> host_control(std::string device_id, HostAction action) {
  return query(std::move(device_id), host_control_request(static_cast<std::int32_t>(action)), active_host_result);
}

// This and the three wrappers below differ only in the action they pass to host_control, and they
// read the answer alike.
asio::awaitable<std::optional<ActiveHostResult>> request_owner(std::string device_id) {
  return host_control(std::move(device_id), HostAction::RequestOwner);
}
asio::awaitable<std::optional<ActiveHostResult>> start_takeover(std::string device_id) {
  return host_control(std::move(device_id), HostAction::StartTakeover);
}
asio::awaitable<std::optional<ActiveHostResult>> stop_takeover(std::string device_id) {
  return host_control(std::move(device_id), HostAction::StopTakeover);
}
// Sends one heartbeat per call; nothing here repeats it, so the caller has to keep the rhythm.
asio::awaitable<std::optional<ActiveHostResult>> takeover_heartbeat(std::string device_id) {
  return host_control(std::move(device_id), HostAction::TakeoverHeartbeat);
}

// Goes through setting, unlike the other host-arbitration commands, so an err_code in the answer
// does not reach the caller.
asio::awaitable<bool> active_host_event_ack(std::string device_id, std::uint32_t event_id) {
  return setting(std::move(device_id), active_host_event_ack_request(event_id));
}

}  // namespace orvik::model
