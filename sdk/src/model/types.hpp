// Records exchanged with Python: the key configuration Python builds for device commands, and
// the sensor records the message handler builds from headset packets for the callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvik::model {

// Touch-key configuration: copied unmapped into the key-setting request.
struct KeyConfigRecord {
  std::uint32_t single_tap = 0;
  std::uint32_t double_tap = 0;
  std::uint32_t triple_tap = 0;
  std::uint32_t slide_mode = 0;
};

// "KeyConfig(single_tap=0, double_tap=0, triple_tap=0, slide_mode=0)"
std::string key_config_repr(const KeyConfigRecord& k);

// ---- sensor records --------------------------------------------------------------------------

inline constexpr std::size_t EEG_CHANNELS = 7;
// Channel 6 carries the difference of the two reference electrodes.
inline constexpr std::size_t EEG_REFERENCE_CHANNEL = 6;

// Contact-quality codes, numbered as the protocol's contact states.
inline constexpr std::uint8_t CONTACT_UNKNOWN = 0;
inline constexpr std::uint8_t CONTACT_GOOD = 1;
inline constexpr std::uint8_t CONTACT_POOR = 2;
inline constexpr std::uint8_t CONTACT_OFF = 3;

// The state of one EEG electrode. A missing electrode status reads as 0.0, Unknown, lead-off.
struct ChannelStatus {
  float impedance = 0.0f;
  std::uint8_t quality = CONTACT_UNKNOWN;
  bool leadoff = true;
};

struct EEGData {
  std::uint32_t seq_num = 0;
  std::uint32_t timestamp_ms = 0;
  std::uint32_t sample_rate_hz = 0;
  std::uint32_t filter = 0;
  std::vector<float> eeg_voltages;            // µV, index = sample * channels + channel
  std::vector<ChannelStatus> channel_status;  // empty or EEG_CHANNELS entries
};

struct IMUSample {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

struct IMUData {
  std::uint32_t seq_num = 0;
  std::uint32_t timestamp_ms = 0;
  std::uint32_t sample_rate = 0;
  std::vector<std::uint8_t> acc_data;   // 6 bytes per sample: x, y, z as i16 LE
  std::vector<std::uint8_t> gyro_data;
  float acc_scale = 0.0f;
  float gyro_scale = 0.0f;
};

struct PPGData {
  std::uint32_t seq_num = 0;
  std::uint32_t timestamp_ms = 0;
  std::uint32_t heart_rate = 0;
  std::uint32_t hr_confidence = 0;
  std::uint32_t hrv = 0;
  std::uint32_t hrv_confidence = 0;
  std::uint32_t spo2 = 0;
  std::uint32_t spo2_confidence = 0;
  std::uint32_t mode = 0;
  std::uint32_t report_rate = 0;
  std::vector<std::uint32_t> raw_data;  // green 1, green 2, infrared, red per sample
  bool skin_contact = false;
};

// How far the cross-hemisphere reference (channel 6) can be trusted: 0 usable, 1 poor
// contact (use a median-smoothed reference), 2 off (do not re-reference).
std::uint32_t reference_degradation_level(const EEGData& d);
// The six electrode channels re-referenced to the linked ears, 6 values per whole sample.
std::vector<float> to_linked_ear_avg(const EEGData& d);
// Interleaved 7-channel voltages of a whole 32-sample packet re-referenced by half of
// channel 6: 192 values; shorter input is returned unchanged.
inline constexpr std::size_t EEG_PACKET_VALUES = 224;
std::vector<float> rereference_packet(std::vector<float> voltages);

// Whole 6-byte groups as scaled samples; trailing bytes are ignored.
std::vector<IMUSample> imu_samples_from_bytes(std::span<const std::uint8_t> bytes, float scale);

bool has_valid_hr(const PPGData& p);
bool has_valid_hrv(const PPGData& p);
bool has_valid_spo2(const PPGData& p);
// raw_data split by position modulo 4.
struct RawChannels {
  std::vector<std::uint32_t> green1, green2, ir, red;
};
RawChannels raw_channels(const PPGData& p);

std::string eeg_data_repr(const EEGData& d);
std::string imu_data_repr(const IMUData& d);
std::string imu_sample_repr(const IMUSample& s);
std::string ppg_data_repr(const PPGData& p);

}  // namespace orvik::model
