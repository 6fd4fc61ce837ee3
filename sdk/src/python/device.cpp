/*
 * Gives Python the headset's device commands and device-name functions, collected into function
 * tables that pair a signature text and a docstring with a C++ function. A query awaits its model
 * command, which yields an optional typed result; build_value then takes the interpreter lock and
 * turns that result into a dict or list, or passes on "no answer" as an empty optional.
 * Host-arbitration answers take another path: they become a plain C++ map that needs no
 * interpreter lock. Commands whose result needs no reshaping are bound straight to the model
 * function. The name functions are ordinary synchronous calls on the names the model keeps, except
 * is_orvik_device, which only examines the text it is given.
 */
#include "python/device.hpp"

#include <map>

#include "model/commands.hpp"
#include "model/device.hpp"
#include "python/types.hpp"

namespace orvik::python {

namespace {

// Builds a query's value from its typed result under the interpreter lock; a failed build
// (memory exhaustion) is reported as the Python error of the future. Bodies name the result
// of the command before passing it here: g++ 12 destroys a temporary inside a co_await
// expression twice.
template <typename T, typename Build>
PyResult<std::optional<Ref>> build_value(const std::optional<T>& result, Build&& build) {
  // A missing answer is a normal outcome, not an error: it travels as an empty optional and
  // surfaces as None. Returning before the lock is taken means an unanswered command never waits
  // for the interpreter here.
  if (!result) return std::optional<Ref>{};
  // Held until the function returns, so it covers the build, the fetch of a Python error and the
  // release of `value`, which is declared later and therefore destroyed first.
  Gil gil;
  // The lock can be refused. No Python object may be created then, so the build is skipped and the
  // query ends with an error rather than with None, which would read as "no answer".
  if (!gil) return runtime_error("interpreter is exiting");
  // The build signals failure with an empty Ref and leaves the Python error set; python_error()
  // has to pick it up while the lock is still held.
  Ref value = build(*result);
  if (!value) return python_error();
  return std::optional<Ref>(std::move(value));
}

using Query = asio::awaitable<PyResult<std::optional<Ref>>>;

// A named function rather than a lambda, but used in the same way: build_value calls it with the
// lock held. The fields keep the types of the typed result, whereas host_result_map writes keys of
// the same names as integers.
Ref connected_devices_dict(const model::ConnectedDevicesResult& c) {
  return DictBuilder()
      .put("phone_connected", c.phone_connected)
      .put("car_connected", c.car_connected)
      .put("active_host", c.active_host)
      .put("active_host_mode", c.active_host_mode)
      .take();
}

// ---- information and status queries -----------------------------------------------------------

Query get_device_info(std::string device_id) {
  // The id is a by-value parameter, so the coroutine frame owns it and nothing depends on the
  // caller's string once the task is suspended. The queries below follow the same pattern.
  const auto result = co_await model::get_device_info(std::move(device_id));
  co_return build_value(result, [](const model::DeviceInfoResult& i) {
    return DictBuilder().put("serial_number", i.serial_number).take();
  });
}

// Both counters go into the dict under their field names, without conversion of units or time base
// here.
Query get_runtime_info(std::string device_id) {
  const auto result = co_await model::get_runtime_info(std::move(device_id));
  co_return build_value(result, [](const model::RuntimeInfoResult& i) {
    return DictBuilder().put("boot_time", i.boot_time).put("uptime_ms", i.uptime_ms).take();
  });
}

Query get_software_version(std::string device_id) {
  const auto result = co_await model::get_software_version(std::move(device_id));
  // Wrapping the version in Bytes makes it arrive as Python bytes. No decoding happens, so a
  // version that is not valid UTF-8 cannot make the query fail.
  co_return build_value(result, [](const model::SoftwareVersionResult& v) { return DictBuilder().put("version", Bytes{v.version}).take(); });
}

// Does without build_value because it creates no Python object itself: the optional Bytes is
// converted when the result is delivered. An answer with an empty id stays an empty bytes object,
// distinct from the None of a missing answer.
asio::awaitable<std::optional<Bytes>> get_color_id(std::string device_id) {
  auto id = co_await model::get_color_id(std::move(device_id));
  if (!id) co_return std::nullopt;
  // `id` is left non-const, unlike the results of the other queries, so that its buffer can be
  // moved out here instead of copied.
  co_return Bytes{std::move(*id)};
}

// All values sit side by side in one dict and every key is present whenever there is an answer, in
// contrast to get_sensor_config, whose parts are optional.
Query get_headset_status(std::string device_id) {
  const auto result = co_await model::get_headset_status(std::move(device_id));
  co_return build_value(result, [](const model::HeadsetStatusResult& s) {
    return DictBuilder()
        .put("battery", s.battery)
        .put("anc_mode", s.anc_mode)
        .put("anc_level", s.anc_level)
        .put("eq_mode", s.eq_mode)
        .put("game_mode", s.game_mode)
        .put("hires_audio", s.hires_audio)
        .put("prompt_language", s.prompt_language)
        .take();
  });
}

Query get_battery_event(std::string device_id) {
  const auto result = co_await model::get_battery_event(std::move(device_id));
  co_return build_value(result, [](const model::BatteryEventResult& b) { return DictBuilder().put("battery", b.battery).take(); });
}

Query get_connected_devices(std::string device_id) {
  const auto result = co_await model::get_connected_devices(std::move(device_id));
  co_return build_value(result, connected_devices_dict);
}

// An answer without events gives an empty list; only a missing answer gives None. The loop keeps
// the order of the typed result.
Query get_device_event_history(std::string device_id) {
  const auto result = co_await model::get_device_event_history(std::move(device_id));
  co_return build_value(result, [](const std::vector<model::DeviceEventResult>& events) {
                          std::vector<Ref> items;
                          items.reserve(events.size());
                          for (const auto& ev : events) {
                            items.push_back(DictBuilder().put("timestamp", ev.timestamp).put("type", ev.type).take());
                            // Stops at the first dict that could not be built, so no empty entry
                            // reaches the list. The Python error stays set for build_value, and
                            // the dicts built so far are released with the vector while the lock
                            // is still held.
                            if (!items.back()) return Ref{};
                          }
                          // to_python hands over a new reference, which steal adopts without
                          // raising the count again.
                          return Ref::steal(to_python(std::move(items)));
                        });
}

// A part the headset left out has no key at all, rather than a key holding None, so callers must
// test for the key. With only the IMU part present the result is {"imu_config": {...}}; with none
// of the three it is {}, which still differs from None.
Query get_sensor_config(std::string device_id) {
  const auto result = co_await model::get_sensor_config(std::move(device_id));
  co_return build_value(result, [](const model::SensorConfigResult& sc) {
    DictBuilder outer;
    if (const auto& e = sc.eeg_config)
      outer.put("eeg_config", DictBuilder().put("eeg_subscription", e->eeg_subscription).put("filter", e->filter).take());
    if (const auto& i = sc.imu_config)
      outer.put("imu_config", DictBuilder()
                                  .put("acc_subscription", i->acc_subscription)
                                  .put("gyro_subscription", i->gyro_subscription)
                                  .put("sample_rate", i->sample_rate)
                                  .take());
    if (const auto& p = sc.ppg_config)
      outer.put("ppg_config", DictBuilder().put("ppg_mode", p->ppg_mode).put("ppg_rate", p->ppg_rate).take());
    return outer.take();
  });
}

// ---- device names ----------------------------------------------------------------------------------

std::optional<std::string> get_device_name(std::string device_id) { return model::stored_device_name(device_id); }

void set_device_name(std::string device_id, std::string name) { model::store_device_name(device_id, std::move(name)); }

std::string get_device_short_name(std::string device_id) { return model::short_name_for_device(device_id); }

// Uses the Python API without taking the interpreter lock, so it must be called with the lock
// held. A missing name is simply not a headset. After upper-casing, "ov-12" matches by prefix, "My
// ov1b" because OV1B may stand anywhere, and "ov" as the whole name; "Oven" matches none of the
// rules and gives False.
PyResult<bool> is_orvik_device(std::optional<std::string> name) {
  if (!name) return false;
  // Upper-cased by Python itself, so the rule sees exactly what str.upper() gives.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(name->data(), static_cast<Py_ssize_t>(name->size()), "strict"));
  // Strict decoding refuses bytes that are not valid UTF-8, so such a name raises a Python error
  // instead of returning False.
  if (!text) return python_error();
  Ref upper = call_method(text.get(), "upper");
  if (!upper) return python_error();
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(upper.get(), &n);
  if (p == nullptr) return python_error();
  // The view points into the buffer owned by `upper`, so that Ref has to outlive every use of `u`.
  const std::string_view u(p, static_cast<std::size_t>(n));
  if (u.find("OV1B") != std::string_view::npos) return true;
  // "OV" counts only as the whole name or when followed by a hyphen; a bare prefix test would also
  // accept ordinary words beginning with these letters.
  return u == "OV" || u.starts_with("OV-") || u.starts_with("KXOV");
}

// ---- host arbitration ----------------------------------------------------------------------------

// Becomes a dict with its keys in text order when it is delivered.
using HostResult = std::optional<std::map<std::string, std::int32_t>>;

// Flattens the answer into integers without touching Python, so no interpreter lock is needed. An
// answer without connected_device has three keys, one with it has seven; in text order these are
// active_host, active_host_failure_reason, active_host_mode, car_connected, err_code, error and
// phone_connected.
HostResult host_result_map(const std::optional<model::ActiveHostResult>& r) {
  if (!r) return std::nullopt;
  std::map<std::string, std::int32_t> m;
  m["err_code"] = r->err_code;
  // The same number under a second key: "error" holds the code, not a message, and the two must
  // stay equal.
  m["error"] = r->err_code;
  m["active_host_failure_reason"] = r->active_host_failure_reason;
  if (const auto& c = r->connected_device) {
    // The map holds only 32-bit integers, so the flags are written as 1 or 0 and reach Python as
    // int, not bool.
    m["phone_connected"] = c->phone_connected ? 1 : 0;
    m["car_connected"] = c->car_connected ? 1 : 0;
    m["active_host"] = c->active_host;
    m["active_host_mode"] = c->active_host_mode;
  }
  return m;
}

// Has its own body because host_command passes on nothing but the device id. An app_id or
// app_version left out arrives as an empty optional and is handed to the model in that form.
asio::awaitable<HostResult> announce_identity(std::string device_id, std::int32_t role, std::optional<std::string> app_id,
                                              std::optional<std::string> app_version) {
  const auto result = co_await model::announce_identity(std::move(device_id), role, std::move(app_id),
                                                              std::move(app_version));
  co_return host_result_map(result);
}

// The host-arbitration commands that take only the device id, with their answer as a dict.
template <asio::awaitable<std::optional<model::ActiveHostResult>> (*Command)(std::string)>
asio::awaitable<HostResult> host_command(std::string device_id) {
  // Command is a template argument, so each command yields a distinct function that can itself be
  // named as a template argument in the table below. It fits only model functions with exactly
  // this parameter and result type.
  const auto result = co_await Command(std::move(device_id));
  co_return host_result_map(result);
}

}  // namespace

// get_product_id is bound directly to the model, since its optional result needs no dict; the
// other entries go through the wrappers above.
FunctionTable device_info_functions() {
  return {
      awaitable<"get_device_info(device_id)", get_device_info>(
          "Query the headset's device information: {\"serial_number\": str}, or None without an answer."),
      awaitable<"get_runtime_info(device_id)", get_runtime_info>(
          "Query the runtime counters: {\"boot_time\": int, \"uptime_ms\": int}, or None."),
      awaitable<"get_software_version(device_id)", get_software_version>(
          "Query the software version: {\"version\": bytes} (raw bytes as received), or None."),
      awaitable<"get_product_id(device_id)", model::get_product_id>("Query the product id: int, or None."),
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

// Bound to the model functions without a wrapper, so a change to one of their parameter lists has
// to be matched in the signature text here.
FunctionTable sensor_system_functions() {
  return {
      awaitable<"set_eeg_config(device_id, enabled, eeg_filter)", model::set_eeg_config>(
          "Subscribe to EEG (always at 256 Hz) with a filter (EegFt value; None for no filter). Resolves to True "
          "when the headset answers."),
      awaitable<"set_imu_config(device_id, acc_enabled, gyro_enabled, sample_rate)", model::set_imu_config>(
          "Configure the IMU: accelerometer and gyroscope subscriptions and the sample rate (ImuSr value; None "
          "or another value sends 0). Resolves to True when the headset answers."),
      awaitable<"set_ppg_config(device_id, mode, report_rate)", model::set_ppg_config>(
          "Configure PPG: the mode bits and the report rate (2, 3 or 4; anything else sends 0). Resolves to True "
          "when the headset answers."),
      awaitable<"sync_time(device_id)", model::sync_time>(
          "Send the current wall-clock time in milliseconds. Resolves to True when the headset answers."),
      awaitable<"set_debug_enabled(device_id, enabled)", model::set_debug_enabled>(
          "Switch the headset's debug mode. Resolves to True when the headset answers."),
      awaitable<"factory_reset(device_id)", model::factory_reset>(
          "Reset the headset to factory settings. Resolves to True when the headset answers."),
  };
}

// Only is_orvik_device is marked for use in a forked child: it works on its argument with Python
// string calls alone, while the other three go to the model's stored names.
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
          "Whether an advertised name belongs to one of the SDK's headsets.").works_in_forked_child(),
  };
}

// Sig::param_count() sees how many names a text has, not which ones. Swapping left_ear and
// right_ear in a text would keep the count, so the order has to be compared with the model
// function by hand.
FunctionTable audio_setting_functions() {
  return {
      awaitable<"set_anc_setting(device_id, mode, level)", model::set_anc_setting>("Set ANC mode"),
      awaitable<"set_eq_setting(device_id, mode)", model::set_eq_setting>("Set EQ mode"),
      awaitable<"set_key_setting(device_id, left_ear, right_ear)", model::set_key_setting>("Set key settings (touch controls)"),
      awaitable<"set_wear_detection(device_id, mode)", model::set_wear_detection>("Set wear detection mode"),
      awaitable<"set_prompt_language(device_id, language)", model::set_prompt_language>("Set prompt language"),
      awaitable<"set_game_mode(device_id, enabled)", model::set_game_mode>("Set game mode"),
      awaitable<"set_spatial_audio(device_id, enabled)", model::set_spatial_audio>("Set spatial audio"),
      awaitable<"set_hires_audio(device_id, enabled)", model::set_hires_audio>("Set hi-res audio"),
      awaitable<"set_dual_connect(device_id, enabled)", model::set_dual_connect>("Set dual connect"),
      awaitable<"find_headset(device_id, left_ring, right_ring)", model::find_headset>("Find Headset (ring left/right)"),
      awaitable<"set_volume_up_long_press(device_id, action)", model::set_volume_up_long_press>("Set volume up long press action"),
      awaitable<"set_volume_down_long_press(device_id, action)", model::set_volume_down_long_press>(
          "Set volume down long press action"),
  };
}

// Only app_id and app_version have defaults and may be left out; role must be given.
// active_host_event_ack takes an event id besides the device id, so it bypasses host_command and
// returns the model's own result.
FunctionTable host_arbitration_functions() {
  return {
      awaitable<"announce_identity(device_id, role, app_id=None, app_version=None)", announce_identity>(
          "Announce APP identity (PHONE or CAR) to headset"),
      awaitable<"request_owner(device_id)", host_command<model::request_owner>>("Request runtime owner (base owner)"),
      awaitable<"start_takeover(device_id)", host_command<model::start_takeover>>(
          "Start takeover overlay session (PHONE user-action takeover)"),
      awaitable<"stop_takeover(device_id)", host_command<model::stop_takeover>>("Stop takeover and return to base owner"),
      awaitable<"takeover_heartbeat(device_id)", host_command<model::takeover_heartbeat>>("Takeover heartbeat (keep takeover session alive)"),
      awaitable<"active_host_event_ack(device_id, event_id)", model::active_host_event_ack>(
          "ACK an active host event (e.g. ACTIVE_HOST_DEACTIVATED)"),
  };
}

}  // namespace orvik::python
