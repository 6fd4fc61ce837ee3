// The device commands as a C++ API: one request builder and one command per device command,
// each command sending its request through send_and_wait and giving a typed result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "model/types.hpp"
#include "orvik.pb.h"

namespace orvik::model {

// ---- typed results ---------------------------------------------------------------------------
// A query gives nullopt when no answer came within the time-out or the answer lacks the
// query's member; a setting gives whether any answer came, whatever its err_code.

struct DeviceInfoResult {
  std::string serial_number;
};

struct RuntimeInfoResult {
  std::uint64_t boot_time = 0;
  std::uint64_t uptime_ms = 0;
};

struct SoftwareVersionResult {
  std::vector<std::uint8_t> version;  // raw bytes as received
};

struct HeadsetStatusResult {
  std::uint32_t battery = 0;
  std::uint32_t anc_mode = 0;
  std::uint32_t anc_level = 0;
  std::uint32_t eq_mode = 0;
  bool game_mode = false;
  bool hires_audio = false;
  std::uint32_t prompt_language = 0;
};

struct BatteryEventResult {
  std::uint32_t battery = 0;
};

struct ConnectedDevicesResult {
  bool phone_connected = false;
  bool car_connected = false;
  std::int32_t active_host = 0;
  std::int32_t active_host_mode = 0;
};

struct DeviceEventResult {
  std::uint32_t timestamp = 0;
  std::int32_t type = 0;
};

struct EegConfigResult {
  bool eeg_subscription = false;
  std::uint32_t filter = 0;
};

struct ImuConfigResult {
  bool acc_subscription = false;
  bool gyro_subscription = false;
  std::int32_t sample_rate = 0;
};

struct PpgConfigResult {
  std::uint32_t ppg_mode = 0;
  std::int32_t ppg_rate = 0;
};

// Each part only when the answer carries it.
struct SensorConfigResult {
  std::optional<EegConfigResult> eeg_config;
  std::optional<ImuConfigResult> imu_config;
  std::optional<PpgConfigResult> ppg_config;
};

// What a host-arbitration command reads of any answer.
struct ActiveHostResult {
  std::int32_t err_code = 0;
  std::int32_t active_host_failure_reason = 0;  // 0 when the answer has no active_host_control
  std::optional<ConnectedDevicesResult> connected_device;
};

// Actions of `active_host_control` sent by the four host-control commands.
enum class HostAction : std::int32_t { RequestOwner = 1, StartTakeover = 2, StopTakeover = 3, TakeoverHeartbeat = 4 };

// ---- request builders (msg_id is assigned by send_and_wait) ----------------------------------

::orvik::OrvikReq runtime_info_request();
::orvik::OrvikReq software_version_request();
::orvik::OrvikReq product_id_request();
::orvik::OrvikReq color_id_request();
::orvik::OrvikReq headset_status_request();
::orvik::OrvikReq battery_event_request();
::orvik::OrvikReq connected_devices_request();
::orvik::OrvikReq device_event_history_request();
::orvik::OrvikReq sensor_config_request();

// Values the protocol does not know are sent as the member's default (0), as the commands
// below document per parameter.
::orvik::OrvikReq eeg_config_request(bool enabled, std::optional<std::uint32_t> eeg_filter);
::orvik::OrvikReq imu_config_request(bool acc_enabled, bool gyro_enabled, std::optional<std::int32_t> sample_rate);
::orvik::OrvikReq ppg_config_request(std::uint32_t mode, std::optional<std::int32_t> report_rate);
::orvik::OrvikReq debug_enabled_request(bool enabled);
::orvik::OrvikReq factory_reset_request();

::orvik::OrvikReq anc_setting_request(std::int32_t mode, std::optional<std::int32_t> level);
::orvik::OrvikReq eq_setting_request(std::uint32_t mode);
::orvik::OrvikReq key_setting_request(const std::optional<KeyConfigRecord>& left_ear,
                                      const std::optional<KeyConfigRecord>& right_ear);
::orvik::OrvikReq wear_detection_request(std::int32_t mode);
::orvik::OrvikReq prompt_language_request(std::uint32_t language);
::orvik::OrvikReq game_mode_request(bool enabled);
::orvik::OrvikReq spatial_audio_request(bool enabled);
::orvik::OrvikReq hires_audio_request(bool enabled);
::orvik::OrvikReq dual_connect_request(bool enabled);
::orvik::OrvikReq find_headset_request(bool left_ring, bool right_ring);
::orvik::OrvikReq volume_up_long_press_request(std::int32_t action);
::orvik::OrvikReq volume_down_long_press_request(std::int32_t action);

::orvik::OrvikReq announce_identity_request(std::int32_t role, const std::optional<std::string>& app_id,
                                            const std::optional<std::string>& app_version);
::orvik::OrvikReq host_control_request(std::int32_t action);
::orvik::OrvikReq active_host_event_ack_request(std::uint32_t event_id);

// What a query or host-arbitration command makes of an answer (nullptr: no answer).
std::optional<RuntimeInfoResult> runtime_info_result(const ::orvik::OrvikResp* r);
std::optional<SoftwareVersionResult> software_version_result(const ::orvik::OrvikResp* r);
std::optional<std::uint32_t> product_id_result(const ::orvik::OrvikResp* r);
std::optional<std::vector<std::uint8_t>> color_id_result(const ::orvik::OrvikResp* r);
std::optional<HeadsetStatusResult> headset_status_result(const ::orvik::OrvikResp* r);
std::optional<BatteryEventResult> battery_event_result(const ::orvik::OrvikResp* r);
std::optional<ConnectedDevicesResult> connected_devices_result(const ::orvik::OrvikResp* r);
// A repeated member is never absent: any answer gives a list.
std::optional<std::vector<DeviceEventResult>> device_event_history_result(const ::orvik::OrvikResp* r);
std::optional<SensorConfigResult> sensor_config_result(const ::orvik::OrvikResp* r);
std::optional<ActiveHostResult> active_host_result(const ::orvik::OrvikResp* r);

// ---- the commands (time-out DEFAULT_TIMEOUT_MS) ------------------------------------------------

// Information and status queries.
asio::awaitable<std::optional<DeviceInfoResult>> get_device_info(std::string device_id);
asio::awaitable<std::optional<RuntimeInfoResult>> get_runtime_info(std::string device_id);
asio::awaitable<std::optional<SoftwareVersionResult>> get_software_version(std::string device_id);
asio::awaitable<std::optional<std::uint32_t>> get_product_id(std::string device_id);
asio::awaitable<std::optional<std::vector<std::uint8_t>>> get_color_id(std::string device_id);
asio::awaitable<std::optional<HeadsetStatusResult>> get_headset_status(std::string device_id);
asio::awaitable<std::optional<BatteryEventResult>> get_battery_event(std::string device_id);
asio::awaitable<std::optional<ConnectedDevicesResult>> get_connected_devices(std::string device_id);
asio::awaitable<std::optional<std::vector<DeviceEventResult>>> get_device_event_history(std::string device_id);
asio::awaitable<std::optional<SensorConfigResult>> get_sensor_config(std::string device_id);

// Sensor configuration and system commands. `eeg_filter`: its low byte when 1, 2 or 4, else
// none (0); `sample_rate`: 25 to 800 Hz as the protocol lists them, else 0; `report_rate`:
// 2 to 4, else 0. EEG is always asked for at 256 Hz.
asio::awaitable<bool> set_eeg_config(std::string device_id, bool enabled, std::optional<std::uint32_t> eeg_filter);
asio::awaitable<bool> set_imu_config(std::string device_id, bool acc_enabled, bool gyro_enabled,
                                     std::optional<std::int32_t> sample_rate);
asio::awaitable<bool> set_ppg_config(std::string device_id, std::uint32_t mode, std::optional<std::int32_t> report_rate);
asio::awaitable<bool> sync_time(std::string device_id);
asio::awaitable<bool> set_debug_enabled(std::string device_id, bool enabled);
asio::awaitable<bool> factory_reset(std::string device_id);

// Audio settings. ANC `mode` 1 or 2 and `level` 10 to 12, else 0; wear-detection `mode` 1 or
// 2, else 0; a volume long-press `action` 4 or 5, else 0. The key setting carries the left
// ear's configuration only, find_headset the left ring only; the dual-connect request carries
// no member (the protocol has none).
asio::awaitable<bool> set_anc_setting(std::string device_id, std::int32_t mode, std::optional<std::int32_t> level);
asio::awaitable<bool> set_eq_setting(std::string device_id, std::uint32_t mode);
asio::awaitable<bool> set_key_setting(std::string device_id, std::optional<KeyConfigRecord> left_ear,
                                      std::optional<KeyConfigRecord> right_ear);
asio::awaitable<bool> set_wear_detection(std::string device_id, std::int32_t mode);
asio::awaitable<bool> set_prompt_language(std::string device_id, std::uint32_t language);
asio::awaitable<bool> set_game_mode(std::string device_id, bool enabled);
asio::awaitable<bool> set_spatial_audio(std::string device_id, bool enabled);
asio::awaitable<bool> set_hires_audio(std::string device_id, bool enabled);
asio::awaitable<bool> set_dual_connect(std::string device_id, bool enabled);
asio::awaitable<bool> find_headset(std::string device_id, bool left_ring, bool right_ring);
asio::awaitable<bool> set_volume_up_long_press(std::string device_id, std::int32_t action);
asio::awaitable<bool> set_volume_down_long_press(std::string device_id, std::int32_t action);

// Host arbitration: the result of any answer, nullopt without one.
asio::awaitable<std::optional<ActiveHostResult>> announce_identity(std::string device_id, std::int32_t role,
                                                                   std::optional<std::string> app_id,
                                                                   std::optional<std::string> app_version);
asio::awaitable<std::optional<ActiveHostResult>> host_control(std::string device_id, HostAction action);
asio::awaitable<std::optional<ActiveHostResult>> request_owner(std::string device_id);
asio::awaitable<std::optional<ActiveHostResult>> start_takeover(std::string device_id);
asio::awaitable<std::optional<ActiveHostResult>> stop_takeover(std::string device_id);
asio::awaitable<std::optional<ActiveHostResult>> takeover_heartbeat(std::string device_id);
asio::awaitable<bool> active_host_event_ack(std::string device_id, std::uint32_t event_id);

}  // namespace orvik::model
