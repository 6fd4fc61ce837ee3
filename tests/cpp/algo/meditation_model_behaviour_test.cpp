// The embedded model behaves as designed: calmness follows relative alpha power and
// awareness relative beta power, with both backends and at any plausible EEG amplitude.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "algo/backend.hpp"
#include "tflite_fixtures.hpp"

namespace orvik::testing {
namespace {

// 1280 samples at 256 Hz of three channels, time-major, with a dominant and a weak rhythm.
std::vector<float> window(double strong_hz, double weak_hz, double amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  // The noise grows with the amplitude, so strong rhythm, weak rhythm and noise keep the ratio 1
  // to 0.15 to 0.05 at 5, 20 and 60.
  std::normal_distribution<double> noise(0.0, 0.05 * amplitude);
  std::vector<float> v(3840);
  for (int t = 0; t < 1280; ++t) {
    for (int c = 0; c < 3; ++c) {
      const double s = t / 256.0;
      // The phase moves with c, so the three channels are not copies of each other.
      const double x = amplitude * std::sin(2 * std::numbers::pi * strong_hz * s + c) +
                       0.15 * amplitude * std::sin(2 * std::numbers::pi * weak_hz * s + 2 * c) +
                       noise(rng);
      v[static_cast<std::size_t>(3 * t + c)] = static_cast<float>(x);
    }
  }
  return v;
}

struct Backend {
  const char* name;
  const char* library;
};

class DesignedBehaviour : public ::testing::TestWithParam<std::tuple<Backend, double>> {};

// The two windows swap the same pair of rhythms: 10 Hz dominant over 20 Hz first, then the
// reverse. A model that reacted to amplitude alone would score both about alike and miss the
// margin of 0.3.
TEST_P(DesignedBehaviour, AlphaRaisesCalmnessAndBetaRaisesAwareness) {
  const auto [backend, amplitude] = GetParam();
  auto p = algo::load_meditation_predictor(algo::PredictorSource{{}, backend.library});
  ASSERT_TRUE(p.ok()) << p.error();
  auto alpha = p.value()->predict(window(10.0, 20.0, amplitude, 1));
  auto beta = p.value()->predict(window(20.0, 10.0, amplitude, 2));
  ASSERT_TRUE(alpha.ok() && beta.ok());
  ASSERT_EQ(alpha.value().size(), 2u);
  for (float v : {alpha.value()[0], alpha.value()[1], beta.value()[0], beta.value()[1]}) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
  EXPECT_GT(alpha.value()[0], beta.value()[0] + 0.3f) << "calmness";
  EXPECT_GT(beta.value()[1], alpha.value()[1] + 0.3f) << "awareness";
}

// Two backends times three amplitudes give six runs. The second library path does not exist, and
// the predictor must still load and meet the same limits.
INSTANTIATE_TEST_SUITE_P(
    Backends, DesignedBehaviour,
    ::testing::Combine(::testing::Values(Backend{"tflitec", ORVIK_TFLITE_LIB},
                                         Backend{"fallback", "/nonexistent/libtensorflowlite_c.so"}),
                       ::testing::Values(5.0, 20.0, 60.0)),
    [](const auto& info) {
      // The amplitude is cut to a whole number because test names may not hold a dot. Two
      // amplitudes with the same whole part would clash.
      return std::string(std::get<0>(info.param).name) + "_" +
             std::to_string(static_cast<int>(std::get<1>(info.param))) + "uV";
    });

}  // namespace
}  // namespace orvik::testing
