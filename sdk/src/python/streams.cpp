/*
 * Describes the sensor records to Python and offers loss statistics for each stream. The define()
 * functions attach lambdas that read a field of a const record or hand the record to a model
 * function that computes the answer, so none of these members writes to a record.
 * add_data_record_classes puts record classes into a module, while loss_stats_functions returns a
 * table of free functions. Those functions keep no state here: a device id leads to a counter
 * owned by the model layer, which is then read or reset.
 */
#include "python/streams.hpp"

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "log/log.hpp"
#include "model/device.hpp"
#include "model/packet_loss.hpp"
#include "python/enums.hpp"

namespace orvik::python {

namespace {

using model::ChannelStatus;
using model::EEGData;
using model::IMUData;
using model::IMUSample;
using model::PPGData;

// The ContactQuality member for a stored code: the class attribute itself, so that
// `status.quality is ContactQuality.Good` holds.
Ref contact_quality_member(std::uint8_t code) {
  // The position in the array is the stored code, so the order of the names must not change. Code
  // 2 gives "Poor"; a code beyond the table, such as 9, falls back to index 0, "Unknown", instead
  // of reading past the end.
  static constexpr std::array<const char*, 4> kNames = {"Unknown", "Good", "Poor", "Off"};
  PyTypeObject* type = type_object<model::ContactQualityValue>();
  if (type == nullptr) return {};
  // PyObject_GetAttrString returns a new reference, so the Ref takes it over without adding
  // another. If the lookup fails, the pointer is null and a Python exception is already set.
  return Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), kNames[code <= 3 ? code : 0]));
}

// Lets the model split the samples, then moves the four vectors out of the local result to avoid a
// second copy. The tuple carries no names, so its order is the contract with Python: green1,
// green2, ir, red. All four have the same type, and the compiler would not notice a swap.
std::tuple<std::vector<std::uint32_t>, std::vector<std::uint32_t>, std::vector<std::uint32_t>,
           std::vector<std::uint32_t>>
get_raw_channels(const PPGData& p) {
  auto ch = model::raw_channels(p);
  return {std::move(ch.green1), std::move(ch.green2), std::move(ch.ir), std::move(ch.red)};
}

// Gives the raw-byte getters a Bytes result instead of a plain vector of integers; the record's
// own vector is left unchanged.
Bytes bytes_of(const std::vector<std::uint8_t>& v) { return Bytes{v}; }

}  // namespace

}  // namespace orvik::python

using orvik::python::Bytes;
using orvik::python::ClassDef;

// Plain fields are returned as stored, while reference_degradation_level and to_linked_ear_avg are
// worked out by the model whenever their lambda runs. In the interleaved voltages, sample 2 of
// channel 6 sits at 2 * 7 + 6 = 20, and 32 samples make 224 values. The linked-ear result has 6
// values per sample, so it must be indexed with a stride of 6, not 7.
void orvik::python::ClassTraits<orvik::model::EEGData>::define(ClassDef<orvik::model::EEGData>& c) {
  using T = orvik::model::EEGData;
  c.doc("One EEG packet: 32 samples of 7 channels, interleaved sample by sample; channel 6 is the difference of "
        "the two reference electrodes (REF1 - REF2).")
      .getter<"seq_num", [](const T& d) { return d.seq_num; }>("Packet sequence number (steps by 32).")
      .getter<"timestamp_ms", [](const T& d) { return d.timestamp_ms; }>("Device timestamp in milliseconds.")
      .getter<"sample_rate_hz", [](const T& d) { return d.sample_rate_hz; }>("Sample rate in Hz.")
      .getter<"filter", [](const T& d) { return d.filter; }>("Filter bit mask.")
      .getter<"eeg_voltages", [](const T& d) { return d.eeg_voltages; }>(
          "Voltages in microvolts, interleaved: index = sample * channels + channel.")
      .getter<"channel_status", [](const T& d) { return d.channel_status; }>(
          "Per-channel electrode state (ChannelStatus), empty or 7 entries in channel order.")
      .getter<"reference_degradation_level", [](const T& d) { return orvik::model::reference_degradation_level(d); }>(
          "State of the reference channel 6: 0 usable, 1 poor contact, 2 off or lead-off.")
      .method<"to_linked_ear_avg($self)", [](const T& d) { return orvik::model::to_linked_ear_avg(d); }>(
          "The six electrode channels re-referenced to the linked ears (6 values per sample): half of channel 6 "
          "is subtracted, median-smoothed when its contact is poor, and nothing when it is off.")
      .repr<[](const T& d) { return orvik::model::eeg_data_repr(d); }>();
}

// Only quality is converted: its numeric code goes through contact_quality_member, so Python sees
// an enum member, and a code outside the table reads as Unknown instead of raising an error.
void orvik::python::ClassTraits<orvik::model::ChannelStatus>::define(ClassDef<orvik::model::ChannelStatus>& c) {
  using T = orvik::model::ChannelStatus;
  c.doc("Electrode state of one EEG channel.")
      .getter<"impedance", [](const T& s) { return s.impedance; }>("Electrode impedance.")
      .getter<"quality", [](const T& s) { return orvik::python::contact_quality_member(s.quality); }>(
          "Contact quality (ContactQuality).")
      .getter<"leadoff", [](const T& s) { return s.leadoff; }>("Lead-off flag.");
}

// The acc_samples and gyro_samples getters of IMUData both produce this class. The unit of the
// axes depends on which of them made the sample, and the sample itself does not record it.
void orvik::python::ClassTraits<orvik::model::IMUSample>::define(ClassDef<orvik::model::IMUSample>& c) {
  using T = orvik::model::IMUSample;
  c.doc("One three-axis IMU sample.")
      .getter<"x", [](const T& s) { return s.x; }>("X axis.")
      .getter<"y", [](const T& s) { return s.y; }>("Y axis.")
      .getter<"z", [](const T& s) { return s.z; }>("Z axis.")
      .repr<[](const T& s) { return orvik::model::imu_sample_repr(s); }>();
}

// The samples are offered in two forms: the *_data getters hand out the raw bytes, and the
// *_samples getters decode the same bytes whenever their lambda runs. The bytes 10 00 (hex) for
// one axis are 16 raw, which a scale of 0.5 turns into 8. Each buffer must stay paired with its
// own scale, since a mix-up would still give plausible numbers.
void orvik::python::ClassTraits<orvik::model::IMUData>::define(ClassDef<orvik::model::IMUData>& c) {
  using T = orvik::model::IMUData;
  c.doc("One IMU packet with raw accelerometer and gyroscope samples.")
      .getter<"seq_num", [](const T& d) { return d.seq_num; }>("Packet sequence number.")
      .getter<"timestamp_ms", [](const T& d) { return d.timestamp_ms; }>("Device timestamp in milliseconds.")
      .getter<"sample_rate", [](const T& d) { return d.sample_rate; }>("IMU sample-rate value as received.")
      .getter<"acc_data", [](const T& d) { return orvik::python::bytes_of(d.acc_data); }>(
          "Raw accelerometer bytes: 6 per sample, x, y, z as little-endian signed 16-bit.")
      .getter<"gyro_data", [](const T& d) { return orvik::python::bytes_of(d.gyro_data); }>(
          "Raw gyroscope bytes: 6 per sample, x, y, z as little-endian signed 16-bit.")
      .getter<"acc_scale", [](const T& d) { return d.acc_scale; }>("Accelerometer scale factor.")
      .getter<"gyro_scale", [](const T& d) { return d.gyro_scale; }>("Gyroscope scale factor.")
      .getter<"acc_samples",
              [](const T& d) { return orvik::model::imu_samples_from_bytes(d.acc_data, d.acc_scale); }>(
          "Accelerometer samples (IMUSample) in mg (milli-g): the raw values times acc_scale.")
      .getter<"gyro_samples",
              [](const T& d) { return orvik::model::imu_samples_from_bytes(d.gyro_data, d.gyro_scale); }>(
          "Gyroscope samples (IMUSample) in dps (degrees per second): the raw values times gyro_scale.")
      .repr<[](const T& d) { return orvik::model::imu_data_repr(d); }>();
}

// raw_data is one flat list, and get_raw_channels is the view of it by channel. With four values
// per sample, index 5 is 1 * 4 + 1, the green 2 value of the second sample. The has_valid_*
// methods leave the decision to the model, so their texts must follow if the limit changes there.
void orvik::python::ClassTraits<orvik::model::PPGData>::define(ClassDef<orvik::model::PPGData>& c) {
  using T = orvik::model::PPGData;
  c.doc("One PPG report: heart rate, HRV and SpO2 with confidences, raw optical samples and skin contact.")
      .getter<"seq_num", [](const T& d) { return d.seq_num; }>("Packet sequence number.")
      .getter<"timestamp_ms", [](const T& d) { return d.timestamp_ms; }>("Device timestamp in milliseconds.")
      .getter<"heart_rate", [](const T& d) { return d.heart_rate; }>("Heart rate in beats per minute.")
      .getter<"hr_confidence", [](const T& d) { return d.hr_confidence; }>("Heart-rate confidence, 0 to 100.")
      .getter<"hrv", [](const T& d) { return d.hrv; }>("First RR interval of the report in milliseconds.")
      .getter<"hrv_confidence", [](const T& d) { return d.hrv_confidence; }>("HRV confidence, 0 to 100.")
      .getter<"spo2", [](const T& d) { return d.spo2; }>("SpO2 percentage.")
      .getter<"spo2_confidence", [](const T& d) { return d.spo2_confidence; }>("SpO2 confidence, 0 to 100.")
      .getter<"mode", [](const T& d) { return d.mode; }>("PPG mode bit mask.")
      .getter<"report_rate", [](const T& d) { return d.report_rate; }>("Report-rate value as received.")
      .getter<"raw_data", [](const T& d) { return d.raw_data; }>(
          "Optical samples, four values per sample: green 1, green 2, infrared, red.")
      .getter<"skin_contact", [](const T& d) { return d.skin_contact; }>("Skin contact.")
      .method<"has_valid_hr($self)", [](const T& d) { return orvik::model::has_valid_hr(d); }>(
          "Heart rate present with a confidence above 50.")
      .method<"has_valid_hrv($self)", [](const T& d) { return orvik::model::has_valid_hrv(d); }>(
          "HRV present with a confidence above 50.")
      .method<"has_valid_spo2($self)", [](const T& d) { return orvik::model::has_valid_spo2(d); }>(
          "SpO2 present with a confidence above 50.")
      .method<"get_raw_channels($self)", orvik::python::get_raw_channels>(
          "The raw optical samples split into (green1, green2, ir, red) lists.")
      .repr<[](const T& d) { return orvik::model::ppg_data_repr(d); }>();
}

namespace orvik::python {

// Stops at the first class that cannot be added and returns -1, the usual CPython sign of failure.
// Classes added before it are not removed again, so a caller should give up on the module rather
// than go on with part of it.
int add_data_record_classes(PyObject* module) {
  if (add_class<EEGData>(module) < 0) return -1;
  if (add_class<IMUData>(module) < 0) return -1;
  if (add_class<IMUSample>(module) < 0) return -1;
  if (add_class<PPGData>(module) < 0) return -1;
  return 0;
}

// ---- loss statistics -------------------------------------------------------------------------

namespace {

// Log target of the reset messages, which files them under the device model and not under the
// Python binding.
constexpr std::string_view kDeviceTarget = "orvik_sdk::model::device";

// Fills the dict from a single snapshot, so its three entries come from one read of the counter
// and not from three separate ones.
PyResult<Ref> loss_stats_dict(const model::PacketLossCounter& counter) {
  const model::LossStats s = model::packet_loss_snapshot(counter);
  // The snapshot holds the rate as a fraction and Python gets percent: 0.025 becomes 2.5.
  Ref dict = DictBuilder()
                 .put("total_received", s.total_received)
                 .put("total_lost", s.total_lost)
                 .put("loss_rate", s.loss_rate * 100.0)
                 .take();
  // An empty Ref means that Python failed to build the dict; its error is passed on in place of a
  // null object.
  if (!dict) return python_error();
  return dict;
}

// The three getters differ only in the counter they look up. The pointer returned by the lookup
// lives until the end of the full expression, which covers the whole building of the dict.
PyResult<Ref> get_eeg_loss_stats(std::string device_id) { return loss_stats_dict(*model::eeg_loss_counter(device_id)); }
PyResult<Ref> get_imu_loss_stats(std::string device_id) { return loss_stats_dict(*model::imu_loss_counter(device_id)); }
PyResult<Ref> get_ppg_loss_stats(std::string device_id) { return loss_stats_dict(*model::ppg_loss_counter(device_id)); }

// The counter is reset before logging is considered, so the log level has no influence on the
// reset. The IMU and PPG versions follow the same order.
void reset_eeg_loss_stats(std::string device_id) {
  model::reset_packet_loss(*model::eeg_loss_counter(device_id));
  // Arguments are evaluated before a call, so without this test the short device name would be
  // looked up even with Info messages turned off.
  if (log::enabled(log::Level::Info))
    log::info(kDeviceTarget, "[{}] EEG loss stats reset", model::short_name_for_device(device_id));
}
void reset_imu_loss_stats(std::string device_id) {
  model::reset_packet_loss(*model::imu_loss_counter(device_id));
  if (log::enabled(log::Level::Info))
    log::info(kDeviceTarget, "[{}] IMU loss stats reset", model::short_name_for_device(device_id));
}
void reset_ppg_loss_stats(std::string device_id) {
  model::reset_packet_loss(*model::ppg_loss_counter(device_id));
  if (log::enabled(log::Level::Info))
    log::info(kDeviceTarget, "[{}] PPG loss stats reset", model::short_name_for_device(device_id));
}

// Stream has to be a string literal: the compiler joins it with its neighbours into one constant
// text, and a variable would not compile.
#define ORVIK_GET_LOSS_DOC(Stream)                                                                     \
  "Get " Stream " loss statistics\n\n"                                                                 \
  "Returns a dict {\"total_received\": int, \"total_lost\": int, \"loss_rate\": float}, loss_rate in " \
  "percent (0.0 to 100.0).\n\n"                                                                        \
  "Args:\n"                                                                                            \
  "    device_id: Device identifier string"
#define ORVIK_RESET_LOSS_DOC(Stream) \
  "Reset " Stream " loss statistics\n\n" \
  "Args:\n"                              \
  "    device_id: Device identifier string"

}  // namespace

// Each entry binds a Python signature text to a C++ function at compile time. The parameter name
// in the signature also appears in the documentation macros, so a rename has to reach both.
FunctionTable loss_stats_functions() {
  return {
      function<"get_eeg_loss_stats(device_id)", get_eeg_loss_stats>(ORVIK_GET_LOSS_DOC("EEG")),
      function<"get_imu_loss_stats(device_id)", get_imu_loss_stats>(ORVIK_GET_LOSS_DOC("IMU")),
      function<"get_ppg_loss_stats(device_id)", get_ppg_loss_stats>(ORVIK_GET_LOSS_DOC("PPG")),
      function<"reset_eeg_loss_stats(device_id)", reset_eeg_loss_stats>(ORVIK_RESET_LOSS_DOC("EEG")),
      function<"reset_imu_loss_stats(device_id)", reset_imu_loss_stats>(ORVIK_RESET_LOSS_DOC("IMU")),
      function<"reset_ppg_loss_stats(device_id)", reset_ppg_loss_stats>(ORVIK_RESET_LOSS_DOC("PPG")),
  };
}

}  // namespace orvik::python
