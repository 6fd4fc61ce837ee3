// Channel cleaning, Welch band powers and the 91 features against NumPy/SciPy references.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <random>

#include "algo/emotion_features.hpp"
#include "algo/emotion_window.hpp"
#include "emotion_fixtures.hpp"

namespace {

using namespace orvik::algo;
namespace fx = orvik::testing::emotion;
// Samples per channel. Windows are stored one channel after another, so sample i of channel c sits
// at c * N + i.
constexpr std::size_t N = EMOTION_WINDOW_SAMPLES;

// Flat arrays with the window as the outermost index. Within a window, psd holds one row of bins
// per channel, and bands holds six values per channel: five bands, then their total.
struct References {
  std::vector<float> windows;
  std::vector<double> cleaned, psd, bands, features;
  std::size_t count = 0;
};

// The files are read once, on first use, and the result is shared by the tests, which must treat
// it as read-only.
const References& refs() {
  static const References r = [] {
    References r;
    const auto& dir = fx::fixture_dir();
    r.windows = fx::read_f32(dir / "windows.f32");
    r.cleaned = fx::read_f64(dir / "cleaned.f64");
    r.psd = fx::read_f64(dir / "psd.f64");
    r.bands = fx::read_f64(dir / "bands.f64");
    r.features = fx::read_f64(dir / "features.f64");
    r.count = r.windows.size() / EMOTION_WINDOW_VALUES;
    return r;
  }();
  return r;
}

// A view into the shared references, not a copy. The index is not checked, so w must be below
// refs().count.
EmotionWindowView window(std::size_t w) {
  return EmotionWindowView(refs().windows.data() + w * EMOTION_WINDOW_VALUES, EMOTION_WINDOW_VALUES);
}

// NaN must match NaN; otherwise equal within a relative tolerance (absolute near zero).
void expect_close(double got, double want, double rel, double abs_floor, const std::string& what) {
  // EXPECT_NEAR fails whenever a NaN is involved, so an expected NaN needs its own branch. A NaN
  // result for a finite reference still fails below.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": got " << got;
    return;
  }
  // With rel 1e-9, a reference of 200 allows a difference of 2e-7; a reference of 0 leaves only
  // abs_floor.
  EXPECT_NEAR(got, want, std::max(abs_floor, rel * std::fabs(want))) << what;
}

// The other tests loop up to refs().count and index the arrays directly. An empty windows file
// would let those loops pass without comparing anything, so the sizes are pinned here.
TEST(EmotionFeatures, ReferenceWindowsCoverCleanNoisyAndBrokenInput) {
  ASSERT_EQ(refs().count, 8u);
  ASSERT_EQ(refs().cleaned.size(), refs().count * EMOTION_WINDOW_VALUES);
  ASSERT_EQ(refs().psd.size(), refs().count * 5 * EMOTION_SPECTRUM_BINS);
  ASSERT_EQ(refs().features.size(), refs().count * EMOTION_FEATURE_COUNT);
}

// Every vector kernel (AVX-512, AVX2, baseline) is held to the same references.
class EmotionKernels : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The setter returns the level actually in force, so a mismatch means the requested kernel
    // cannot run here and the case is skipped, not failed.
    if (set_emotion_simd_level(GetParam()) != GetParam()) GTEST_SKIP() << "CPU lacks SIMD level " << GetParam();
  }
  // The level outlives the test, so the highest one is requested again to keep later tests from
  // inheriting a lower one. This also runs after a skip.
  void TearDown() override { set_emotion_simd_level(2); }
};

INSTANTIATE_TEST_SUITE_P(Levels, EmotionKernels, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return "simd" + std::to_string(info.param); });

TEST_P(EmotionKernels, CleaningMatchesMedianRemovalAndSosfiltfilt) {
  for (std::size_t w = 0; w < refs().count; ++w) {
    EmotionCleanWindow cleaned;
    clean_emotion_window(window(w), cleaned);
    // Samples near zero would fail a purely relative check, so the tolerance follows the largest
    // finite magnitude in the window: a peak of 100 allows about 1e-8. An infinite value here
    // would make the tolerance meaningless.
    double scale = 0.0;
    for (std::size_t i = 0; i < EMOTION_WINDOW_VALUES; ++i) {
      if (std::isfinite(refs().cleaned[w * EMOTION_WINDOW_VALUES + i]))
        scale = std::max(scale, std::fabs(refs().cleaned[w * EMOTION_WINDOW_VALUES + i]));
    }
    for (std::size_t c = 0; c < EMOTION_CHANNELS; ++c) {
      for (std::size_t i = 0; i < N; ++i) {
        const double want = refs().cleaned[w * EMOTION_WINDOW_VALUES + c * N + i];
        const double got = cleaned[c][i];
        // A NaN on one side only is a mismatch; NaN on both sides passes.
        if (std::isnan(want) != std::isnan(got) || (!std::isnan(want) && std::fabs(got - want) > 1e-10 * scale + 1e-12)) {
          ADD_FAILURE() << "window " << w << " channel " << c << " sample " << i << ": " << got << " vs " << want;
          // Stops at the first mismatch, since one wrong window could otherwise report thousands
          // of samples.
          return;
        }
      }
    }
  }
}

TEST_P(EmotionKernels, SpectrumAndBandPowersMatchWelchAndTrapezoid) {
  for (std::size_t w = 0; w < refs().count; ++w) {
    EmotionCleanWindow cleaned;
    clean_emotion_window(window(w), cleaned);
    for (std::size_t c = 0; c < EMOTION_CHANNELS; ++c) {
      EmotionSpectrum psd;
      emotion_welch_spectrum(cleaned[c], psd);
      // Window 2, channel 3 is row 2 * 5 + 3 = 13 of the spectra.
      const double* want = refs().psd.data() + (w * 5 + c) * EMOTION_SPECTRUM_BINS;
      double peak = 0.0;
      // The peak over finite bins sets the absolute floor: a peak of 1000 tolerates about 1e-9 in
      // bins where rounding outweighs the value. If no bin is finite it stays 0.
      for (std::size_t k = 0; k < EMOTION_SPECTRUM_BINS; ++k) peak = std::isfinite(want[k]) ? std::max(peak, want[k]) : peak;
      for (std::size_t k = 0; k < EMOTION_SPECTRUM_BINS; ++k) {
        expect_close(psd[k], want[k], 1e-9, 1e-12 * peak + 1e-30,
                     "psd w" + std::to_string(w) + " c" + std::to_string(c) + " bin " + std::to_string(k));
      }
      const EmotionBandPowers p = emotion_band_powers(psd);
      const double* bands = refs().bands.data() + (w * 5 + c) * 6;
      for (std::size_t b = 0; b < 5; ++b) expect_close(p.band[b], bands[b], 1e-9, 1e-30, "band " + std::to_string(b));
      expect_close(p.total, bands[5], 1e-9, 1e-30, "total");
    }
  }
}

TEST_P(EmotionKernels, AllNinetyOneFeaturesMatchNumpy) {
  for (std::size_t w = 0; w < refs().count; ++w) {
    EmotionCleanWindow cleaned;
    clean_emotion_window(window(w), cleaned);
    const EmotionFeatures f = emotion_features(cleaned);
    for (std::size_t i = 0; i < EMOTION_FEATURE_COUNT; ++i) {
      // Looser than the spectrum check. Below a magnitude of 0.01 the absolute floor of 1e-9 takes
      // over from the relative 1e-7.
      expect_close(f[i], refs().features[w * EMOTION_FEATURE_COUNT + i], 1e-7, 1e-9,
                   "window " + std::to_string(w) + " feature " + std::to_string(i));
    }
  }
}

TEST(EmotionFeatures, ZeroWindowGivesTheFlatValues) {
  const std::vector<float> zeros(EMOTION_WINDOW_VALUES, 0.0f);
  EmotionCleanWindow cleaned;
  clean_emotion_window(EmotionWindowView(zeros.data(), zeros.size()), cleaned);
  // Zeros must come through cleaning as exact zeros, so no tolerance is given.
  for (const auto& ch : cleaned)
    for (double v : ch) ASSERT_EQ(v, 0.0);
  const EmotionFeatures f = emotion_features(cleaned);
  for (std::size_t k = 0; k < 5; ++k) {
    for (std::size_t b = 0; b < 5; ++b) {
      // The first fifty features form five blocks of ten, each holding two groups of five. For b =
      // 2 and k = 3 the two checks read features 23 and 28.
      EXPECT_DOUBLE_EQ(f[10 * b + k], -18.0);
      EXPECT_DOUBLE_EQ(f[10 * b + 5 + k], 1.0);
    }
    EXPECT_DOUBLE_EQ(f[50 + k], -18.0);
    EXPECT_DOUBLE_EQ(f[55 + k], 1.0);
    EXPECT_DOUBLE_EQ(f[60 + k], 1.0);
    // NaN is the expected result for these groups on a flat window, so replacing it with a default
    // such as 0 would fail here.
    EXPECT_TRUE(std::isnan(f[65 + k]));
    EXPECT_TRUE(std::isnan(f[70 + k]));
    EXPECT_EQ(f[75 + k], 0.0);
    EXPECT_EQ(f[80 + k], 0.0);
  }
  for (std::size_t i = 85; i < 91; ++i) EXPECT_TRUE(std::isnan(f[i])) << i;
}

TEST(EmotionFeatures, ConstantOffsetOnOneChannelIsRemoved) {
  std::vector<float> shifted(window(0).begin(), window(0).end());
  // Shifts channel 2 only, values 3072 to 4607. Its median moves by the same amount, so
  // subtracting the median cancels the offset.
  for (std::size_t i = 0; i < N; ++i) shifted[2 * N + i] += 1000.0f;
  EmotionCleanWindow a, b;
  clean_emotion_window(window(0), a);
  clean_emotion_window(EmotionWindowView(shifted.data(), shifted.size()), b);
  const EmotionFeatures fa = emotion_features(a), fb = emotion_features(b);
  // Only the float32 rounding of the shifted samples differs.
  for (std::size_t i = 0; i < EMOTION_FEATURE_COUNT; ++i) EXPECT_NEAR(fa[i], fb[i], 1e-4 * std::fabs(fa[i]) + 1e-6) << i;
}

TEST(EmotionFeatures, NanSampleMakesItsWholeChannelNan) {
  std::vector<float> w(window(1).begin(), window(1).end());
  // Sample 500 of channel 3, at index 5108. The NaN must spread over its own channel while
  // neighbouring channel 2 stays finite.
  w[3 * N + 500] = std::numeric_limits<float>::quiet_NaN();
  EmotionCleanWindow cleaned;
  clean_emotion_window(EmotionWindowView(w.data(), w.size()), cleaned);
  for (double v : cleaned[3]) ASSERT_TRUE(std::isnan(v));
  for (double v : cleaned[2]) ASSERT_TRUE(std::isfinite(v));
}

struct MedianCase {
  const char* name;
  // Must hold at most N values, because it is copied over the start of the channel without a
  // bounds check.
  std::vector<float> head;  // first values; the rest of the channel repeats `fill`
  float fill;
  double want;
};

class EmotionMedian : public ::testing::TestWithParam<MedianCase> {};

TEST_P(EmotionMedian, MeanOfTheTwoMiddleValues) {
  const MedianCase& c = GetParam();
  std::vector<float> ch(N, c.fill);
  std::copy(c.head.begin(), c.head.end(), ch.begin());
  const double m = emotion_channel_median(std::span<const float, N>(ch.data(), N));
  if (std::isnan(c.want)) {
    EXPECT_TRUE(std::isnan(m));
  } else {
    EXPECT_DOUBLE_EQ(m, c.want);
  }
}

std::vector<float> ramp() {
  std::vector<float> v(N);
  // 7919 shares no factor with 1536, so each value occurs once: 0, 239, 478 and so on. The middle
  // values 767 and 768 give the expected 767.5.
  for (std::size_t i = 0; i < N; ++i) v[i] = static_cast<float>((i * 7919) % N);  // a permutation of 0..1535
  return v;
}

// In the infinities case, one negative and two positive infinities sort to the ends, so both
// middle values remain 1. The case names become test names and must stay unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmotionMedian,
    ::testing::Values(MedianCase{"constant", {}, 3.5f, 3.5},
                      MedianCase{"permutation", ramp(), 0.0f, 767.5},
                      // 768 values of -1 and 768 of +2: the middle pair straddles the halves.
                      MedianCase{"two_halves", std::vector<float>(768, -1.0f), 2.0f, 0.5},
                      MedianCase{"nan_anywhere", {1.0f, std::numeric_limits<float>::quiet_NaN()}, 0.0f,
                                 std::numeric_limits<double>::quiet_NaN()},
                      MedianCase{"infinities_in_tails", {INFINITY, -INFINITY, INFINITY}, 1.0f, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The radix selection against a full sort, on value sets that stress its bucket splits: heavy
// duplicates, mixed signs, zeros of both signs, tiny and huge magnitudes.
TEST(EmotionMedian, AgreesWithSortingOnVariedValueSets) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(17);
  std::normal_distribution<float> normal(0.0f, 20.0f);
  std::uniform_int_distribution<int> small(-3, 3);
  std::uniform_real_distribution<float> exponent(-40.0f, 38.0f);
  // The five generators take turns, giving each of them 60 rounds.
  for (int round = 0; round < 300; ++round) {
    std::vector<float> ch(N);
    for (std::size_t i = 0; i < N; ++i) {
      switch (round % 5) {
        case 0: ch[i] = normal(rng); break;
        case 1: ch[i] = static_cast<float>(small(rng)); break;
        // Magnitudes run from subnormal floats near 1e-40 up to 1e38. Signs alternate, so the
        // middle pair is the negative and the positive value closest to zero.
        case 2: ch[i] = (i % 2 ? -1.0f : 1.0f) * std::pow(10.0f, exponent(rng)); break;
        // Zeros fill 1024 of the 1536 places, so the 512 others cannot push them off the middle
        // pair. The median is zero, and the comparison treats both signs of zero as equal.
        case 3: ch[i] = (i % 3 == 0) ? -0.0f : (i % 3 == 1 ? 0.0f : normal(rng)); break;
        default: ch[i] = 100.0f + std::nextafter(0.0f, 1.0f) * static_cast<float>(small(rng)); break;
      }
    }
    std::vector<float> sorted = ch;
    std::sort(sorted.begin(), sorted.end());
    // Converting to double first keeps the sum of two huge floats from overflowing.
    const double want = (static_cast<double>(sorted[N / 2 - 1]) + static_cast<double>(sorted[N / 2])) / 2.0;
    ASSERT_EQ(emotion_channel_median(std::span<const float, N>(ch.data(), N)), want) << "round " << round;
  }
}

TEST(EmotionWindowCopy, RotatesEachChannelToStartAtThePosition) {
  std::vector<float> ring(EMOTION_WINDOW_VALUES);
  // Each value is its own index, so a copied sample shows where it came from.
  for (std::size_t i = 0; i < ring.size(); ++i) ring[i] = static_cast<float>(i);
  for (std::size_t start : {std::size_t{0}, std::size_t{1}, std::size_t{768}, std::size_t{1535}}) {
    const auto w = emotion_window_copy(EmotionWindowView(ring.data(), ring.size()), start);
    ASSERT_EQ(w.size(), EMOTION_WINDOW_VALUES);
    for (std::size_t c = 0; c < EMOTION_CHANNELS; ++c) {
      // For start 768, channel 1 begins with 2304, ends with 2303 and has its old first sample,
      // 1536, at offset 768.
      EXPECT_EQ(w[c * N], static_cast<float>(c * N + start));
      EXPECT_EQ(w[c * N + N - 1], static_cast<float>(c * N + (start + N - 1) % N));
      // The modulo matters for start 0, where N - start would otherwise point into the next
      // channel.
      EXPECT_EQ(w[c * N + (N - start) % N], static_cast<float>(c * N));
    }
  }
}

}  // namespace
