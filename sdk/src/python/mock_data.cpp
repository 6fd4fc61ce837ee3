// Mock sensor packets for tests and demonstrations: complete response frames from the
// headset, carrying one EEG, IMU or PPG packet, that travel the same road as real ones
// when fed in.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "orvik.pb.h"
#include "proto/orvik/msg_builder.hpp"
#include "python/streams.hpp"

namespace orvik::python {

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// Float to integer toward zero, saturating; NaN gives 0.
template <typename I>
I as_integer(float v) {
  // The NaN test must come first: NaN fails both comparisons below and would reach the cast, which
  // is undefined for it.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<float>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // For 32-bit types the maximum rounds up when converted to float (2147483647 becomes
  // 2147483648), so the comparison has to be >=. That value would otherwise reach the cast, where
  // it does not fit.
  if (v >= static_cast<float>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}
// Negative input gives 0, as zero is the type's minimum: -3.7 becomes 0 and 3.7 becomes 3.
std::uint32_t as_unsigned(float v) { return as_integer<std::uint32_t>(v); }

enum class Waveform { Sine, Square, Triangle, Sawtooth };

// Takes the phase in turns, not radians, and expects it in [0, 1); the result lies in -1 to 1. The
// triangle climbs from -1 at phase 0 to 1 at 0.5 and falls back, so 0.25 and 0.75 both give 0. The
// sawtooth climbs through the whole turn and jumps back to -1 at the next one.
float wave(Waveform w, float phase) {
  switch (w) {
    case Waveform::Sine:
      return std::sin(kTwoPi * phase);
    case Waveform::Square:
      return phase < 0.5f ? 1.0f : -1.0f;
    case Waveform::Triangle:
      return phase < 0.5f ? 4.0f * phase - 1.0f : 3.0f - 4.0f * phase;
    case Waveform::Sawtooth:
      return 2.0f * phase - 1.0f;
  }
  return 0.0f;
}

// Last step of each generator: serializes the finished message into a frame and turns a build
// failure into an error result carrying the builder's text.
PyResult<Bytes> frame_of(const ::orvik::OrvikResp& resp) {
  auto frame = proto::build_response_frame(resp);
  if (!frame.ok()) return runtime_error(frame.error());
  return Bytes{std::move(frame).value()};
}

// Fills one packet sample by sample: six wave values, then the slow seventh channel, so the flat
// list holds 32 * 7 = 224 values and channel j of sample i sits at index 7 * i + j. The rate only
// shapes the waves; the time stamp and the rate field below are set for 256 Hz whatever is passed.
PyResult<Bytes> eeg_frame(std::uint32_t seq, std::uint32_t rate, Waveform w) {
  ::orvik::OrvikResp resp;
  auto* eeg = resp.mutable_sensor_data()->mutable_eeg_data();
  const float r = static_cast<float>(rate);
  eeg->mutable_eeg_voltages()->Reserve(224);
  for (std::uint32_t i = 0; i < 32; ++i) {
    // The sample index runs on across packets, so consecutive sequence numbers give a continuous
    // wave: packet 2, sample 5 is index 69.
    const float n = static_cast<float>(seq * 32u + i);  // 32-bit, wrapping
    for (int j = 0; j < 6; ++j) {
      const float jf = static_cast<float>(j);
      // Channel j runs at 8 + 2j Hz and starts 0.3j radians ahead, divided by two pi to get turns.
      // fmod keeps the fraction of a turn, which wave() needs. At 256 Hz, channel 0 and index 80
      // give 80 * 8 / 256 = 2.5 turns, so phase 0.5.
      const float phase = std::fmod(jf * 0.3f / kTwoPi + n * (8.0f + 2.0f * jf) / r, 1.0f);
      eeg->add_eeg_voltages(150.0f * wave(w, phase));
    }
    eeg->add_eeg_voltages(10.0f * std::sin(kTwoPi * 0.5f * n / r));
  }
  // Paired by index with the slots below, so both lists must keep the same order.
  static constexpr std::array<float, 7> kBase = {5000, 8000, 12000, 18000, 6000, 25000, 3000};
  auto* set = eeg->mutable_electrode_status();
  ::orvik::EegElectrodeStatus* slots[7] = {set->mutable_m1(), set->mutable_t3(), set->mutable_a1(), set->mutable_m2(),
                                           set->mutable_t4(), set->mutable_a2(), set->mutable_ref2()};
  for (int k = 0; k < 7; ++k) {
    // Each impedance swings by up to 20 percent around its base, with k shifting the slots against
    // each other. The 3000 base moves between 2400 and 3600; only the 25000 base comes near the
    // lead-off limit, as 25000 * 1.2 = 30000.
    const float impedance =
        kBase[static_cast<std::size_t>(k)] * (1.0f + 0.2f * std::sin(static_cast<float>(seq) * 0.1f + static_cast<float>(k)));
    slots[k]->set_impedance(impedance);
    slots[k]->set_lead_off(impedance > 30000.0f);
    slots[k]->set_aclq_state(::orvik::EegContactState_EegContactUnknown);
  }
  eeg->set_seq_num(seq);
  // 32 samples at 256 Hz last 125 ms, so packet 8 is stamped 1000. The product wraps at 32 bits.
  eeg->set_timestamp_ms(seq * 125u);
  eeg->set_sample_rate_hz(::orvik::EegSampleRate_EegSampleRate256hz);
  eeg->set_filter(1);
  return frame_of(resp);
}

PyResult<Bytes> create_mock_eeg_data(std::uint32_t seq_num, std::uint32_t sample_rate_hz) {
  return eeg_frame(seq_num, sample_rate_hz, Waveform::Sine);
}

PyResult<Bytes> create_mock_eeg_data_with_waveform(std::uint32_t seq_num, std::uint32_t sample_rate_hz,
                                                   std::string waveform_type) {
  std::string lower = waveform_type;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes. Only the copy is lowered, so the error message below
  // shows the caller's own spelling.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  Waveform w;
  if (lower == "sine") {
    w = Waveform::Sine;
  } else if (lower == "square") {
    w = Waveform::Square;
  } else if (lower == "triangle") {
    w = Waveform::Triangle;
  } else if (lower == "sawtooth") {
    w = Waveform::Sawtooth;
  } else {
    return value_error(fmt::format("Invalid waveform type: '{}'. Must be one of: sine, square, triangle, sawtooth",
                                   waveform_type));
  }
  return eeg_frame(seq_num, sample_rate_hz, w);
}

// Writes the low byte first, whatever the host's byte order: 16384 (0x4000) becomes 00 40 and -2
// (0xFFFE) becomes FE FF.
void append_i16(std::string& out, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  out.push_back(static_cast<char>(u & 0xFF));
  out.push_back(static_cast<char>(u >> 8));
}

// Each sample adds three 16-bit values, six bytes, to both the accelerometer and the gyroscope
// buffer. The motion depends only on the rate: seq_num changes just the sequence number and the
// time stamp.
PyResult<Bytes> create_mock_imu_data(std::uint32_t seq_num, std::uint32_t sample_rate_hz) {
  ::orvik::OrvikResp resp;
  auto* imu = resp.mutable_sensor_data()->mutable_imu_data();
  // Integer division: 100 Hz gives 5 samples and 25 Hz gives 1. Below 20 Hz the count is 0, the
  // loop is skipped and both buffers stay empty.
  const std::uint32_t m = sample_rate_hz / 20;
  std::string acc, gyro;
  for (std::uint32_t k = 0; k < m; ++k) {
    // The m samples spread over one full turn, and each packet starts again at angle 0. With m =
    // 5, sample 1 is at 72 degrees, so the first two accelerometer values are 95 and 30.
    const float a = static_cast<float>(k) * 2.0f * std::numbers::pi_v<float> / static_cast<float>(m);
    const float s = std::sin(a), c = std::cos(a);
    append_i16(acc, as_integer<std::int16_t>(s * 100.0f));
    append_i16(acc, as_integer<std::int16_t>(c * 100.0f));
    // The offset is added after the conversion; the sum stays between 16334 and 16434, well inside
    // 16 bits.
    append_i16(acc, static_cast<std::int16_t>(as_integer<std::int16_t>(s * 50.0f) + 16384));
    append_i16(gyro, as_integer<std::int16_t>(s * 50.0f));
    append_i16(gyro, as_integer<std::int16_t>(c * 50.0f));
    append_i16(gyro, as_integer<std::int16_t>(s * 30.0f));
  }
  static constexpr std::array<std::uint32_t, 6> kRates = {25, 50, 100, 200, 400, 800};
  // Only a listed rate is cast to the enum. A rate of 60 is reported as 100 Hz, though the packet
  // still holds 60 / 20 = 3 samples.
  const bool listed = std::find(kRates.begin(), kRates.end(), sample_rate_hz) != kRates.end();
  imu->set_seq_num(seq_num);
  imu->set_timestamp_ms(seq_num * 10u);
  imu->set_sample_rate(listed ? static_cast<::orvik::ImuSampleRate>(sample_rate_hz)
                              : ::orvik::ImuSampleRate_ImuSampleRate100hz);
  imu->set_acc_data(std::move(acc));
  imu->set_gyro_data(std::move(gyro));
  imu->set_acc_scale(1.0f);
  imu->set_gyro_scale(1.0f);
  return frame_of(resp);
}

PyResult<Bytes> create_mock_ppg_data(std::uint32_t seq_num, std::uint32_t mode) {
  ::orvik::OrvikResp resp;
  auto* ppg = resp.mutable_sensor_data()->mutable_ppg_data();
  auto* rep = ppg->mutable_report();
  // Contact is off in every twentieth packet, starting with packet 0.
  rep->set_contact(seq_num % 20 == 0 ? ::orvik::PpgContact_ContactOff : ::orvik::PpgContact_ContactOn);
  for (std::uint32_t k = 0; k < 25; ++k) {
    // The raw sample index also runs on across packets: packet 2, sample 3 is index 53, so t =
    // 5.3.
    const float t = static_cast<float>(seq_num * 25u + k) * 0.1f;
    auto* raw = rep->add_raw();
    raw->set_green1(as_integer<std::int32_t>(std::sin(1.2f * t) * 10000.0f) + 50000);
    raw->set_green2(as_integer<std::int32_t>(std::sin(1.2f * t + 0.1f) * 9000.0f) + 48000);
    raw->set_ir(as_integer<std::int32_t>(std::sin(t) * 5000.0f) + 30000);
    raw->set_red(as_integer<std::int32_t>(std::sin(t + 0.2f) * 4000.0f) + 25000);
  }
  const float e = static_cast<float>(seq_num) * 0.1f;
  // Heart rate is carried in tenths of a beat per minute, so 720 means 72 bpm. as_unsigned turns
  // the negative half of each sine into 0, so these vitals rise from their base value but do not
  // drop below it. For seq_num 5, e is 0.5 and 8 * sin(0.5) is 3.8, cut to 3, giving 750.
  rep->mutable_hr()->set_hr(720 + 10 * as_unsigned(8.0f * std::sin(e)));
  rep->mutable_hr()->set_confidence(90 + as_unsigned(8.0f * std::sin(0.3f * e)));
  rep->mutable_hrv()->add_rr_intervals(45 + as_unsigned(15.0f * std::sin(0.7f * e)));
  rep->mutable_hrv()->set_confidence(85 + as_unsigned(12.0f * std::sin(0.5f * e)));
  rep->mutable_spo2()->set_spo2(97 + as_unsigned(2.0f * std::sin(0.3f * e)));
  rep->mutable_spo2()->set_confidence(88 + as_unsigned(10.0f * std::sin(0.4f * e)));
  ppg->set_seq_num(seq_num);
  ppg->set_timestamp_ms(seq_num * 40u);
  ppg->set_report_rate(::orvik::PpgReportRate_PpgReportRate25hz);
  ppg->set_mode(mode);
  return frame_of(resp);
}

// Sends the caller's vitals without range checks. A zero vital is still written, but with
// confidence 0, while a nonzero one gets a fixed high confidence.
PyResult<Bytes> create_mock_ppg_data_with_vitals(std::uint32_t seq_num, std::uint32_t heart_rate, std::uint32_t spo2,
                                                 std::uint32_t hrv, bool skin_contact) {
  ::orvik::OrvikResp resp;
  auto* ppg = resp.mutable_sensor_data()->mutable_ppg_data();
  auto* rep = ppg->mutable_report();
  rep->set_contact(skin_contact ? ::orvik::PpgContact_ContactOn : ::orvik::PpgContact_ContactOff);
  // Tenths of a bpm, as in the generated report: 72 becomes 720.
  rep->mutable_hr()->set_hr(heart_rate * 10u);
  rep->mutable_hr()->set_confidence(heart_rate != 0 ? 95 : 0);
  rep->mutable_hrv()->add_rr_intervals(hrv);
  rep->mutable_hrv()->set_confidence(hrv != 0 ? 90 : 0);
  rep->mutable_spo2()->set_spo2(spo2);
  rep->mutable_spo2()->set_confidence(spo2 != 0 ? 92 : 0);
  ppg->set_seq_num(seq_num);
  // One report per second, matching the 1 Hz report rate set below.
  ppg->set_timestamp_ms(seq_num * 1000u);
  ppg->set_report_rate(::orvik::PpgReportRate_PpgReportRate1hz);
  ppg->set_mode(14);
  return frame_of(resp);
}

}  // namespace

// The generators work from their arguments alone and keep no state between calls, so equal
// arguments give equal packets; each is marked as working in a forked child.
FunctionTable mock_data_functions() {
  return {
      function<"create_mock_eeg_data(seq_num, sample_rate_hz)", create_mock_eeg_data>(
          "Build a response frame carrying one mock EEG packet (32 samples x 7 channels, sine waves of 8 to 18 Hz\n"
          "at 150 uV on channels 0-5, a 0.5 Hz wave of 10 uV on channel 6).").works_in_forked_child(),
      function<"create_mock_eeg_data_with_waveform(seq_num, sample_rate_hz, waveform_type)",
               create_mock_eeg_data_with_waveform>(
          "Build a response frame carrying one mock EEG packet with the chosen waveform on channels 0-5:\n"
          "'sine', 'square', 'triangle' or 'sawtooth' (any case). Raises ValueError for other texts.").works_in_forked_child(),
      function<"create_mock_imu_data(seq_num, sample_rate_hz)", create_mock_imu_data>(
          "Build a response frame carrying one mock IMU packet: sample_rate_hz / 20 samples of a circular motion.").works_in_forked_child(),
      function<"create_mock_ppg_data(seq_num, mode)", create_mock_ppg_data>(
          "Build a response frame carrying one mock PPG report with generated vitals and 25 raw optical samples.").works_in_forked_child(),
      function<"create_mock_ppg_data_with_vitals(seq_num, heart_rate, spo2, hrv, skin_contact)",
               create_mock_ppg_data_with_vitals>(
          "Build a response frame carrying one PPG report with the given heart rate (bpm), SpO2 (%), HRV (ms)\n"
          "and skin contact, without raw samples.").works_in_forked_child(),
  };
}

}  // namespace orvik::python
