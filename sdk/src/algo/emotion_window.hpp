// Emotion windows: the 5 x 1536 channel-major layout, the copy out of a device's ring and the
// channel cleaning (median removal, zero-phase band-pass) that precedes the features.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvik::algo {

inline constexpr std::size_t EMOTION_CHANNELS = 5;
inline constexpr std::size_t EMOTION_WINDOW_SAMPLES = 1536;
inline constexpr std::size_t EMOTION_STEP_SAMPLES = 768;
inline constexpr std::size_t EMOTION_WINDOW_VALUES = EMOTION_CHANNELS * EMOTION_WINDOW_SAMPLES;
// Odd extension at each end before filtering, as SciPy's sosfiltfilt uses for this filter.
inline constexpr std::size_t EMOTION_PAD = 27;

// One second-order section with its steady-state initial state for a unit input.
struct EmotionSosSection {
  double b0, b1, b2, a0, a1, a2, z0, z1;
};

// Low-pass (sections 1, 2) then high-pass (sections 3, 4): a band-pass for 256 Hz data.
extern const std::array<EmotionSosSection, 4> EMOTION_SOS;

using EmotionWindowView = std::span<const float, EMOTION_WINDOW_VALUES>;
using EmotionChannel = std::array<double, EMOTION_WINDOW_SAMPLES>;
using EmotionCleanWindow = std::array<EmotionChannel, EMOTION_CHANNELS>;

// Instruction-set level of the vector kernels (cleaning, spectra, statistics): 2 AVX-512F,
// 1 AVX2 with FMA, 0 the baseline. Starts at the best the CPU has; lowering it lets tests and
// benchmarks run every kernel on the same data.
int emotion_simd_level();
// Sets the level, clamped to what the CPU supports; returns the level now in use.
int set_emotion_simd_level(int level);

// The window in channel-major layout, each channel of the ring rotated so that the sample at
// `start` comes first.
std::vector<float> emotion_window_copy(EmotionWindowView ring, std::size_t start);

// Median of one channel (mean of the two middle values); NaN if any value is NaN.
double emotion_channel_median(std::span<const float, EMOTION_WINDOW_SAMPLES> channel);

// Median removal, odd extension and forward-backward EMOTION_SOS for every channel.
void clean_emotion_window(EmotionWindowView window, EmotionCleanWindow& out);

}  // namespace orvik::algo
