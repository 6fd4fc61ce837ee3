/*
 * Follows heartbeat intervals through the stress score. Intervals are offered to a state that
 * drops those out of range or too far from the recent mean and keeps the accepted ones in a ring
 * of 40. Once the ring is full, accepted intervals yield a raw score that falls exponentially with
 * the spread of the ring, and a separate step corrects that score by the meditation value. The
 * tests take these stages one by one, reading the write index to see whether an interval was
 * accepted.
 */
#include "algo/stress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using orvik::algo::StressState;

std::vector<std::uint32_t> repeat(std::uint32_t v, std::size_t n) { return std::vector<std::uint32_t>(n, v); }

// The fortieth interval moves the index from 39 back to 0, so a full ring and an empty one share
// the same index and only the filled flag tells them apart.
TEST(StressIntervals, FirstScoreComesWithTheFortiethAcceptedInterval) {
  StressState s;
  EXPECT_FALSE(orvik::algo::stress_add_intervals(s, repeat(800, 39)).has_value());
  EXPECT_EQ(s.write_index, 39u);
  EXPECT_FALSE(s.filled);
  // SDNN 0: 118 * e^0.9 - 18 is about 272, clamped to 100.
  auto d = orvik::algo::stress_add_intervals(s, repeat(800, 1));
  ASSERT_TRUE(d.has_value());
  EXPECT_FLOAT_EQ(*d, 100.0f);
  EXPECT_TRUE(s.filled);
  EXPECT_EQ(s.write_index, 0u);
}

// The held intervals must pass the checks themselves, in order, or the case does not start from
// the state it describes.
struct AcceptCase {
  const char* name;
  std::vector<std::uint32_t> held;  // accepted first
  std::uint32_t candidate;
  bool accepted;
};

class StressAcceptance : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(StressAcceptance, RangeAndOutlierLimits) {
  const auto& c = GetParam();
  StressState s;
  (void)orvik::algo::stress_add_intervals(s, c.held);
  // Holds only while fewer than 40 intervals are held, before the index wraps.
  ASSERT_EQ(s.write_index, c.held.size());
  const std::uint32_t one[1] = {c.candidate};
  (void)orvik::algo::stress_add_intervals(s, one);
  EXPECT_EQ(s.write_index, c.held.size() + (c.accepted ? 1 : 0));
  if (c.accepted) {
    EXPECT_EQ(s.rr_ring[c.held.size()], static_cast<float>(c.candidate));
  }
}

// The range limits 400 and 1500 are themselves accepted, and so are the outlier limits. The held
// values 700 to 900 have the mean 800, so a distance of 150 lets 650 and 950 in and keeps 649 and
// 951 out.
INSTANTIATE_TEST_SUITE_P(
    Cases, StressAcceptance,
    ::testing::Values(AcceptCase{"below_range", {}, 399, false}, AcceptCase{"range_low_edge", {}, 400, true},
                      AcceptCase{"range_high_edge", {}, 1500, true}, AcceptCase{"above_range", {}, 1501, false},
                      AcceptCase{"zero", {}, 0, false},
                      // Four held intervals: no outlier check yet.
                      AcceptCase{"four_held_no_history", {800, 800, 800, 800}, 1400, true},
                      AcceptCase{"outlier_high", {700, 750, 800, 850, 900}, 951, false},
                      AcceptCase{"limit_high", {700, 750, 800, 850, 900}, 950, true},
                      AcceptCase{"limit_low", {700, 750, 800, 850, 900}, 650, true},
                      AcceptCase{"outlier_low", {700, 750, 800, 850, 900}, 649, false},
                      // Only the last five count: their mean is 790, the mean of all nine 728.
                      AcceptCase{"recent_five_only", {600, 600, 700, 700, 750, 750, 800, 800, 850}, 940, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With the index back at 0, the five newest intervals sit at the end of the ring, in positions 35
// to 39. Looking back from the index has to wrap to reach them.
TEST(StressIntervals, OutlierCheckWrapsAroundTheRing) {
  StressState s;
  std::vector<std::uint32_t> rr = repeat(800, 38);
  rr.push_back(900);  // positions 38 and 39 are the newest after wrapping
  rr.push_back(900);
  (void)orvik::algo::stress_add_intervals(s, rr);
  ASSERT_TRUE(s.filled);
  ASSERT_EQ(s.write_index, 0u);
  // Mean of the last five (800, 800, 800, 900, 900) is 840: 991 is out, 990 in.
  const std::uint32_t out[1] = {991}, in[1] = {990};
  // A rejected interval yields no score even though the ring is full, and it leaves the index
  // where it was.
  EXPECT_FALSE(orvik::algo::stress_add_intervals(s, out).has_value());
  EXPECT_EQ(s.write_index, 0u);
  EXPECT_TRUE(orvik::algo::stress_add_intervals(s, in).has_value());
  EXPECT_EQ(s.write_index, 1u);
}

// Both states receive the same intervals, one in a single call and the other in two. The packet
// must return the score of its last interval.
TEST(StressIntervals, TwoAcceptedInOnePacketScoreTheSecond) {
  StressState s;
  (void)orvik::algo::stress_add_intervals(s, repeat(800, 40));
  const std::uint32_t two[2] = {850, 900};
  auto d = orvik::algo::stress_add_intervals(s, two);
  ASSERT_TRUE(d.has_value());
  StressState t;
  (void)orvik::algo::stress_add_intervals(t, repeat(800, 40));
  const std::uint32_t first[1] = {850}, second[1] = {900};
  auto d1 = orvik::algo::stress_add_intervals(t, first);
  auto d2 = orvik::algo::stress_add_intervals(t, second);
  EXPECT_FLOAT_EQ(*d, *d2);
  EXPECT_TRUE(d1.has_value());
}

// Ring of 800 +/- a: SDNN = a * sqrt(40 / 39).
struct RawCase {
  float half_swing;
};
class StressRaw : public ::testing::TestWithParam<RawCase> {};

TEST_P(StressRaw, FollowsTheExponentialOfSdnn) {
  std::array<float, 40> ring;
  const float a = GetParam().half_swing;
  // Twenty values lie a above 800 and twenty a below, so the squares sum to 40 * a * a, and
  // dividing by 39 gives the sample variance.
  for (std::size_t i = 0; i < 40; ++i) ring[i] = 800.0f + (i % 2 ? a : -a);
  const double sdnn = a * std::sqrt(40.0 / 39.0);
  // An SDNN of 20 gives exactly 118 - 18 = 100, and larger values lower the score. A swing of 25
  // has an SDNN of about 25.3 and scores about 75.
  const double want = std::clamp(118.0 * std::exp(0.045 * (20.0 - sdnn)) - 18.0, 0.0, 100.0);
  EXPECT_NEAR(orvik::algo::stress_raw_score(ring), want, 1e-3) << "SDNN " << sdnn;
}

// Swings 0 and 19 stay below an SDNN of 20 and are clamped to 100. At 60 and 61 the score is just
// above 0, and 100 is clamped to 0.
INSTANTIATE_TEST_SUITE_P(Cases, StressRaw,
                         ::testing::Values(RawCase{0.0f}, RawCase{19.0f}, RawCase{25.0f}, RawCase{40.0f},
                                           RawCase{60.0f}, RawCase{61.0f}, RawCase{100.0f}));

struct FinalCase {
  const char* name;
  float d;
  std::optional<float> m;
  float want;
};
class StressFinal : public ::testing::TestWithParam<FinalCase> {};

TEST_P(StressFinal, MeditationCorrection) {
  const auto& c = GetParam();
  EXPECT_NEAR(orvik::algo::stress_final_score(c.d, c.m), c.want, 1e-4);
}

// Below 50, meditation closes up to 60 percent of the gap to 100: for 40 and 25 that is 40 + 60 *
// 0.3 = 58. Above 50 it removes up to 60 percent of the score: for 40 and 75 that is 40 * 0.7 =
// 28. A missing, NaN or out-of-range meditation leaves the score as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, StressFinal,
    ::testing::Values(FinalCase{"low_meditation", 40, 25.0f, 58}, FinalCase{"high_meditation", 40, 75.0f, 28},
                      FinalCase{"neutral", 40, 50.0f, 40}, FinalCase{"none", 40, std::nullopt, 40},
                      FinalCase{"nan_meditation", 40, std::numeric_limits<float>::quiet_NaN(), 40},
                      FinalCase{"above_range", 40, 100.5f, 40}, FinalCase{"below_range", 40, -0.5f, 40},
                      FinalCase{"zero_meditation", 40, 0.0f, 76}, FinalCase{"full_meditation", 40, 100.0f, 16},
                      FinalCase{"max_stress_calm", 100, 100.0f, 40}, FinalCase{"no_stress_restless", 0, 0.0f, 60}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
