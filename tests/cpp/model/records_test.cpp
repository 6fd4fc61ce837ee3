/*
 * Checks the helpers that turn raw EEG, IMU and PPG records into usable values and text. EEG
 * samples of seven interleaved channels become six channels with half of the reference, channel 6,
 * subtracted; the contact status of that channel decides how. IMU bytes become scaled three-axis
 * samples, and PPG words are split into four channels by position. Small builders make the EEG
 * input, so expected values can be worked out from channel and sample index.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/types.hpp"

namespace {

namespace model = orvik::model;

// n samples of 7 channels: channel c of sample i is 10 * c + i, channel 6 given per sample.
model::EEGData eeg(std::vector<float> ref, std::vector<model::ChannelStatus> status = {}) {
  // Interleaved by sample: each entry of ref adds seven floats, the reference last, so two entries
  // give 14 values.
  model::EEGData d;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    for (int c = 0; c < 6; ++c) d.eeg_voltages.push_back(static_cast<float>(10 * c + i));
    d.eeg_voltages.push_back(ref[i]);
  }
  d.channel_status = std::move(status);
  return d;
}

std::vector<model::ChannelStatus> with_reference(std::uint8_t quality, bool leadoff) {
  // Channels 0 to 5 stay good, so a change in the outcome can come only from the entry at index 6.
  std::vector<model::ChannelStatus> s(7, model::ChannelStatus{1000.0f, model::CONTACT_GOOD, false});
  s[6] = {1000.0f, quality, leadoff};
  return s;
}

struct LinkedEarCase {
  const char* name;
  std::vector<float> ref;
  std::vector<model::ChannelStatus> status;
  // 0 subtracts half of the reference as it is, 1 median-filters the reference first, 2 leaves the
  // channels unchanged.
  std::uint32_t level;
  std::vector<float> subtracted;  // per sample, from each of the six channels
};

class LinkedEar : public ::testing::TestWithParam<LinkedEarCase> {};

TEST_P(LinkedEar, SubtractsHalfOfTheReferenceByDegradation) {
  const auto& c = GetParam();
  const model::EEGData d = eeg(c.ref, c.status);
  EXPECT_EQ(model::reference_degradation_level(d), c.level);
  const auto out = model::to_linked_ear_avg(d);
  // Channel 6 is dropped from the output, so a sample shrinks from seven values to six.
  ASSERT_EQ(out.size(), 6 * c.ref.size());
  for (std::size_t i = 0; i < c.ref.size(); ++i)
    for (int ch = 0; ch < 6; ++ch)
      EXPECT_FLOAT_EQ(out[6 * i + ch], static_cast<float>(10 * ch + i) - c.subtracted[i]) << "sample " << i;
}

// With poor contact the reference passes a three-point median in which an end sample stands in for
// its missing neighbour. For {10, 40, 20, 2} the medians are 10, 20, 20 and 2, so 5, 10, 10 and 1
// are subtracted. A lone spike such as {0, 30, 0} vanishes. A list of six statuses has no entry
// for channel 6, so it counts as no status even though its entries say off.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkedEar,
    ::testing::Values(
        LinkedEarCase{"no_status_plain_half", {10, 20, 30}, {}, 0, {5, 10, 15}},
        LinkedEarCase{"good_reference_plain_half", {10, 20, 30}, with_reference(model::CONTACT_GOOD, false), 0,
                      {5, 10, 15}},
        LinkedEarCase{"unknown_reference_plain_half", {8}, with_reference(model::CONTACT_UNKNOWN, false), 0, {4}},
        LinkedEarCase{"leadoff_unchanged", {10, 20, 30}, with_reference(model::CONTACT_GOOD, true), 2, {0, 0, 0}},
        LinkedEarCase{"off_unchanged", {10, 20}, with_reference(model::CONTACT_OFF, false), 2, {0, 0}},
        LinkedEarCase{"poor_spike_is_median_filtered", {0, 30, 0}, with_reference(model::CONTACT_POOR, false), 1,
                      {0, 0, 0}},
        LinkedEarCase{"poor_edges_repeat_own_sample", {10, 40, 20, 2}, with_reference(model::CONTACT_POOR, false), 1,
                      {5, 10, 10, 1}},
        LinkedEarCase{"short_status_list_counts_as_none",
                      {10},
                      std::vector<model::ChannelStatus>(6, model::ChannelStatus{0, model::CONTACT_OFF, true}),
                      0,
                      {5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkedEar, RemainderValuesAreIgnored) {
  model::EEGData d = eeg({10, 20});
  // Two whole samples use 14 values; the fifteenth starts an incomplete sample and adds nothing to
  // the 2 * 6 = 12 outputs.
  d.eeg_voltages.push_back(99.0f);  // 15 values
  EXPECT_EQ(model::to_linked_ear_avg(d).size(), 12u);
}

TEST(Rereference, WholePacketsLoseHalfOfChannel6AndShortOnesStay) {
  std::vector<float> packet;
  // A whole packet is 32 samples of 7 channels, 224 values, and yields 32 * 6 = 192. The constant
  // reference of 10 takes 5 from every channel.
  for (int i = 0; i < 32; ++i)
    for (int c = 0; c < 7; ++c) packet.push_back(c == 6 ? 10.0f : static_cast<float>(i * 7 + c));
  packet.push_back(1234.0f);  // beyond the packet: ignored
  const auto out = model::rereference_packet(packet);
  ASSERT_EQ(out.size(), 192u);
  for (int i = 0; i < 32; ++i)
    for (int c = 0; c < 6; ++c) EXPECT_EQ(out[static_cast<std::size_t>(6 * i + c)], static_cast<float>(i * 7 + c) - 5.0f);

  // 192 values are fewer than the 224 of a whole packet, so they come back untouched, with no
  // partial conversion.
  std::vector<float> short_packet(192, 3.0f);
  EXPECT_EQ(model::rereference_packet(short_packet), short_packet);
}

TEST(ImuSamples, WholeSixByteGroupsScaledAsSigned16) {
  // Low byte first: 0x18, 0xfc is 0xfc18, which as a signed 16-bit number is -1000, and the scale
  // 0.5 makes it -500. The other two axes hold the extremes of the range, where a wrong sign would
  // show.
  const std::vector<std::uint8_t> bytes = {0x18, 0xfc, 0xff, 0x7f, 0x00, 0x80,  // -1000, 32767, -32768
                                           0x01, 0x00, 0x02, 0x00, 0x03, 0x00,  // 1, 2, 3
                                           0x55};                                // trailing byte
  const auto s = model::imu_samples_from_bytes(bytes, 0.5f);
  ASSERT_EQ(s.size(), 2u);
  // Exact comparison is fine here because halves of 16-bit integers have exact floating-point
  // forms.
  EXPECT_EQ(s[0].x, -500.0);
  EXPECT_EQ(s[0].y, 16383.5);
  EXPECT_EQ(s[0].z, -16384.0);
  EXPECT_EQ(s[1].z, 1.5);
  EXPECT_EQ(model::imu_sample_repr(s[0]), "IMUSample(x=-500.00, y=16383.50, z=-16384.00)");
  model::IMUData d;
  d.acc_data = bytes;
  d.seq_num = 1;
  // The text counts whole samples, not bytes: 13 bytes are 2 samples and the odd byte is left out.
  EXPECT_EQ(model::imu_data_repr(d), "IMUData(seq_num=1, timestamp_ms=0, sample_rate=0, acc_samples=2, gyro_samples=0)");
}

struct ValidityCase {
  std::uint32_t value, confidence;
  bool valid;
};
class PpgValidity : public ::testing::TestWithParam<ValidityCase> {};
TEST_P(PpgValidity, NeedsAValueAndConfidenceAbove50) {
  const auto& c = GetParam();
  model::PPGData p;
  // The three measurements share one rule, so the same pair goes into each and the three checks
  // must agree.
  p.heart_rate = p.hrv = p.spo2 = c.value;
  p.hr_confidence = p.hrv_confidence = p.spo2_confidence = c.confidence;
  EXPECT_EQ(model::has_valid_hr(p), c.valid);
  EXPECT_EQ(model::has_valid_hrv(p), c.valid);
  EXPECT_EQ(model::has_valid_spo2(p), c.valid);
}
// The confidence limit is strict: 50 fails and 51 passes. A value of 0 means no reading, whatever
// its confidence.
INSTANTIATE_TEST_SUITE_P(Cases, PpgValidity,
                         ::testing::Values(ValidityCase{70, 50, false}, ValidityCase{70, 51, true},
                                           ValidityCase{0, 99, false}, ValidityCase{1, 100, true}));

TEST(PpgRecord, RawChannelsByPositionAndRepr) {
  model::PPGData p;
  // Position modulo 4 picks the channel. Nine words are two full groups and one extra, which goes
  // to green1, so the channels may differ in length.
  p.raw_data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto ch = model::raw_channels(p);
  EXPECT_EQ(ch.green1, (std::vector<std::uint32_t>{1, 5, 9}));
  EXPECT_EQ(ch.green2, (std::vector<std::uint32_t>{2, 6}));
  EXPECT_EQ(ch.ir, (std::vector<std::uint32_t>{3, 7}));
  EXPECT_EQ(ch.red, (std::vector<std::uint32_t>{4, 8}));
  p = model::PPGData{.seq_num = 4, .heart_rate = 72, .hr_confidence = 90, .hrv = 45, .hrv_confidence = 85,
                     .spo2 = 97, .spo2_confidence = 88, .skin_contact = true};
  EXPECT_EQ(model::ppg_data_repr(p), "PPGData(seq=4, hr=72 bpm (90%), hrv=45 ms (85%), spo2=97% (88%), contact=true)");
}

TEST(EegRecord, Repr) {
  // Two samples of seven channels account for num_voltages=14 in the text.
  model::EEGData d = eeg({1, 2});
  d.seq_num = 5;
  d.timestamp_ms = 625;
  d.sample_rate_hz = 256;
  d.filter = 1;
  EXPECT_EQ(model::eeg_data_repr(d), "EEGData(seq_num=5, timestamp_ms=625, sample_rate_hz=256, filter=1, num_voltages=14)");
}

}  // namespace
