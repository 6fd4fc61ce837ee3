// Forest prediction, result smoothing, quality control and the emotion window run.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <rapidjson/document.h>

#include "algo/emotion_runtime.hpp"
#include "support/log_capture.hpp"
#include "emotion_fixtures.hpp"

namespace {

using namespace orvik::algo;
namespace fx = orvik::testing::emotion;
constexpr const char* kTarget = "orvik_sdk::algo::engine";
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The five lists are features, thresholds, left children, right children and leaf probabilities,
// all indexed by node number. With a single leaf the tree returns p whatever the input is.
EmotionTree leaf(float p) { return {{EMOTION_LEAF_FEATURE}, {0.0f}, {-1}, {-1}, {p}}; }
// Node 0 compares feature f with the threshold and leads to node 1 on the left or node 2 on the
// right. The 0 in the first probability slot is never the answer, since the walk does not end at
// node 0.
EmotionTree stump(std::uint16_t f, float threshold, float p_left, float p_right) {
  return {{f, EMOTION_LEAF_FEATURE, EMOTION_LEAF_FEATURE}, {threshold, 0, 0}, {1, -1, -1}, {2, -1, -1}, {0, p_left, p_right}};
}

// The imputer medians and quality-control parameters keep their default values; a test that
// depends on one sets it on the returned model.
EmotionForestModel model_of(std::vector<EmotionTree> valence, std::vector<EmotionTree> arousal) {
  EmotionForestModel m;
  m.has_qc = true;
  m.valence_trees = std::move(valence);
  m.arousal_trees = std::move(arousal);
  return m;
}

// ---- predict_forest ------------------------------------------------------------------

struct PredictCase {
  const char* name;
  std::vector<EmotionTree> trees;
  std::size_t feature;
  float value;
  float want;             // when `error` is empty
  const char* error;
};

class PredictForest : public ::testing::TestWithParam<PredictCase> {};

TEST_P(PredictForest, WalksEveryTreeAndAveragesInFloat64) {
  const PredictCase& c = GetParam();
  // The other features stay 0, so only the feature named by the case can steer the walk.
  std::array<float, EMOTION_FEATURE_COUNT> x{};
  x[c.feature] = c.value;
  auto r = predict_forest(c.trees, x);
  if (*c.error) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  } else {
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Exact equality holds only if the mean is summed and divided in double and rounded to float
    // once at the end, which is what mean_in_float64 spells out in its expected value.
    EXPECT_EQ(r.value(), c.want);
  }
}

// Both nodes name each other as left and right child. With an all-zero input the walk goes 0, 1, 0
// and so on without meeting a leaf, so only a limit on the number of steps can stop it.
EmotionTree cyclic() {
  // Not loadable (children must point forward), but the walk must still end.
  return {{0, 0}, {1.0f, 1.0f}, {1, 0}, {1, 0}, {0, 0}};
}

// The first two cases differ by one float step: 0.5 itself goes left, the next float above it goes
// right. NaN goes right because a less-or-equal comparison with NaN is false. In the cycle case a
// good leaf comes first, so one bad tree must fail the whole forest instead of being left out of
// the mean.
INSTANTIATE_TEST_SUITE_P(
    Cases, PredictForest,
    ::testing::Values(
        PredictCase{"equal_to_threshold_goes_left", {stump(4, 0.5f, 0.1f, 0.9f)}, 4, 0.5f, 0.1f, ""},
        PredictCase{"above_threshold_goes_right", {stump(4, 0.5f, 0.1f, 0.9f)}, 4, std::nextafter(0.5f, 1.0f), 0.9f, ""},
        PredictCase{"nan_goes_right", {stump(4, 0.5f, 0.1f, 0.9f)}, 4, NaN, 0.9f, ""},
        PredictCase{"single_leaf", {leaf(0.625f)}, 0, 0.0f, 0.625f, ""},
        PredictCase{"mean_in_float64",
                    {leaf(0.1f), leaf(0.2f), leaf(0.4f)},
                    0, 0.0f,
                    static_cast<float>((double{0.1f} + double{0.2f} + double{0.4f}) / 3.0), ""},
        PredictCase{"no_trees", {}, 0, 0.0f, 0.0f, "invalid forest structure: forest contains no trees"},
        PredictCase{"cycle", {leaf(0.5f), cyclic()}, 0, 0.0f, 0.0f,
                    "invalid forest structure: tree traversal exceeded its node count"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- agreement with scikit-learn ----------------------------------------------------------

struct ForestFixture {
  EmotionForestModel model;
  // The lists run in parallel: windows[i], vectors[i], valence[i] and arousal[i] belong to the
  // same example.
  std::vector<std::vector<float>> windows;
  std::vector<std::vector<double>> vectors;
  std::vector<double> valence, arousal;
};

// The fixture is loaded on first use and then shared as const. Tests copy the model into their own
// EmotionRuntime, so what they change there does not reach other tests.
const ForestFixture& forest_fixture() {
  static const ForestFixture f = [] {
    ForestFixture f;
    auto bytes = fx::read_bytes(fx::fixture_dir() / "forest.bin");
    auto loaded = load_emotion_forest(bytes);
    // An exception leaves the static uninitialised: the calling test fails with this text, and the
    // next caller tries the load again.
    if (!loaded.ok()) throw std::runtime_error(loaded.error().display());
    f.model = std::move(loaded).value();
    std::ifstream in(fx::fixture_dir() / "forest.json");
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document doc;
    doc.Parse(text.str().c_str());
    for (const auto& w : doc["windows"].GetArray()) {
      std::vector<float> v;
      // JSON numbers arrive as double. Windows are narrowed because the runtime takes float
      // samples, while feature vectors stay double until a test narrows them.
      for (const auto& x : w.GetArray()) v.push_back(static_cast<float>(x.GetDouble()));
      f.windows.push_back(std::move(v));
    }
    for (const auto& w : doc["vectors"].GetArray()) {
      std::vector<double> v;
      for (const auto& x : w.GetArray()) v.push_back(x.GetDouble());
      f.vectors.push_back(std::move(v));
    }
    for (const auto& x : doc["valence_proba"].GetArray()) f.valence.push_back(x.GetDouble());
    for (const auto& x : doc["arousal_proba"].GetArray()) f.arousal.push_back(x.GetDouble());
    return f;
  }();
  return f;
}

TEST(EmotionForestAgreement, PredictionsMatchScikitLearnPredictProba) {
  const auto& f = forest_fixture();
  // The fixed count keeps an empty or shortened list from passing unnoticed.
  ASSERT_EQ(f.vectors.size(), 7u);
  for (std::size_t i = 0; i < f.vectors.size(); ++i) {
    std::array<float, EMOTION_FEATURE_COUNT> x{};
    // scikit-learn's trees also compare features as float32, so narrowing here puts a value near a
    // threshold on the same side in both.
    for (std::size_t j = 0; j < EMOTION_FEATURE_COUNT; ++j) x[j] = static_cast<float>(f.vectors[i][j]);
    auto v = predict_forest(f.model.valence_trees, x);
    auto a = predict_forest(f.model.arousal_trees, x);
    ASSERT_TRUE(v.ok() && a.ok());
    EXPECT_NEAR(v.value(), f.valence[i], 1e-6) << i;
    EXPECT_NEAR(a.value(), f.arousal[i], 1e-6) << i;
  }
}

TEST(EmotionForestAgreement, WindowsRunEndToEndToScikitLearnScores) {
  const auto& f = forest_fixture();
  EmotionRuntime rt{f.model, {}};
  for (std::size_t i = 0; i < f.windows.size(); ++i) {
    const std::string device = "held-" + std::to_string(i);  // fresh history: score = own probability
    auto out = run_emotion_window(&rt, device, EmotionWindowView(f.windows[i].data(), EMOTION_WINDOW_VALUES));
    ASSERT_TRUE(std::holds_alternative<EmotionScores>(out)) << i;
    const auto s = std::get<EmotionScores>(out);
    // Scores are percentages, so 1e-3 here equals 1e-5 in probability. That is wider than the 1e-6
    // of the vector test, because the features are now computed from raw samples as well.
    EXPECT_NEAR(s.valence, 100.0 * f.valence[i], 1e-3) << i;
    EXPECT_NEAR(s.arousal, 100.0 * f.arousal[i], 1e-3) << i;
  }
  // Each new device name must have left one state entry of its own.
  EXPECT_EQ(rt.devices.size(), f.windows.size());
}

// ---- accept_emotion_window -------------------------------------------------------------

struct HistoryCase {
  const char* name;
  // Pairs hold valence, then arousal. reports[i] is the score from 0 to 100 expected right after
  // probabilities[i] was accepted, so each case also checks the history while it fills.
  std::vector<std::pair<float, float>> probabilities;
  std::vector<std::pair<float, float>> reports;
};

class EmotionHistory : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(EmotionHistory, ReportsTheMedianOfTheLastFive) {
  const HistoryCase& c = GetParam();
  EmotionForestModel m = model_of({leaf(0)}, {leaf(0)});
  EmotionDeviceState state;
  // Starting from a non-zero count makes the reset by the first accepted window visible.
  state.consecutive_rejections = 2;
  const EmotionFeatures features{};
  for (std::size_t i = 0; i < c.probabilities.size(); ++i) {
    // Rewriting the only leaf of each forest sets the probability the next call will produce,
    // whatever the features are.
    m.valence_trees[0].leaf_probabilities[0] = c.probabilities[i].first;
    m.arousal_trees[0].leaf_probabilities[0] = c.probabilities[i].second;
    auto r = accept_emotion_window(m, state, "dev", features);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(state.consecutive_rejections, 0u);
    EXPECT_LE(state.history.size(), EMOTION_HISTORY);
    EXPECT_FLOAT_EQ(r.value().valence, c.reports[i].first) << i;
    EXPECT_FLOAT_EQ(r.value().arousal, c.reports[i].second) << i;
  }
}

// In sliding_five the sixth valence, 0.7, pushes out 0.1 and leaves 0.2, 0.3, 0.7, 0.8, 0.9, whose
// median gives 70; with 0.1 still present the middle pair 0.3 and 0.7 would give 50. The last case
// ends with four valences, 0, 0.5, 0.75 and 1, and reports the mean of the middle two, 62.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmotionHistory,
    ::testing::Values(
        HistoryCase{"mean_of_two", {{0.2f, 0.9f}, {0.4f, 0.7f}}, {{20, 90}, {30, 80}}},
        HistoryCase{"sliding_five",
                    {{0.1f, 0.5f}, {0.9f, 0.5f}, {0.2f, 0.5f}, {0.8f, 0.5f}, {0.3f, 0.5f}, {0.7f, 0.5f}},
                    {{10, 50}, {50, 50}, {20, 50}, {50, 50}, {30, 50}, {70, 50}}},
        HistoryCase{"even_count_mean_of_middle", {{0.0f, 1.0f}, {1.0f, 0.0f}, {0.5f, 0.25f}, {0.75f, 0.5f}},
                    {{0, 100}, {50, 50}, {50, 25}, {62.5f, 37.5f}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EmotionAccept, NanIsImputedAndInfinityEndsTheCallWithoutStateChange) {
  EmotionForestModel m = model_of({stump(3, 1.0f, 0.2f, 0.8f)}, {leaf(0.5f)});
  m.imputer_medians[3] = 2.0f;  // NaN becomes 2 > 1: right leaf
  EmotionDeviceState state;
  EmotionFeatures f{};
  f[3] = std::numeric_limits<double>::quiet_NaN();
  auto r = accept_emotion_window(m, state, "dev", f);
  ASSERT_TRUE(r.ok());
  EXPECT_FLOAT_EQ(r.value().valence, 80.0f);

  struct Bad {
    std::size_t index;
    double value;
    const char* display;
  };
  // 1e39 and -1e300 are finite as double but lie outside the float32 range of about 3.4e38, so
  // they count as infinite after narrowing, and the message shows inf and not the original number.
  for (const Bad& b : {Bad{12, 1e39, "feature 12 is infinite: inf"}, Bad{90, -1e300, "feature 90 is infinite: -inf"},
                       Bad{0, std::numeric_limits<double>::infinity(), "feature 0 is infinite: inf"}}) {
    // The accepted call above reset the count to 0, so it is raised again; otherwise a wrong reset
    // on the error path would go unseen.
    state.consecutive_rejections = 2;
    EmotionFeatures bad{};
    bad[b.index] = b.value;
    auto e = accept_emotion_window(m, state, "dev", bad);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().display(), b.display);
    EXPECT_EQ(state.consecutive_rejections, 2u);
    // The one entry is the window accepted at the start; a refused window must not add another.
    EXPECT_EQ(state.history.size(), 1u);
  }
  // Just above the float32 range but rounding to its largest value stays finite.
  EmotionFeatures edge{};
  // Neighbouring floats near the maximum differ by about 6e-8 of their value, so an excess of 1e-9
  // is under half a step and rounds back down to the maximum.
  edge[5] = static_cast<double>(std::numeric_limits<float>::max()) * (1 + 1e-9);
  EXPECT_TRUE(accept_emotion_window(m, state, "dev", edge).ok());
}

TEST(EmotionAccept, DevicesKeepSeparateHistoriesAndLogTheScores) {
  orvik::testing::capture_logs();
  EmotionForestModel m = model_of({leaf(0.2f)}, {leaf(0.6f)});
  EmotionDeviceState a, b;
  const EmotionFeatures f{};
  ASSERT_TRUE(accept_emotion_window(m, a, "a", f).ok());
  m.valence_trees[0].leaf_probabilities[0] = 0.4f;
  auto ra = accept_emotion_window(m, a, "a", f);
  auto rb = accept_emotion_window(m, b, "b", f);
  // Device a has seen 0.2 and 0.4 and reports their mean, 30, while b has seen only 0.4. The log
  // lines below carry the same smoothed scores, not the raw probability of the latest window.
  EXPECT_FLOAT_EQ(ra.value().valence, 30.0f);
  EXPECT_FLOAT_EQ(rb.value().valence, 40.0f);
  EXPECT_TRUE(orvik::testing::logged("Emotion accepted 'a': valence=30.00, arousal=60.00", kTarget));
  EXPECT_TRUE(orvik::testing::logged("Emotion accepted 'b': valence=40.00, arousal=60.00", kTarget));
}

// ---- quality control -----------------------------------------------------------------

EmotionQcParams test_qc() {
  EmotionQcParams qc;
  qc.broad_median.fill(0.0);
  qc.broad_scale.fill(0.5);
  qc.mobility_median.fill(0.3);
  qc.mobility_scale.fill(0.05);
  qc.z_threshold = 3.0;
  qc.gamma_ratio_threshold = 0.5;
  return qc;
}

// Features for which every channel sits at the QC medians: each band holds a fifth of a unit
// broadband power, low gamma share, median mobility.
EmotionFeatures good_features() {
  EmotionFeatures f{};
  for (std::size_t k = 0; k < 5; ++k) {
    for (std::size_t b = 0; b < 5; ++b) {
      // Each band takes ten slots: five log powers, one per channel, then five shares. Five bands
      // of 0.2 add up to 1, whose log10 is 0, the broadband median in test_qc.
      f[10 * b + k] = std::log10(0.2);
      f[10 * b + 5 + k] = 0.2;
    }
    // This must come after the band loop, which writes 0.2 to the same slots when b is 4.
    f[45 + k] = 0.1;
    f[55 + k] = 0.3;
  }
  return f;
}

struct QcCase {
  const char* name;
  // Pairs of feature index and new value, laid over good_features before the check.
  std::vector<std::pair<std::size_t, double>> changes;
  std::uint32_t mask;
};

class EmotionQc : public ::testing::TestWithParam<QcCase> {};

TEST_P(EmotionQc, CollectsTheReasonsInRuleOrder) {
  EmotionFeatures f = good_features();
  for (auto [i, v] : GetParam().changes) f[i] = v;
  std::uint32_t mask = 0;
  EmotionQcReason last{};
  // The value-initialised `last` may equal the first reason, so the comparison starts with the
  // second one. Strictly rising values also rule out a reason that is listed twice.
  bool first = true;
  for (EmotionQcReason r : emotion_qc_reasons(f, test_qc())) {
    if (!first) {
      EXPECT_GT(static_cast<int>(r), static_cast<int>(last));
    }
    mask |= emotion_qc_bit(r);
    last = r;
    first = false;
  }
  EXPECT_EQ(mask, GetParam().mask);
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Index 20 is band 2 of channel 0 and index 31 is band 3 of channel 1. A log power of 3 there
// lifts the channel's sum to about 1000.8, six scales out, and two such channels are needed for
// the broadband bit. The low-side case sums to 5e-9, so deviations below the median count too.
// Gamma needs three channels strictly above 0.5, since exactly 0.5 passes. Mobility needs two, and
// a NaN mobility sets only the non-finite bit.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmotionQc,
    ::testing::Values(
        QcCase{"clean", {}, 0x0},
        QcCase{"one_nan_feature", {{88, kNan}}, 0x1},
        QcCase{"one_infinite_feature", {{67, kInf}}, 0x1},
        // A NaN band power drops out of the broadband sum instead of poisoning it, so the
        // remaining large powers still make both channels outliers.
        QcCase{"nan_band_power_skipped",
               {{0, kNan}, {1, kNan}, {10, 3.0}, {11, 3.0}, {20, 3.0}, {21, 3.0}, {30, 3.0}, {31, 3.0}, {40, 3.0},
                {41, 3.0}},
               0x3},
        QcCase{"broadband_one_channel", {{20, 3.0}}, 0x0},
        QcCase{"broadband_two_channels", {{20, 3.0}, {31, 3.0}}, 0x2},
        QcCase{"broadband_low_side", {{0, -9.0}, {10, -9.0}, {20, -9.0}, {30, -9.0}, {40, -9.0},
                                       {1, -9.0}, {11, -9.0}, {21, -9.0}, {31, -9.0}, {41, -9.0}}, 0x2},
        QcCase{"gamma_two_channels", {{45, 0.6}, {46, 0.6}}, 0x0},
        QcCase{"gamma_three_channels", {{45, 0.6}, {46, 0.6}, {49, 0.6}}, 0x4},
        QcCase{"gamma_at_threshold", {{45, 0.5}, {46, 0.5}, {49, 0.5}}, 0x0},
        QcCase{"mobility_one_channel", {{55, 0.6}}, 0x0},
        QcCase{"mobility_two_channels", {{55, 0.6}, {59, 0.0}}, 0x8},
        QcCase{"mobility_nan_not_counted", {{55, 0.6}, {59, kNan}}, 0x1},
        QcCase{"broadband_and_gamma", {{20, 3.0}, {31, 3.0}, {45, 0.6}, {46, 0.6}, {47, 0.6}}, 0x6},
        QcCase{"all_four", {{70, kNan}, {20, 3.0}, {31, 3.0}, {45, 0.9}, {46, 0.9}, {47, 0.9}, {56, 1.0}, {57, 1.0}},
               0xf}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- run_emotion_window ----------------------------------------------------------------

std::vector<float> zeros() { return std::vector<float>(EMOTION_WINDOW_VALUES, 0.0f); }

// The view is built on the vector's own storage, which must hold at least EMOTION_WINDOW_VALUES
// floats and outlive the view.
EmotionWindowView view(const std::vector<float>& w) { return EmotionWindowView(w.data(), EMOTION_WINDOW_VALUES); }

TEST(EmotionRun, WithoutRuntimeNothingHappens) {
  const auto w = zeros();
  // monostate is the outcome that carries neither scores nor a rejection; a failed inference gives
  // it as well.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(run_emotion_window(nullptr, "dev", view(w))));
}

TEST(EmotionRun, ThirdRejectionEmptiesTheHistoryAndAnAcceptResetsTheCount) {
  orvik::testing::capture_logs();
  const auto& f = forest_fixture();
  EmotionRuntime rt{f.model, {}};
  const auto z = zeros();
  const auto& good = f.windows[0];

  // std::get throws if the window was not scored, so a rejected window fails the test here.
  const auto first = std::get<EmotionScores>(run_emotion_window(&rt, "dev", view(good)));
  struct Step {
    std::uint64_t consecutive;
    bool unavailable;
    std::size_t history;
  };
  // Two rejections leave the one stored result alone. The third marks the device unavailable and
  // clears its history, and the fourth shows that the count goes on past the limit.
  for (const Step& s : {Step{1, false, 1}, Step{2, false, 1}, Step{3, true, 0}, Step{4, true, 0}}) {
    auto out = run_emotion_window(&rt, "dev", view(z));
    ASSERT_TRUE(std::holds_alternative<EmotionQualityRejection>(out));
    const auto rej = std::get<EmotionQualityRejection>(out);
    // An all-zero window trips all four rules at once, which is why the log line below lists every
    // reason.
    EXPECT_EQ(rej.mask, 0x0fu);
    EXPECT_EQ(rej.consecutive_rejections, s.consecutive);
    EXPECT_EQ(rej.unavailable, s.unavailable);
    EXPECT_EQ(rt.devices.at("dev").history.size(), s.history);
  }
  EXPECT_TRUE(orvik::testing::logged(
      "Emotion QC rejected 'dev': [NonFiniteOrFlat, BroadbandPowerOutlier, HighFrequencyEmgLike, MobilityTransient] "
      "(mask=0x0f, consecutive=3, unavailable=true)",
      kTarget));
  // The emptied history means the next accepted window reports its own probabilities again.
  const auto again = std::get<EmotionScores>(run_emotion_window(&rt, "dev", view(good)));
  // The same window with a history of one entry must repeat the same arithmetic, so exact equality
  // is right here.
  EXPECT_EQ(again.valence, first.valence);
  EXPECT_EQ(again.arousal, first.arousal);
  EXPECT_EQ(rt.devices.at("dev").consecutive_rejections, 0u);
  EXPECT_EQ(rt.devices.at("dev").history.size(), 1u);
}

TEST(EmotionRun, TwoRejectionsKeepTheHistory) {
  const auto& f = forest_fixture();
  EmotionRuntime rt{f.model, {}};
  const auto z = zeros();
  const auto a = std::get<EmotionScores>(run_emotion_window(&rt, "dev", view(f.windows[0])));
  run_emotion_window(&rt, "dev", view(z));
  run_emotion_window(&rt, "dev", view(z));
  // A separate device with an empty history yields the second window's own score, which is needed
  // to work out the expected mix for "dev".
  const auto b = std::get<EmotionScores>(run_emotion_window(&rt, "other", view(f.windows[1])));
  const auto both = std::get<EmotionScores>(run_emotion_window(&rt, "dev", view(f.windows[1])));
  // The history of "dev" now holds two entries, and the median of two is their mean. The scores
  // are taken back to probabilities, averaged and scaled again.
  EXPECT_FLOAT_EQ(both.valence, (a.valence / 100 + b.valence / 100) / 2 * 100);
  EXPECT_FLOAT_EQ(both.arousal, (a.arousal / 100 + b.arousal / 100) / 2 * 100);
}

TEST(EmotionRun, MaskIsLoggedAsTwoHexDigits) {
  orvik::testing::capture_logs();
  const auto& f = forest_fixture();
  EmotionRuntime rt{f.model, {}};
  // These changes go to the runtime's own copy of the model, not to the shared fixture.
  rt.model.qc.broad_median.fill(-10.0);        // every channel a broadband outlier
  rt.model.qc.gamma_ratio_threshold = 0.0;     // every channel has some gamma
  rt.model.qc.mobility_scale.fill(1e9);        // mobility never an outlier
  auto out = run_emotion_window(&rt, "dev-6", view(f.windows[0]));
  ASSERT_TRUE(std::holds_alternative<EmotionQualityRejection>(out));
  EXPECT_EQ(std::get<EmotionQualityRejection>(out).mask, 0x6u);
  EXPECT_TRUE(orvik::testing::logged(
      "Emotion QC rejected 'dev-6': [BroadbandPowerOutlier, HighFrequencyEmgLike] (mask=0x06, consecutive=1, "
      "unavailable=false)",
      kTarget));
}

TEST(EmotionRun, InferenceFailureIsLoggedAndLeavesTheCounter) {
  orvik::testing::capture_logs();
  const auto& f = forest_fixture();
  EmotionRuntime rt{f.model, {}};
  const auto z = zeros();
  run_emotion_window(&rt, "dev", view(z));
  // Removing one forest after loading makes prediction fail once quality control has already let
  // the window through.
  rt.model.arousal_trees.clear();
  auto out = run_emotion_window(&rt, "dev", view(f.windows[0]));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(out));
  EXPECT_TRUE(orvik::testing::logged(
      "Emotion inference failed for 'dev': invalid forest structure: forest contains no trees", kTarget));
  // The count stays at the 1 left by the zero window: passing quality control alone does not reset
  // it, and a failed inference does not raise it.
  EXPECT_EQ(rt.devices.at("dev").consecutive_rejections, 1u);
  // The valence forest is still intact, yet nothing is stored unless both predictions succeed.
  EXPECT_TRUE(rt.devices.at("dev").history.empty());
}

TEST(EmotionRun, ExampleModelAcceptsItsOwnKindOfWindow) {
  auto bytes = fx::read_bytes(std::filesystem::path(ORVIK_SOURCE_DIR) / "tools/emotion_model/emotion_v2.bin");
  auto model = load_emotion_forest(bytes);
  ASSERT_TRUE(model.ok());
  EmotionRuntime rt{std::move(model).value(), {}};
  std::size_t accepted = 0;
  // All windows go to one device, so the scores checked are smoothed ones. A rejected window is
  // skipped by get_if and shows up as a short count at the end.
  for (const auto& w : forest_fixture().windows) {
    auto out = run_emotion_window(&rt, "demo", view(w));
    if (auto* s = std::get_if<EmotionScores>(&out)) {
      ++accepted;
      EXPECT_GE(s->valence, 0.0f);
      EXPECT_LE(s->valence, 100.0f);
      EXPECT_GE(s->arousal, 0.0f);
      EXPECT_LE(s->arousal, 100.0f);
    }
  }
  EXPECT_EQ(accepted, forest_fixture().windows.size());
}

}  // namespace

// ---- hostile sample values ------------------------------------------------------------------

struct HostileCase {
  const char* name;
  float value;        // written into every `stride`-th sample of channels 1 to 3
  std::size_t stride;
  std::uint32_t must_have;  // mask bits the rejection must carry
};

class EmotionHostileWindow : public ::testing::TestWithParam<HostileCase> {};

TEST_P(EmotionHostileWindow, IsRejectedNeverScored) {
  const HostileCase& c = GetParam();
  const auto& f = forest_fixture();
  EmotionRuntime rt{f.model, {}};
  std::vector<float> w = f.windows[0];
  for (std::size_t ch = 1; ch <= 3; ++ch) {
    // Windows are stored channel by channel, unlike the interleaved packets the engine takes. The
    // loop starts at sample 0, so a stride longer than the window changes just that one sample in
    // each channel.
    for (std::size_t i = 0; i < EMOTION_WINDOW_SAMPLES; i += c.stride) w[ch * EMOTION_WINDOW_SAMPLES + i] = c.value;
  }
  auto out = run_emotion_window(&rt, "dev", view(w));
  ASSERT_TRUE(std::holds_alternative<EmotionQualityRejection>(out));
  // Only the required bits are compared, since the same damage may set other reasons too.
  EXPECT_EQ(std::get<EmotionQualityRejection>(out).mask & c.must_have, c.must_have);
}

// NaN and infinities must set the non-finite bit, even when a single sample per channel is hit.
// The extreme but finite values must come out as broadband outliers instead. The denormal case
// writes one tiny value to every sample, so those three channels are constant.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmotionHostileWindow,
    ::testing::Values(HostileCase{"one_nan", NaN, 100000, 0x1}, HostileCase{"all_nan", NaN, 1, 0x1},
                      HostileCase{"one_infinity", INFINITY, 100000, 0x1},
                      HostileCase{"minus_infinity_everywhere", -INFINITY, 1, 0x1},
                      HostileCase{"largest_floats", std::numeric_limits<float>::max(), 3, 0x2},
                      HostileCase{"lowest_floats", std::numeric_limits<float>::lowest(), 7, 0x2},
                      HostileCase{"denormals", std::numeric_limits<float>::denorm_min(), 1, 0x2}),
    [](const auto& info) { return std::string(info.param.name); });
