// The 91 features of an emotion window: Welch band powers, relative powers, Hjorth parameters,
// moments, hemispheric asymmetries and channel correlations of the cleaned channels.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "algo/emotion_forest.hpp"
#include "algo/emotion_window.hpp"

namespace orvik::algo {

inline constexpr std::size_t EMOTION_BANDS = 5;  // delta, theta, alpha, beta, gamma
inline constexpr std::size_t EMOTION_SPECTRUM_BINS = 257;  // 0 to 128 Hz in steps of 0.5 Hz
inline constexpr double EMOTION_EPS = 1e-18;

using EmotionFeatures = std::array<double, EMOTION_FEATURE_COUNT>;
using EmotionSpectrum = std::array<double, EMOTION_SPECTRUM_BINS>;

struct EmotionBandPowers {
  std::array<double, EMOTION_BANDS> band{};
  double total = 0.0;  // 1 to 45 Hz, both edges included
};

// Welch density of one cleaned channel: 5 Hann segments of 512 values, hop 256, fs 256.
void emotion_welch_spectrum(std::span<const double, EMOTION_WINDOW_SAMPLES> x, EmotionSpectrum& psd);

// Trapezoidal integrals of the spectrum over the five bands and the total band.
EmotionBandPowers emotion_band_powers(const EmotionSpectrum& psd);

EmotionFeatures emotion_features(const EmotionCleanWindow& cleaned);

}  // namespace orvik::algo
