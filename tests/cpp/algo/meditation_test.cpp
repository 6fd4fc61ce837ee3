/*
 * Checks the path from a raw seven-channel window to the three meditation scores, in two halves.
 * The scoring half puts a fake predictor with preset answers into the state, so clamping,
 * smoothing and combining can be checked with chosen numbers, and errors must leave the smoothing
 * untouched. The input half looks at what the model is fed: channel choice and order, and the
 * effect of each filter mode. The causal filter is measured by its gain on sines, while the
 * zero-phase filter is compared with SciPy run during the test.
 */
#include "algo/meditation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "fake_predictor.hpp"
#include "scipy_reference.hpp"

namespace {

using orvik::algo::MeditationFilterMode;
using orvik::algo::MeditationState;
using orvik::testing::FakePredictor;
using orvik::testing::FakePredictorLog;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The log is shared between the test and the predictor that the state owns, so a test can still
// set answers and read the recorded inputs after handing the predictor over. It is declared before
// the constructor body uses it to build the predictor.
struct Scorer {
  std::shared_ptr<FakePredictorLog> log = std::make_shared<FakePredictorLog>();
  MeditationState state;
  std::vector<float> window = std::vector<float>(orvik::algo::MEDITATION_WINDOW_LEN, 0.0f);
  Scorer() { state.predictor = std::make_unique<FakePredictor>(log); }
  // Replaces the preset answer and scores one window. The state lives on between calls, so the
  // result depends on the windows scored before; a test that needs a fresh history needs a new
  // Scorer.
  orvik::Result<orvik::algo::MeditationScores> eval(float calm, float aware) {
    log->answers = {std::vector<float>{calm, aware}};
    return orvik::algo::evaluate_meditation(state, window);
  }
};

// Outputs are on the model's 0 to 1 scale, the expected scores on 0 to 100.
struct ScoreCase {
  const char* name;
  std::vector<std::pair<float, float>> outputs;  // model outputs of successive windows
  float meditation, calmness, awareness;         // after the last one
};

class MeditationScoring : public ::testing::TestWithParam<ScoreCase> {};

// Only the scores of the last window are compared, so a case describes a whole history. For the
// three windows 0.3, 0.6 and 0.9 the calmness mean is 0.6, giving 60; awareness is 0, and
// meditation is 0.8 * 60 + 0.2 * 0 = 48. Dividing by ten slots instead of the three filled ones
// would give a calmness of 18.
TEST_P(MeditationScoring, SmoothsAndCombines) {
  const auto& c = GetParam();
  Scorer s;
  orvik::algo::MeditationScores last;
  for (auto [calm, aware] : c.outputs) {
    auto r = s.eval(calm, aware);
    ASSERT_TRUE(r.ok()) << r.error();
    last = r.value();
  }
  EXPECT_NEAR(last.calmness, c.calmness, 1e-4);
  EXPECT_NEAR(last.awareness, c.awareness, 1e-4);
  EXPECT_NEAR(last.meditation, c.meditation, 1e-4);
}

// Calmness rises by 0.1 per window while awareness falls by 0.1. ramp(11) drops its first pair
// (0.0, 1.0) from a history of ten, which leaves the means 0.55 and 0.45; with all eleven kept,
// both would be 0.5.
std::vector<std::pair<float, float>> ramp(int n) {
  std::vector<std::pair<float, float>> v;
  for (int i = 0; i < n; ++i) v.emplace_back(i / 10.0f, 1.0f - i / 10.0f);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeditationScoring,
    ::testing::Values(ScoreCase{"half", {{0.5f, 0.5f}}, 50.0f, 50.0f, 50.0f},
                      ScoreCase{"clamped", {{1.2f, -0.3f}}, 80.0f, 100.0f, 0.0f},
                      ScoreCase{"three_windows_ignore_fill", {{0.3f, 0.0f}, {0.6f, 0.0f}, {0.9f, 0.0f}}, 48.0f, 60.0f,
                                0.0f},
                      // 11 windows 0.0 .. 1.0: only the last ten (0.1 .. 1.0) count.
                      ScoreCase{"eleven_windows_keep_last_ten", ramp(11), 0.8f * 55.0f + 0.2f * 45.0f, 55.0f, 45.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// A NaN counts as an answer, not as an error, and takes a slot in the calmness history. It spreads
// to meditation, which is combined from both scores, but not to awareness, which has its own
// history.
TEST(MeditationScoring, NanOutputIsSmoothedForTenWindows) {
  Scorer s;
  auto first = s.eval(NaN, 0.5f);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(std::isnan(first->calmness));
  EXPECT_TRUE(std::isnan(first->meditation));
  EXPECT_FLOAT_EQ(first->awareness, 50.0f);
  for (int i = 0; i < 9; ++i) {
    auto r = s.eval(0.5f, 0.5f);
    ASSERT_TRUE(r.ok());
    // Windows 2 to 10 still have the NaN among their last ten values.
    EXPECT_TRUE(std::isnan(r->calmness)) << "window " << i + 2;
  }
  // The eleventh window pushes the NaN out. The mean has to be formed from the held values: a
  // running sum that had once taken in a NaN would stay NaN.
  auto r = s.eval(0.5f, 0.5f);
  ASSERT_TRUE(r.ok());
  EXPECT_FLOAT_EQ(r->calmness, 50.0f);
}

// The answer is a Result, so a case can make the predictor return an error as well as a vector of
// the wrong length.
struct ErrorCase {
  const char* name;
  std::size_t window_len;
  orvik::Result<std::vector<float>> answer;
  std::string error;
};

class MeditationErrors : public ::testing::TestWithParam<ErrorCase> {};

// A single good window follows the failure and must come out unsmoothed. Had the 0.5 of the short
// output entered the calmness history, the next score would be the mean of 0.5 and 0.9, which is
// 70 instead of 90.
TEST_P(MeditationErrors, AreReturnedAndLeaveSmoothersAlone) {
  const auto& c = GetParam();
  Scorer s;
  s.window.assign(c.window_len, 0.0f);
  s.log->answers = {c.answer};
  auto r = orvik::algo::evaluate_meditation(s.state, s.window);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), c.error);
  // The failed window left no trace: the next one is smoothed as the first.
  s.window.assign(orvik::algo::MEDITATION_WINDOW_LEN, 0.0f);
  auto next = s.eval(0.9f, 0.1f);
  ASSERT_TRUE(next.ok());
  EXPECT_FLOAT_EQ(next->calmness, 90.0f);
  EXPECT_FLOAT_EQ(next->awareness, 10.0f);
}

// The two length cases sit one value either side of 8960 and carry a valid answer, so the length
// alone can make them fail. The last three have the right length and fail at the predictor or its
// output.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeditationErrors,
    ::testing::Values(
        ErrorCase{"window_too_short", 8959, std::vector<float>{0.5f, 0.5f},
                  "Meditation model input length must be exactly 8960 (7 channels * 1280 samples), got 8959"},
        ErrorCase{"window_too_long", 8961, std::vector<float>{0.5f, 0.5f},
                  "Meditation model input length must be exactly 8960 (7 channels * 1280 samples), got 8961"},
        ErrorCase{"model_error", 8960, orvik::err("TfLiteInterpreterInvoke failed: 1"),
                  "TfLiteInterpreterInvoke failed: 1"},
        ErrorCase{"short_output", 8960, std::vector<float>{0.5f}, "meditation model output too short: 1"},
        ErrorCase{"empty_output", 8960, std::vector<float>{}, "meditation model output too short: 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Channel c, sample t holds c * 10000 + t, so every value names where it came from.
std::vector<float> labelled_window() {
  std::vector<float> w(orvik::algo::MEDITATION_WINDOW_LEN);
  for (std::size_t c = 0; c < 7; ++c)
    for (std::size_t t = 0; t < 1280; ++t) w[c * 1280 + t] = static_cast<float>(c * 10000 + t);
  // The largest label is 61279, which a float holds exactly, so the labels can be compared without
  // a tolerance.
  return w;
}

// The window is stored channel after channel, the model input sample after sample. Values 3, 4 and
// 5 of the input are therefore sample 1 of channels 6, 2 and 0: 60001, 20001 and 1.
TEST(MeditationInput, DisabledPassesChannelsSixTwoZeroTimeMajor) {
  const auto in = orvik::algo::build_meditation_input(MeditationFilterMode::Disabled, labelled_window());
  ASSERT_EQ(in.size(), 3840u);
  for (std::size_t t = 0; t < 1280; ++t) {
    ASSERT_EQ(in[3 * t + 0], 60000.0f + t);
    ASSERT_EQ(in[3 * t + 1], 20000.0f + t);
    ASSERT_EQ(in[3 * t + 2], 0.0f + t);
  }
}

TEST(MeditationInput, ZerosStayZerosInEveryMode) {
  const std::vector<float> zeros(orvik::algo::MEDITATION_WINDOW_LEN, 0.0f);
  for (auto mode : {MeditationFilterMode::Disabled, MeditationFilterMode::Marvane, MeditationFilterMode::SosFiltFilt}) {
    const auto in = orvik::algo::build_meditation_input(mode, zeros);
    ASSERT_EQ(in.size(), 3840u);
    for (float v : in) ASSERT_EQ(v, 0.0f) << orvik::algo::meditation_filter_mode_name(mode);
  }
}

// The mode is read at each evaluation, so changing it on a live state affects the next window. The
// final inequality gives the two equalities their meaning: they would also hold if both modes
// produced the same input.
TEST(MeditationInput, ModelSeesTheFilteredWindowOfTheStateMode) {
  Scorer s;
  s.window = labelled_window();
  s.state.filter_mode = MeditationFilterMode::Disabled;
  ASSERT_TRUE(orvik::algo::evaluate_meditation(s.state, s.window).ok());
  s.state.filter_mode = MeditationFilterMode::Marvane;
  ASSERT_TRUE(orvik::algo::evaluate_meditation(s.state, s.window).ok());
  ASSERT_EQ(s.log->inputs.size(), 2u);
  EXPECT_EQ(s.log->inputs[0], orvik::algo::build_meditation_input(MeditationFilterMode::Disabled, s.window));
  EXPECT_EQ(s.log->inputs[1], orvik::algo::build_meditation_input(MeditationFilterMode::Marvane, s.window));
  EXPECT_NE(s.log->inputs[0], s.log->inputs[1]);
}

// Steady-state gain of the causal filter for a sine of `hz` at 256 Hz (after 4 s of settling).
double marvane_gain(double hz) {
  std::vector<float> x(2048), y(2048);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / 256.0));
  orvik::algo::marvane_causal_filter(x, y);
  // The input sine has amplitude 1, so the largest output magnitude in the second half is the gain
  // itself.
  double peak = 0;
  for (std::size_t i = 1024; i < y.size(); ++i) peak = std::max(peak, std::abs(double(y[i])));
  return peak;
}

struct GainCase {
  double hz, min_gain, max_gain;
};
class MarvaneResponse : public ::testing::TestWithParam<GainCase> {};

TEST_P(MarvaneResponse, PassesTheBandAndRejectsMains) {
  const auto& c = GetParam();
  const double g = marvane_gain(c.hz);
  EXPECT_GE(g, c.min_gain) << c.hz << " Hz";
  EXPECT_LE(g, c.max_gain) << c.hz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Cases, MarvaneResponse,
                         ::testing::Values(GainCase{10.0, 0.85, 1.15}, GainCase{20.0, 0.85, 1.15},
                                           GainCase{50.0, 0.0, 0.05}, GainCase{0.0, 0.0, 1e-3},
                                           GainCase{127.0, 0.0, 0.1}));

// The window mixes a slow sine, a 50 Hz sine, an offset per channel and a drift, so both the
// band-pass and the band-stop have something to remove. The script filters channels 6, 2 and 0 in
// that order and interleaves them, which is the layout the built input must have.
TEST(MeditationInput, ZeroPhaseModeMatchesScipy) {
  const auto window = [] {
    std::vector<float> w(orvik::algo::MEDITATION_WINDOW_LEN);
    for (std::size_t c = 0; c < 7; ++c)
      for (std::size_t t = 0; t < 1280; ++t)
        w[c * 1280 + t] = static_cast<float>(30 * std::sin(0.07 * t * (c + 1)) + 12 * std::sin(2 * std::numbers::pi * 50 * t / 256.0) +
                                             5.0 * c + 0.01 * t);
    return w;
  }();
  nlohmann::json w = window;
  const auto ref = orvik::testing::run_scipy(R"PY(
import json, sys
import numpy as np
from scipy import signal
w = np.array(json.loads(r''')PY" + w.dump() + R"PY('''), dtype=np.float32).reshape(7, 1280)
bp = signal.butter(4, [2, 45], btype="bandpass", output="sos", fs=256)
bs = signal.butter(4, [48, 52], btype="bandstop", output="sos", fs=256)
cols = [signal.sosfiltfilt(bs, signal.sosfiltfilt(bp, w[c].astype(np.float64))).astype(np.float32) for c in (6, 2, 0)]
out = np.stack(cols, axis=1).reshape(-1)
json.dump({"input": [float(v) for v in out], "bp": bp.tolist(), "bs": bs.tolist()}, open(sys.argv[1], "w"))
)PY");
  ASSERT_FALSE(ref.is_null());
  const auto got = orvik::algo::build_meditation_input(MeditationFilterMode::SosFiltFilt, window);
  const auto want = orvik::testing::as_doubles(ref["input"]);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << "value " << i;
  // The coefficients are compared far more tightly than the output, so a small design error cannot
  // hide within the output tolerance. Sections are matched by index, so their order counts too.
  const auto& bp = orvik::algo::MEDITATION_BANDPASS();
  const auto& bs = orvik::algo::MEDITATION_BANDSTOP();
  ASSERT_EQ(bp.size(), 4u);
  ASSERT_EQ(bs.size(), 4u);
  for (std::size_t s = 0; s < 4; ++s)
    for (std::size_t k = 0; k < 6; ++k) {
      EXPECT_NEAR(bp[s][k], ref["bp"][s][k].get<double>(), 1e-10);
      EXPECT_NEAR(bs[s][k], ref["bs"][s][k].get<double>(), 1e-10);
    }
}

// Value 3 lies just past the last mode and must give no mode. A state built without settings
// filters causally.
TEST(MeditationFilterMode, NamesAndValues) {
  EXPECT_EQ(orvik::algo::meditation_filter_mode_name(MeditationFilterMode::Disabled), "Disabled");
  EXPECT_EQ(orvik::algo::meditation_filter_mode_name(MeditationFilterMode::Marvane), "Marvane");
  EXPECT_EQ(orvik::algo::meditation_filter_mode_name(MeditationFilterMode::SosFiltFilt), "SosFiltFilt");
  EXPECT_EQ(orvik::algo::meditation_filter_mode_from(2), MeditationFilterMode::SosFiltFilt);
  EXPECT_FALSE(orvik::algo::meditation_filter_mode_from(3).has_value());
  EXPECT_EQ(MeditationState{}.filter_mode, MeditationFilterMode::Marvane);
}

}  // namespace
