#include "python/device.hpp"

#include <map>

#include "model/device.hpp"
#include "python/types.hpp"

namespace orvik::python {

namespace {

using ::orvik::OrvikReq;
using ::orvik::OrvikResp;
using Reply = proto::Response;  // null: no answer

asio::awaitable<Reply> ask(std::string device_id, OrvikReq req) {
  co_return co_await model::send_and_wait(std::move(device_id), std::move(req), model::DEFAULT_TIMEOUT_MS);
}

// A setting resolves to whether any answer came, whatever its err_code.
asio::awaitable<bool> setting(std::string device_id, OrvikReq req) {
  Reply r = co_await ask(std::move(device_id), std::move(req));
  co_return r != nullptr;
}

// ---- building query results (with the interpreter lock held) ----------------------------------

// Builds a query's value from its response member under the interpreter lock; a failed
// build (memory exhaustion) is reported as the Python error of the future.
template <typename Build>
PyResult<std::optional<Ref>> build_value(Build&& build) {
  Gil gil;
  if (!gil) return runtime_error("interpreter is exiting");
  Ref value = build();
  if (!value) return python_error();
  return std::optional<Ref>(std::move(value));
}

using Query = asio::awaitable<PyResult<std::optional<Ref>>>;

Query query_dict(std::string device_id, OrvikReq req, bool (*has)(const OrvikResp&),
                 Ref (*build)(const OrvikResp&)) {
  Reply r = co_await ask(std::move(device_id), std::move(req));
  if (!r || !has(*r)) co_return std::optional<Ref>{};
  co_return build_value([&] { return build(*r); });
}

Ref eeg_config_dict(const ::orvik::EegConfig& e) {
  return DictBuilder().put("eeg_subscription", to_python<bool>(e.eeg_subscription())).put("filter", to_python<std::uint64_t>(e.filter())).take();
}
Ref imu_config_dict(const ::orvik::ImuConfig& i) {
  return DictBuilder()
      .put("acc_subscription", to_python<bool>(i.acc_subscription()))
      .put("gyro_subscription", to_python<bool>(i.gyro_subscription()))
      .put("sample_rate", to_python<std::int32_t>(i.sample_rate()))
      .take();
}
Ref ppg_config_dict(const ::orvik::PpgConfig& p) {
  return DictBuilder().put("ppg_mode", to_python<std::uint64_t>(p.ppg_mode())).put("ppg_rate", to_python<std::int32_t>(p.ppg_rate())).take();
}

// ---- 5.104: information and status queries ---------------------------------------------------

Query get_device_info(std::string device_id) {
  std::optional<std::string> serial = co_await model::request_device_info(std::move(device_id));
  if (!serial) co_return std::optional<Ref>{};
  co_return build_value([&] { return DictBuilder().put("serial_number", to_python(*serial)).take(); });
}

Query get_runtime_info(std::string device_id) {
  OrvikReq req;
  req.set_get_runtime_info(true);
  return query_dict(
      std::move(device_id), std::move(req), [](const OrvikResp& r) { return r.has_runtime_info(); },
      [](const OrvikResp& r) {
        return DictBuilder()
            .put("boot_time", to_python<std::uint64_t>(r.runtime_info().boot_time()))
            .put("uptime_ms", to_python<std::uint64_t>(r.runtime_info().uptime_ms()))
            .take();
      });
}

Query get_software_version(std::string device_id) {
  OrvikReq req;
  req.set_get_software_version(true);
  return query_dict(
      std::move(device_id), std::move(req), [](const OrvikResp& r) { return r.has_software_version(); },
      [](const OrvikResp& r) { return DictBuilder().put("version", to_python(Bytes{std::vector<std::uint8_t>(r.software_version().version().begin(), r.software_version().version().end())})).take(); });
}

asio::awaitable<std::optional<std::uint32_t>> get_product_id(std::string device_id) {
  OrvikReq req;
  req.set_get_product_id(true);
  Reply r = co_await ask(std::move(device_id), std::move(req));
  if (!r || !r->has_product_id()) co_return std::nullopt;
  co_return r->product_id().product_id();
}

asio::awaitable<std::optional<Bytes>> get_color_id(std::string device_id) {
  OrvikReq req;
  req.set_get_color_id(true);
  Reply r = co_await ask(std::move(device_id), std::move(req));
  if (!r || !r->has_color_id()) co_return std::nullopt;
  const std::string& raw = r->color_id().color_id();
  co_return Bytes{std::vector<std::uint8_t>(raw.begin(), raw.end())};
}

Query get_headset_status(std::string device_id) {
  OrvikReq req;
  req.set_get_headset_status(true);
  return query_dict(
      std::move(device_id), std::move(req), [](const OrvikResp& r) { return r.has_headset_status(); },
      [](const OrvikResp& r) {
        const auto& s = r.headset_status();
        return DictBuilder()
            .put("battery", to_python<std::uint64_t>(s.battery()))
            .put("anc_mode", to_python<std::uint64_t>(s.anc_mode()))
            .put("anc_level", to_python<std::uint64_t>(s.anc_level()))
            .put("eq_mode", to_python<std::uint64_t>(s.eq_mode()))
            .put("game_mode", to_python<bool>(s.game_mode()))
            .put("hires_audio", to_python<bool>(s.hires_audio()))
            .put("prompt_language", to_python<std::uint64_t>(s.prompt_language()))
            .take();
      });
}

Query get_battery_event(std::string device_id) {
  OrvikReq req;
  req.set_get_battery_event(true);
  return query_dict(
      std::move(device_id), std::move(req), [](const OrvikResp& r) { return r.has_battery_event(); },
      [](const OrvikResp& r) { return DictBuilder().put("battery", to_python<std::uint64_t>(r.battery_event().battery())).take(); });
}

Query get_connected_devices(std::string device_id) {
  OrvikReq req;
  req.set_get_connected_devices(true);
  return query_dict(
      std::move(device_id), std::move(req), [](const OrvikResp& r) { return r.has_connected_device(); },
      [](const OrvikResp& r) {
        const auto& c = r.connected_device();
        return DictBuilder()
            .put("phone_connected", to_python<bool>(c.phone_connected()))
            .put("car_connected", to_python<bool>(c.car_connected()))
            .put("active_host", to_python<std::int32_t>(c.active_host()))
            .put("active_host_mode", to_python<std::int32_t>(c.active_host_mode()))
            .take();
      });
}

Query get_device_event_history(std::string device_id) {
  OrvikReq req;
  req.set_get_device_event_history(true);
  // A repeated member is never absent: any answer gives a list.
  return query_dict(
      std::move(device_id), std::move(req), [](const OrvikResp&) { return true; },
      [](const OrvikResp& r) {
        Ref list = Ref::steal(PyList_New(0));
        for (const auto& ev : r.device_event_history()) {
          Ref item = DictBuilder().put("timestamp", to_python<std::uint64_t>(ev.timestamp())).put("type", to_python<std::int32_t>(ev.type())).take();
          if (!list || !item || PyList_Append(list.get(), item.get()) < 0) return Ref{};
        }
        return list;
      });
}

Query get_sensor_config(std::string device_id) {
  OrvikReq req;
  req.set_get_sensor_config(true);
  return query_dict(
      std::move(device_id), std::move(req), [](const OrvikResp& r) { return r.has_sensor_config(); },
      [](const OrvikResp& r) {
        const auto& sc = r.sensor_config();
        DictBuilder outer;
        if (sc.has_eeg_config()) outer.put("eeg_config", eeg_config_dict(sc.eeg_config()).release());
        if (sc.has_imu_config()) outer.put("imu_config", imu_config_dict(sc.imu_config()).release());
        if (sc.has_ppg_config()) outer.put("ppg_config", ppg_config_dict(sc.ppg_config()).release());
        return outer.take();
      });
}

// ---- 5.105: sensor configuration and system commands -----------------------------------------

std::uint32_t map_eeg_filter(std::optional<std::uint32_t> f) {
  if (!f) return 0;
  const std::uint32_t low = *f & 0xFF;
  return (low == 1 || low == 2 || low == 4) ? low : 0;
}

std::int32_t map_imu_rate(std::optional<std::int32_t> r) {
  if (!r) return 0;
  switch (*r) {
    case 25: case 50: case 100: case 200: case 400: case 800: return *r;
    default: return 0;
  }
}

std::int32_t map_ppg_rate(std::optional<std::int32_t> r) {
  if (!r) return 0;
  return (*r >= 2 && *r <= 4) ? *r : 0;
}

asio::awaitable<bool> set_eeg_config(std::string device_id, bool enabled, std::optional<std::uint32_t> eeg_filter) {
  OrvikReq req;
  auto* eeg = req.mutable_sensor_config()->mutable_eeg_config();
  eeg->set_eeg_subscription(enabled);
  eeg->set_sample_rate(::orvik::EegSampleRate_EegSampleRate256hz);
  eeg->set_filter(map_eeg_filter(eeg_filter));
  return setting(std::move(device_id), std::move(req));
}

asio::awaitable<bool> set_imu_config(std::string device_id, bool acc_enabled, bool gyro_enabled,
                                     std::optional<std::int32_t> sample_rate) {
  OrvikReq req;
  auto* imu = req.mutable_sensor_config()->mutable_imu_config();
  imu->set_sample_rate(static_cast<::orvik::ImuSampleRate>(map_imu_rate(sample_rate)));
  imu->set_acc_subscription(acc_enabled);
  imu->set_gyro_subscription(gyro_enabled);
  return setting(std::move(device_id), std::move(req));
}

asio::awaitable<bool> set_ppg_config(std::string device_id, std::uint32_t mode, std::optional<std::int32_t> report_rate) {
  OrvikReq req;
  auto* ppg = req.mutable_sensor_config()->mutable_ppg_config();
  ppg->set_ppg_mode(mode);
  ppg->set_ppg_rate(static_cast<::orvik::PpgReportRate>(map_ppg_rate(report_rate)));
  return setting(std::move(device_id), std::move(req));
}

asio::awaitable<bool> sync_time(std::string device_id) {
  Reply r = co_await model::request_time_sync(std::move(device_id));
  co_return r != nullptr;
}

asio::awaitable<bool> set_debug_enabled(std::string device_id, bool enabled) {
  OrvikReq req;
  req.set_debug_enabled(enabled);
  return setting(std::move(device_id), std::move(req));
}

asio::awaitable<bool> factory_reset(std::string device_id) {
  OrvikReq req;
  req.set_factory_reset(true);
  return setting(std::move(device_id), std::move(req));
}

// ---- 5.106: device names ---------------------------------------------------------------------

std::optional<std::string> get_device_name(std::string device_id) { return model::stored_device_name(device_id); }

void set_device_name(std::string device_id, std::string name) { model::store_device_name(device_id, std::move(name)); }

std::string get_device_short_name(std::string device_id) { return model::short_name_for_device(device_id); }

PyResult<bool> is_orvik_device(std::optional<std::string> name) {
  if (!name) return false;
  // Upper-cased by Python itself, so the rule sees exactly what str.upper() gives.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(name->data(), static_cast<Py_ssize_t>(name->size()), "strict"));
  if (!text) return python_error();
  Ref upper = call_method(text.get(), "upper");
  if (!upper) return python_error();
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(upper.get(), &n);
  if (p == nullptr) return python_error();
  const std::string_view u(p, static_cast<std::size_t>(n));
  if (u.find("OV1B") != std::string_view::npos) return true;
  return u == "OV" || u.starts_with("OV-") || u.starts_with("KXOV");
}

// ---- 5.107: audio settings -------------------------------------------------------------------

asio::awaitable<bool> set_anc_setting(std::string device_id, std::int32_t mode, std::optional<std::int32_t> level) {
  OrvikReq req;
  auto* anc = req.mutable_anc_setting();
  anc->set_mode(static_cast<::orvik::AncSettingMode>(mode == 1 || mode == 2 ? mode : 0));
  const std::int32_t lv = level && *level >= 10 && *level <= 12 ? *level : 0;
  anc->set_level(static_cast<::orvik::AncSettingLevel>(lv));
  return setting(std::move(device_id), std::move(req));
}

asio::awaitable<bool> set_eq_setting(std::string device_id, std::uint32_t mode) {
  OrvikReq req;
  req.mutable_eq_setting()->set_mode(mode);
  return setting(std::move(device_id), std::move(req));
}

asio::awaitable<bool> set_key_setting(std::string device_id, std::optional<model::KeyConfigRecord> left_ear,
                                      std::optional<model::KeyConfigRecord> right_ear) {
  OrvikReq req;
  auto* ks = req.mutable_key_setting();
  // The message carries one configuration for the headset: the left ear's.
  if (left_ear) {
    auto* cfg = ks->mutable_config();
    cfg->set_single_tap(static_cast<::orvik::SingleTapAction>(static_cast<std::int32_t>(left_ear->single_tap)));
    cfg->set_double_tap(static_cast<::orvik::DoubleTapAction>(static_cast<std::int32_t>(left_ear->double_tap)));
    cfg->set_triple_tap(static_cast<::orvik::TripleTapAction>(static_cast<std::int32_t>(left_ear->triple_tap)));
    cfg->set_slide_mode(static_cast<::orvik::SlideMode>(static_cast<std::int32_t>(left_ear->slide_mode)));
  }
  (void)right_ear;
  return setting(std::move(device_id), std::move(req));
}

asio::awaitable<bool> set_wear_detection(std::string device_id, std::int32_t mode) {
  OrvikReq req;
  req.mutable_wear_detection()->set_mode(static_cast<::orvik::WearDetectionSettingMode>(mode == 1 || mode == 2 ? mode : 0));
  return setting(std::move(device_id), std::move(req));
}

asio::awaitable<bool> set_prompt_language(std::string device_id, std::uint32_t language) {
  OrvikReq req;
  req.mutable_prompt_language()->set_language(language);
  return setting(std::move(device_id), std::move(req));
}

asio::awaitable<bool> set_game_mode(std::string device_id, bool enabled) {
  OrvikReq req;
  req.mutable_game_mode()->set_enabled(enabled);
  return setting(std::move(device_id), std::move(req));
}

asio::awaitable<bool> set_spatial_audio(std::string device_id, bool enabled) {
  OrvikReq req;
  req.mutable_spatial_audio()->set_enabled(enabled);
  return setting(std::move(device_id), std::move(req));
}

asio::awaitable<bool> set_hires_audio(std::string device_id, bool enabled) {
  OrvikReq req;
  req.mutable_hires_audio()->set_enabled(enabled);
  return setting(std::move(device_id), std::move(req));
}

asio::awaitable<bool> set_dual_connect(std::string device_id, bool enabled) {
  // The protocol has no dual-connect member: the request carries only its msg_id.
  (void)enabled;
  return setting(std::move(device_id), OrvikReq{});
}

asio::awaitable<bool> find_headset(std::string device_id, bool left_ring, bool right_ring) {
  OrvikReq req;
  req.mutable_find_headset()->set_ring(left_ring);  // one ring switch for the headset: the left one
  (void)right_ring;
  return setting(std::move(device_id), std::move(req));
}

std::int32_t map_volume_action(std::int32_t a) { return a == 4 || a == 5 ? a : 0; }

asio::awaitable<bool> set_volume_up_long_press(std::string device_id, std::int32_t action) {
  OrvikReq req;
  req.mutable_vol_up_long_press()->set_action(static_cast<::orvik::VolumeLongPressAction>(map_volume_action(action)));
  return setting(std::move(device_id), std::move(req));
}

asio::awaitable<bool> set_volume_down_long_press(std::string device_id, std::int32_t action) {
  OrvikReq req;
  req.mutable_vol_down_long_press()->set_action(static_cast<::orvik::VolumeLongPressAction>(map_volume_action(action)));
  return setting(std::move(device_id), std::move(req));
}

// ---- 5.108: host arbitration -----------------------------------------------------------------

using HostResult = std::optional<std::map<std::string, std::int32_t>>;

HostResult active_host_result_to_map(const Reply& r) {
  if (!r) return std::nullopt;
  std::map<std::string, std::int32_t> m;
  m["err_code"] = r->err_code();
  m["error"] = r->err_code();
  m["active_host_failure_reason"] = r->has_active_host_control() ? r->active_host_control().failure_reason() : 0;
  if (r->has_connected_device()) {
    const auto& c = r->connected_device();
    m["phone_connected"] = c.phone_connected() ? 1 : 0;
    m["car_connected"] = c.car_connected() ? 1 : 0;
    m["active_host"] = c.active_host();
    m["active_host_mode"] = c.active_host_mode();
  }
  return m;
}

asio::awaitable<HostResult> announce_identity(std::string device_id, std::int32_t role, std::optional<std::string> app_id,
                                              std::optional<std::string> app_version) {
  OrvikReq req;
  auto* a = req.mutable_announce_identity();
  a->set_role(static_cast<::orvik::HostRole>(role));
  a->set_app_id(app_id.value_or(""));
  a->set_app_version(app_version.value_or(""));
  Reply r = co_await ask(std::move(device_id), std::move(req));
  co_return active_host_result_to_map(r);
}

asio::awaitable<HostResult> host_control(std::string device_id, std::int32_t action) {
  OrvikReq req;
  req.mutable_active_host_control()->set_action(static_cast<::orvik::ActiveHostAction>(action));
  Reply r = co_await ask(std::move(device_id), std::move(req));
  co_return active_host_result_to_map(r);
}

asio::awaitable<HostResult> request_owner(std::string device_id) { return host_control(std::move(device_id), 1); }
asio::awaitable<HostResult> start_takeover(std::string device_id) { return host_control(std::move(device_id), 2); }
asio::awaitable<HostResult> stop_takeover(std::string device_id) { return host_control(std::move(device_id), 3); }
asio::awaitable<HostResult> takeover_heartbeat(std::string device_id) { return host_control(std::move(device_id), 4); }

asio::awaitable<bool> active_host_event_ack(std::string device_id, std::uint32_t event_id) {
  OrvikReq req;
  req.mutable_active_host_event_ack()->set_event_id(event_id);
  return setting(std::move(device_id), std::move(req));
}

}  // namespace

FunctionTable device_info_functions() {
  return {
      awaitable<"get_device_info(device_id)", get_device_info>(
          "Query the headset's device information: {\"serial_number\": str}, or None without an answer."),
      awaitable<"get_runtime_info(device_id)", get_runtime_info>(
          "Query the runtime counters: {\"boot_time\": int, \"uptime_ms\": int}, or None."),
      awaitable<"get_software_version(device_id)", get_software_version>(
          "Query the software version: {\"version\": bytes} (raw bytes as received), or None."),
      awaitable<"get_product_id(device_id)", get_product_id>("Query the product id: int, or None."),
      awaitable<"get_color_id(device_id)", get_color_id>("Query the colour id: bytes, or None."),
      awaitable<"get_headset_status(device_id)", get_headset_status>(
          "Query the headset status: battery, ANC mode and level, EQ mode, game mode, hi-res audio and prompt "
          "language as a dict, or None."),
      awaitable<"get_battery_event(device_id)", get_battery_event>("Query the battery level: {\"battery\": int}, or None."),
      awaitable<"get_connected_devices(device_id)", get_connected_devices>(
          "Query the connected hosts: phone_connected, car_connected, active_host and active_host_mode, or None."),
      awaitable<"get_device_event_history(device_id)", get_device_event_history>(
          "Query the device-event history: a list of {\"timestamp\": int, \"type\": int} in received order, or "
          "None without an answer."),
      awaitable<"get_sensor_config(device_id)", get_sensor_config>(
          "Query the sensor configuration: a dict with \"eeg_config\", \"imu_config\" and \"ppg_config\" for the "
          "parts present, or None."),
  };
}

FunctionTable sensor_system_functions() {
  return {
      awaitable<"set_eeg_config(device_id, enabled, eeg_filter)", set_eeg_config>(
          "Subscribe to EEG (always at 256 Hz) with a filter (EegFt value; None for no filter). Resolves to True "
          "when the headset answers."),
      awaitable<"set_imu_config(device_id, acc_enabled, gyro_enabled, sample_rate)", set_imu_config>(
          "Configure the IMU: accelerometer and gyroscope subscriptions and the sample rate (ImuSr value; None "
          "or another value sends 0). Resolves to True when the headset answers."),
      awaitable<"set_ppg_config(device_id, mode, report_rate)", set_ppg_config>(
          "Configure PPG: the mode bits and the report rate (2, 3 or 4; anything else sends 0). Resolves to True "
          "when the headset answers."),
      awaitable<"sync_time(device_id)", sync_time>(
          "Send the current wall-clock time in milliseconds. Resolves to True when the headset answers."),
      awaitable<"set_debug_enabled(device_id, enabled)", set_debug_enabled>(
          "Switch the headset's debug mode. Resolves to True when the headset answers."),
      awaitable<"factory_reset(device_id)", factory_reset>(
          "Reset the headset to factory settings. Resolves to True when the headset answers."),
  };
}

FunctionTable device_name_functions() {
  return {
      function<"get_device_name(device_id)", get_device_name>(
          "The name the SDK keeps for the device (advertised name or one set), or None."),
      function<"set_device_name(device_id, name)", set_device_name>(
          "Store a name for the device; an empty name is ignored."),
      function<"get_device_short_name(device_id)", get_device_short_name>(
          "The short form of the stored name (without an OV1B-, LE-OV1B- or OV- prefix, upper-cased), or the "
          "last five characters of the id upper-cased."),
      function<"is_orvik_device(name)", is_orvik_device>(
          "Whether an advertised name belongs to one of the SDK's headsets."),
  };
}

FunctionTable audio_setting_functions() {
  return {
      awaitable<"set_anc_setting(device_id, mode, level)", set_anc_setting>("Set ANC mode"),
      awaitable<"set_eq_setting(device_id, mode)", set_eq_setting>("Set EQ mode"),
      awaitable<"set_key_setting(device_id, left_ear, right_ear)", set_key_setting>("Set key settings (touch controls)"),
      awaitable<"set_wear_detection(device_id, mode)", set_wear_detection>("Set wear detection mode"),
      awaitable<"set_prompt_language(device_id, language)", set_prompt_language>("Set prompt language"),
      awaitable<"set_game_mode(device_id, enabled)", set_game_mode>("Set game mode"),
      awaitable<"set_spatial_audio(device_id, enabled)", set_spatial_audio>("Set spatial audio"),
      awaitable<"set_hires_audio(device_id, enabled)", set_hires_audio>("Set hi-res audio"),
      awaitable<"set_dual_connect(device_id, enabled)", set_dual_connect>("Set dual connect"),
      awaitable<"find_headset(device_id, left_ring, right_ring)", find_headset>("Find Headset (ring left/right)"),
      awaitable<"set_volume_up_long_press(device_id, action)", set_volume_up_long_press>("Set volume up long press action"),
      awaitable<"set_volume_down_long_press(device_id, action)", set_volume_down_long_press>(
          "Set volume down long press action"),
  };
}

FunctionTable host_arbitration_functions() {
  return {
      awaitable<"announce_identity(device_id, role, app_id=None, app_version=None)", announce_identity>(
          "Announce APP identity (PHONE or CAR) to headset"),
      awaitable<"request_owner(device_id)", request_owner>("Request runtime owner (base owner)"),
      awaitable<"start_takeover(device_id)", start_takeover>(
          "Start takeover overlay session (PHONE user-action takeover)"),
      awaitable<"stop_takeover(device_id)", stop_takeover>("Stop takeover and return to base owner"),
      awaitable<"takeover_heartbeat(device_id)", takeover_heartbeat>("Takeover heartbeat (keep takeover session alive)"),
      awaitable<"active_host_event_ack(device_id, event_id)", active_host_event_ack>(
          "ACK an active host event (e.g. ACTIVE_HOST_DEACTIVATED)"),
  };
}

}  // namespace orvik::python
