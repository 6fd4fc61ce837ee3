/*
 * Turns each response from a device into log lines, stored state and application callbacks.
 * handle_device_message is the entry: it logs a summary, then tests the fields one after another,
 * so a message carrying several of them causes several dispatches in a fixed order. Sensor data
 * comes last, and its EEG and IMU parts are handed on as rvalues, so code that reads them from the
 * message belongs before that step. The sensor handlers count the packet's sequence number in the
 * device's loss counter, convert the message to a plain record and dispatch it; EEG and
 * heart-rate-variability data also feed the algorithms on the way.
 */
#include "model/msg_handler.hpp"

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/generated_enum_reflection.h>

#include "algo/engine.hpp"
#include "algo/stress.hpp"
#include "log/log.hpp"
#include "model/device.hpp"
#include "model/packet_loss.hpp"
#include "proto/debug_text.hpp"
#include "proto/msg_builder.hpp"
#include "utils/callback_dispatcher.hpp"

namespace orvik::proto {

namespace {

constexpr auto kTarget = MSG_HANDLER_TARGET;
// OTA progress is summarised once per 10 KiB while downloading, not per segment.
constexpr std::uint32_t kOtaSummaryStride = 10240;

// Device-event kinds delivered to the application.
constexpr std::uint32_t kDeviceEventBattery = 5;
// Host-event kinds.
constexpr std::uint32_t kHostPairingCompleted = 1;
constexpr std::uint32_t kHostActivated = 2;
constexpr std::uint32_t kHostDeactivated = 3;
// Audio-event kinds.
constexpr std::uint32_t kAudioEqMode = 1;
constexpr std::uint32_t kAudioSpatial = 2;
constexpr std::uint32_t kAudioCodec = 3;

// An unknown number is logged under the name of the enum's first declared value, so that name in a
// log line does not prove the device sent it.
template <typename E>
std::string_view code_name_or_first(int number) {
  const auto* desc = google::protobuf::GetEnumDescriptor<E>();
  if (auto name = enum_code_name(desc, number)) return *name;
  return *enum_code_name(desc, desc->value(0)->number());
}

// Codes outside 0 to 12, or without a protocol name, become ERROR. The caller prints the number
// beside it, so 13 still shows as 13(ERROR).
std::string_view err_code_name(int code) {
  if (code >= 0 && code <= 12) {
    if (auto name = enum_protocol_name(google::protobuf::GetEnumDescriptor<::orvik::ErrCode>(), code)) return *name;
  }
  return "ERROR";
}

// Adds at most one detail, and the first match wins: a message with both a software version and
// device info shows only the version. The text starts with a comma because it follows the closing
// bracket of the field list.
std::string summary_suffix(const ::orvik::OrvikResp& r) {
  if (r.has_software_version()) {
    const std::string& v = r.software_version().version();
    return ", sw_version=" +
           dec_list(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
  }
  if (r.has_device_info()) return ", serial_number=" + r.device_info().serial_number();
  if (r.has_ota_resp()) {
    const auto& o = r.ota_resp();
    return fmt::format(", ota_state={}, offset={}, result={}", code_name_or_first<::orvik::OtaState>(o.state()),
                       o.offset(), code_name_or_first<::orvik::OtaResult>(o.result()));
  }
  return {};
}

void log_incoming(const std::string& id, const ::orvik::OrvikResp& r) {
  std::vector<std::string_view> labels;
  const bool has_eeg = r.has_sensor_data() && r.sensor_data().has_eeg_data();
  const bool has_imu = r.has_sensor_data() && r.sensor_data().has_imu_data();
  const bool has_ppg = r.has_sensor_data() && r.sensor_data().has_ppg_data();
  if (r.has_device_info()) labels.push_back("device_info");
  if (r.has_sensor_config()) labels.push_back("sensor_config");
  // EEG packets get their own Debug line here, because the summary below is skipped for sensor
  // data.
  if (has_eeg) {
    labels.push_back("eeg");
    if (log::enabled_for(log::Level::Debug, kTarget)) {
      const auto& e = r.sensor_data().eeg_data();
      log::debug(kTarget, "[{}] mcu_to_app: msgId={}, eeg_seq={}, ts={}ms, voltages={}", model::short_name_for_device(id),
                 r.msg_id(), e.seq_num(), e.timestamp_ms(), e.eeg_voltages_size());
    }
  }
  if (has_imu) labels.push_back("imu");
  if (has_ppg) labels.push_back("ppg");
  if (r.has_software_version()) labels.push_back("sw_version");
  if (r.has_product_id()) labels.push_back("product_id");
  if (r.has_runtime_info()) labels.push_back("runtime_info");
  if (r.has_headset_status()) labels.push_back("headset_status");
  if (r.has_device_event()) labels.push_back("device_event");
  if (r.has_ota_resp()) labels.push_back("ota_resp");

  // Sensor packets never reach the Info summary. Neither does a message whose fields have no label
  // above, such as one with only a battery or audio event.
  if (has_eeg || has_imu || has_ppg || labels.empty()) return;
  // While downloading, only offsets that are exact multiples of the stride are logged: 0 and 10240
  // pass, 4096 does not. Other OTA states are not held back here.
  if (r.has_ota_resp() && r.ota_resp().state() == ::orvik::OtaState_Downloading &&
      r.ota_resp().offset() % kOtaSummaryStride != 0)
    return;
  // Checked before the names and the field list are formatted, so a disabled level costs little.
  if (!log::enabled_for(log::Level::Info, kTarget)) return;
  const int code = static_cast<int>(r.err_code());
  log::info(kTarget, "[{}] mcu_to_app: msgId={}, errCode={}({}), fields=[{}]{}", model::short_name_for_device(id),
            r.msg_id(), code, err_code_name(code), fmt::join(labels, ", "), summary_suffix(r));
}

// Event types are compared and forwarded by their low byte only: 261 is treated as 5, and -1 as
// 255.
std::uint32_t low_byte(int value) { return static_cast<std::uint32_t>(value) & 0xFFu; }

// "<what> for <id>: <debug text>", built only when Debug records are wanted.
void debug_member(std::string_view what, const std::string& id, const google::protobuf::Message& m) {
  if (log::enabled_for(log::Level::Debug, kTarget)) log::debug(kTarget, "{} for {}: {}", what, id, debug_text(m));
}

// Power changes go out as device events with the type number itself as the kind, while a completed
// pairing goes out as a host event. Other types leave only the Debug line.
void handle_device_event(const std::string& id, const ::orvik::DeviceEvent& ev) {
  debug_member("Device event", id, ev);
  switch (low_byte(ev.type())) {
    case ::orvik::DeviceEventType_PowerOn:
    case ::orvik::DeviceEventType_PowerOff:
    case ::orvik::DeviceEventType_LowPowerOff:
    case ::orvik::DeviceEventType_TimeoutOff:
      utils::dispatch_device_event(id, low_byte(ev.type()), ev.timestamp(), 0);
      break;
    case ::orvik::DeviceEventType_PairingCompleted:
      utils::dispatch_host_event(id, kHostPairingCompleted, 0);
      break;
    default:
      break;
  }
}

void handle_audio_event(const std::string& id, const ::orvik::AudioEvent& ev) {
  debug_member("Audio event", id, ev);
  switch (low_byte(ev.type())) {
    case ::orvik::AudioEventType_EqModeChange:
      utils::dispatch_audio_event(id, kAudioEqMode, ev.eq_mode());
      break;
    case ::orvik::AudioEventType_CodecChange:
      utils::dispatch_audio_event(id, kAudioCodec, 0);
      // The value is a plain 0: the callback says that the codec changed, not to which one.
      break;
    case ::orvik::AudioEventType_SpatialAudioChange:
      utils::dispatch_audio_event(id, kAudioSpatial, ev.spatial_audio_enabled() ? 1 : 0);
      break;
    default:
      break;
  }
}

// Both kinds pass the event_id of the message on as the value; other types are only logged.
void handle_active_host_event(const std::string& id, const ::orvik::ActiveHostEvent& ev) {
  debug_member("Active host event", id, ev);
  switch (low_byte(ev.event_type())) {
    case ::orvik::ActiveHostEventType_ActiveHostActivated:
      utils::dispatch_host_event(id, kHostActivated, ev.event_id());
      break;
    case ::orvik::ActiveHostEventType_ActiveHostDeactivated:
      utils::dispatch_host_event(id, kHostDeactivated, ev.event_id());
      break;
    default:
      break;
  }
}

void handle_eeg(const std::string& id, ::orvik::EegData&& eeg) {
  // The counter lookup creates the device state when it is missing, so a packet handled after
  // remove_device registers the device again.
  model::record_packet_seq(*model::eeg_loss_counter(id), eeg.seq_num());
  model::EEGData record = eeg_record_from(std::move(eeg));
  const std::size_t channels = eeg_channel_count(record.eeg_voltages.size());
  // The engine is fed before the dispatch, because the dispatch moves the record away together
  // with its voltages.
  algo::engine_feed_eeg(id, algo::EegInput{record.eeg_voltages, record.sample_rate_hz}, channels);
  utils::dispatch_eeg_data(id, std::move(record));
}

void handle_imu(const std::string& id, ::orvik::ImuData&& imu) {
  // A packet with neither accelerometer nor gyroscope bytes is dropped before its sequence number
  // is recorded, so the loss counter never sees that number.
  if (imu.acc_data().empty() && imu.gyro_data().empty()) return;
  model::record_packet_seq(*model::imu_loss_counter(id), imu.seq_num());
  if (log::enabled_for(log::Level::Debug, kTarget)) {
    log::debug(kTarget, "IMU data for {}: seq={}, sample_rate={}, acc={}B, gyro={}B", model::short_name_for_device(id),
               imu.seq_num(), static_cast<int>(imu.sample_rate()), imu.acc_data().size(), imu.gyro_data().size());
  }
  utils::dispatch_imu_data(id, imu_record_from(std::move(imu)));
}

void handle_ppg(const std::string& id, const ::orvik::PpgData& ppg) {
  // Without a report there is nothing to convert; as with empty IMU packets, the sequence number
  // is not recorded either.
  if (!ppg.has_report()) return;
  model::record_packet_seq(*model::ppg_loss_counter(id), ppg.seq_num());
  if (ppg.report().has_hrv()) {
    const auto& hrv = ppg.report().hrv();
    // The stress computation gets all intervals of the packet, whereas the dispatched record keeps
    // just the first. The span points into the message and is valid only as long as the message
    // is.
    algo::update_stress(id, std::span<const std::uint32_t>(hrv.rr_intervals().data(), hrv.rr_intervals_size()),
                        hrv.confidence());
  }
  utils::dispatch_ppg_data(id, ppg_record_from(ppg));
}

}  // namespace

// Guesses the channel count from the number of voltages, trying 7 before 6: 42 divides by both and
// gives 7, 12 gives 6, and 10 gives 1. An empty packet gives 7, since 0 divides by everything.
std::size_t eeg_channel_count(std::size_t values) {
  if (values % 7 == 0) return 7;
  if (values % 6 == 0) return 6;
  return 1;
}

model::EEGData eeg_record_from(::orvik::EegData&& eeg) {
  model::EEGData d;
  d.seq_num = eeg.seq_num();
  d.timestamp_ms = eeg.timestamp_ms();
  d.sample_rate_hz = static_cast<std::uint32_t>(eeg.sample_rate_hz());
  d.filter = eeg.filter();
  d.eeg_voltages.assign(eeg.eeg_voltages().begin(), eeg.eeg_voltages().end());
  // Without an electrode status the list stays empty; with one it gets an entry for every channel.
  if (eeg.has_electrode_status()) {
    const auto& set = eeg.electrode_status();
    // Channel order of the voltages; ref1, bias and ref1_link carry no channel.
    const std::array<std::pair<bool, const ::orvik::EegElectrodeStatus*>, model::EEG_CHANNELS> electrodes = {{
        {set.has_m1(), &set.m1()},
        {set.has_t3(), &set.t3()},
        {set.has_a1(), &set.a1()},
        {set.has_m2(), &set.m2()},
        {set.has_t4(), &set.t4()},
        {set.has_a2(), &set.a2()},
        {set.has_ref2(), &set.ref2()},
    }};
    d.channel_status.reserve(model::EEG_CHANNELS);
    for (const auto& [present, el] : electrodes) {
      model::ChannelStatus cs;  // the missing-status value
      if (present) {
        const int q = static_cast<int>(el->aclq_state());
        cs.impedance = el->impedance();
        // The wire value may lie outside the known range; anything but 0 to 3 is stored as
        // CONTACT_UNKNOWN.
        cs.quality = (q >= 0 && q <= 3) ? static_cast<std::uint8_t>(q) : model::CONTACT_UNKNOWN;
        cs.leadoff = el->lead_off();
      }
      // Pushed for absent electrodes too, so that the index in the list remains the channel index.
      d.channel_status.push_back(cs);
    }
  }
  return d;
}

// Sample bytes are copied undecoded. The scales travel beside them and are not applied here, so
// the consumer has to do that.
model::IMUData imu_record_from(::orvik::ImuData&& imu) {
  model::IMUData d;
  d.seq_num = imu.seq_num();
  d.timestamp_ms = imu.timestamp_ms();
  d.sample_rate = static_cast<std::uint32_t>(imu.sample_rate());
  d.acc_data.assign(imu.acc_data().begin(), imu.acc_data().end());
  d.gyro_data.assign(imu.gyro_data().begin(), imu.gyro_data().end());
  d.acc_scale = imu.acc_scale();
  d.gyro_scale = imu.gyro_scale();
  return d;
}

model::PPGData ppg_record_from(const ::orvik::PpgData& ppg) {
  model::PPGData d;
  d.seq_num = ppg.seq_num();
  d.timestamp_ms = ppg.timestamp_ms();
  d.mode = ppg.mode();
  d.report_rate = static_cast<std::uint32_t>(ppg.report_rate());
  const auto& rep = ppg.report();
  // Each measurement is optional in the report; for an absent one the record keeps its initial
  // values.
  if (rep.has_hr()) {
    // The report carries ten times the rate that the record holds: 720 becomes 72.
    d.heart_rate = rep.hr().hr() / 10;
    d.hr_confidence = rep.hr().confidence();
  }
  if (rep.has_hrv()) {
    // Holds the first interval of the packet, or 0 when the list is empty, and not a computed
    // variability.
    d.hrv = rep.hrv().rr_intervals_size() > 0 ? rep.hrv().rr_intervals(0) : 0;
    d.hrv_confidence = rep.hrv().confidence();
  }
  if (rep.has_spo2()) {
    d.spo2 = rep.spo2().spo2();
    d.spo2_confidence = rep.spo2().confidence();
  }
  // Four values per raw sample in one flat list, ordered green1, green2, ir, red. Sample n starts
  // at index 4n, so the ir value of sample 2 is at index 10.
  d.raw_data.reserve(static_cast<std::size_t>(rep.raw_size()) * 4);
  for (const auto& raw : rep.raw()) {
    d.raw_data.push_back(static_cast<std::uint32_t>(raw.green1()));
    d.raw_data.push_back(static_cast<std::uint32_t>(raw.green2()));
    d.raw_data.push_back(static_cast<std::uint32_t>(raw.ir()));
    d.raw_data.push_back(static_cast<std::uint32_t>(raw.red()));
  }
  // Every contact state other than ContactOn counts as no contact.
  d.skin_contact = rep.contact() == ::orvik::PpgContact_ContactOn;
  return d;
}

// Owns the message, which is what lets the sensor parts be moved out at the end. Requests are
// ignored, since only responses carry device data.
void handle_device_message(std::string device_id, ProtoMessage msg) {
  if (msg.is_request()) return;
  ::orvik::OrvikResp& r = msg.response();
  const std::string& id = device_id;

  // Has to run before the handlers below, because it reads the EEG fields that are later given
  // away.
  log_incoming(id, r);
  if (r.has_device_info()) debug_member("Device info", id, r.device_info());
  if (r.has_device_event()) handle_device_event(id, r.device_event());
  if (r.has_battery_event()) {
    debug_member("Battery event", id, r.battery_event());
    utils::dispatch_device_event(id, kDeviceEventBattery, 0, r.battery_event().battery());
  }
  // Reported with the same kind as a battery event, so a message holding both fields dispatches
  // two battery updates, each with timestamp 0.
  if (r.has_headset_status()) {
    debug_member("Headset status", id, r.headset_status());
    utils::dispatch_device_event(id, kDeviceEventBattery, 0, r.headset_status().battery());
  }
  if (r.has_audio_event()) handle_audio_event(id, r.audio_event());
  if (r.has_active_host_event()) handle_active_host_event(id, r.active_host_event());
  if (r.has_ota_resp()) {
    debug_member("OTA response", id, r.ota_resp());
    // Unlike the loss counters, this never creates a device: a response arriving after removal is
    // discarded.
    model::store_ota_response(id, r.ota_resp());
  }
  if (r.has_sensor_data()) {
    auto& sensor = *r.mutable_sensor_data();
    if (sensor.has_eeg_data()) handle_eeg(id, std::move(*sensor.mutable_eeg_data()));
    if (sensor.has_imu_data()) handle_imu(id, std::move(*sensor.mutable_imu_data()));
    if (sensor.has_ppg_data()) handle_ppg(id, sensor.ppg_data());
  }
}

}  // namespace orvik::proto
