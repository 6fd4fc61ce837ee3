/*
 * Derives values from the sensor records and formats records as text. EEG voltages are
 * re-referenced by subtracting half of the reference channel from the other six, either guided by
 * the contact state of that channel or, for a plain packet, without looking at it. Motion bytes
 * become scaled samples, and optical raw values are dealt out into four lanes. The functions share
 * no mutable state and leave the records they read unchanged.
 */
#include "model/types.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace orvik::model {

std::string key_config_repr(const KeyConfigRecord& k) {
  return fmt::format("KeyConfig(single_tap={}, double_tap={}, triple_tap={}, slide_mode={})", k.single_tap, k.double_tap,
                     k.triple_tap, k.slide_mode);
}

// Without a full set of channel statuses there is nothing to judge by, and the reference counts as
// usable. Lead-off outranks the quality code, so a default status, which is lead-off, gives 2; an
// unknown quality without lead-off gives 0.
std::uint32_t reference_degradation_level(const EEGData& d) {
  if (d.channel_status.size() < EEG_CHANNELS) return 0;
  const ChannelStatus& ref = d.channel_status[EEG_REFERENCE_CHANNEL];
  if (ref.leadoff) return 2;
  if (ref.quality == CONTACT_OFF) return 2;
  if (ref.quality == CONTACT_POOR) return 1;
  return 0;
}

namespace {
// The larger of min(a, b) and min(max(a, b), c): for 2, 9, 4 that is max(2, min(9, 4)) = 4.
float median3(float a, float b, float c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }
}  // namespace

std::vector<float> to_linked_ear_avg(const EEGData& d) {
  const std::vector<float>& v = d.eeg_voltages;
  const std::size_t n = v.size() / EEG_CHANNELS;
  const std::uint32_t level = reference_degradation_level(d);
  auto ref = [&](std::size_t i) { return v[EEG_CHANNELS * i + EEG_REFERENCE_CHANNEL]; };
  std::vector<float> out;
  out.reserve(n * (EEG_CHANNELS - 1));
  for (std::size_t i = 0; i < n; ++i) {
    // Stays 0 at level 2, so the six channels then pass through unchanged.
    float offset = 0.0f;
    if (level == 1) {
      // At either end the missing neighbour is replaced by the sample itself, and the median of x,
      // x, y is x, so the first and last samples are not smoothed. In between, single spikes drop
      // out: references 10, 80, 12 give an offset of 6 for the middle sample.
      const float prev = ref(i == 0 ? i : i - 1);
      const float next = ref(i + 1 == n ? i : i + 1);
      offset = 0.5f * median3(prev, ref(i), next);
    } else if (level == 0) {
      offset = 0.5f * ref(i);
    }
    for (std::size_t c = 0; c + 1 < EEG_CHANNELS; ++c) out.push_back(v[EEG_CHANNELS * i + c] - offset);
  }
  return out;
}

// Works on exactly the first 224 values, read as 32 samples of 7; values beyond them are not used.
std::vector<float> rereference_packet(std::vector<float> v) {
  if (v.size() < EEG_PACKET_VALUES) return v;
  constexpr std::size_t samples = EEG_PACKET_VALUES / EEG_CHANNELS;
  std::vector<float> out;
  out.reserve(samples * (EEG_CHANNELS - 1));
  for (std::size_t i = 0; i < samples; ++i) {
    const float half_ref = 0.5f * v[EEG_CHANNELS * i + EEG_REFERENCE_CHANNEL];
    for (std::size_t c = 0; c + 1 < EEG_CHANNELS; ++c) out.push_back(v[EEG_CHANNELS * i + c] - half_ref);
  }
  return out;
}

std::vector<IMUSample> imu_samples_from_bytes(std::span<const std::uint8_t> b, float scale) {
  const double s = static_cast<double>(scale);
  auto axis = [&](std::size_t at) {
    // The bytes are joined low byte first, and the cast to a signed 16-bit type restores the sign:
    // FE FF becomes 0xFFFE, which is -2, and a scale of 0.5 makes it -1.0.
    const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)));
    return s * static_cast<double>(raw);
  };
  std::vector<IMUSample> out;
  out.reserve(b.size() / 6);
  for (std::size_t at = 0; at + 6 <= b.size(); at += 6) out.push_back({axis(at), axis(at + 2), axis(at + 4)});
  return out;
}

// A value of 0 counts as no reading, and the confidence must exceed 50, so exactly 50 fails. The
// two checks below use the same rule.
bool has_valid_hr(const PPGData& p) { return p.heart_rate != 0 && p.hr_confidence > 50; }
bool has_valid_hrv(const PPGData& p) { return p.hrv != 0 && p.hrv_confidence > 50; }
bool has_valid_spo2(const PPGData& p) { return p.spo2 != 0 && p.spo2_confidence > 50; }

RawChannels raw_channels(const PPGData& p) {
  RawChannels out;
  std::vector<std::uint32_t>* lanes[4] = {&out.green1, &out.green2, &out.ir, &out.red};
  // The extra slot covers an incomplete last group: 6 values fill the lanes with 2, 2, 1 and 1,
  // and 6 / 4 + 1 = 2 is enough for each.
  for (auto* lane : lanes) lane->reserve(p.raw_data.size() / 4 + 1);
  for (std::size_t i = 0; i < p.raw_data.size(); ++i) lanes[i % 4]->push_back(p.raw_data[i]);
  return out;
}

std::string eeg_data_repr(const EEGData& d) {
  return fmt::format("EEGData(seq_num={}, timestamp_ms={}, sample_rate_hz={}, filter={}, num_voltages={})", d.seq_num,
                     d.timestamp_ms, d.sample_rate_hz, d.filter, d.eeg_voltages.size());
}

std::string imu_data_repr(const IMUData& d) {
  return fmt::format("IMUData(seq_num={}, timestamp_ms={}, sample_rate={}, acc_samples={}, gyro_samples={})", d.seq_num,
                     d.timestamp_ms, d.sample_rate, d.acc_data.size() / 6, d.gyro_data.size() / 6);
}

std::string imu_sample_repr(const IMUSample& s) {
  return fmt::format("IMUSample(x={:.2f}, y={:.2f}, z={:.2f})", s.x, s.y, s.z);
}

std::string ppg_data_repr(const PPGData& p) {
  return fmt::format("PPGData(seq={}, hr={} bpm ({}%), hrv={} ms ({}%), spo2={}% ({}%), contact={})", p.seq_num,
                     p.heart_rate, p.hr_confidence, p.hrv, p.hrv_confidence, p.spo2, p.spo2_confidence,
                     p.skin_contact);
}

}  // namespace orvik::model
