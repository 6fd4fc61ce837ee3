// Meditation scoring: channel selection and filtering of one window, the model run and the
// smoothing that turns the model's two outputs into meditation, calmness and awareness (0-100).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "algo/iir.hpp"
#include "algo/moving_avg.hpp"
#include "algo/predictor.hpp"
#include "common/result.hpp"

namespace orvik::algo {

enum class MeditationFilterMode : std::uint32_t {
  Disabled = 0,
  Marvane = 1,
  SosFiltFilt = 2,
};

std::string_view meditation_filter_mode_name(MeditationFilterMode mode);
// The mode for a u32 value, or nothing when the value names no mode.
std::optional<MeditationFilterMode> meditation_filter_mode_from(std::uint32_t value);

inline constexpr std::size_t MEDITATION_CHANNELS = 7;
inline constexpr std::size_t MEDITATION_SAMPLES = 1280;
inline constexpr std::size_t MEDITATION_WINDOW_LEN = MEDITATION_CHANNELS * MEDITATION_SAMPLES;  // 8960
inline constexpr std::size_t MEDITATION_MODEL_CHANNELS = 3;
inline constexpr std::size_t MEDITATION_INPUT_LEN = MEDITATION_MODEL_CHANNELS * MEDITATION_SAMPLES;  // 3840
// Device channels the model reads, in the model's channel order.
inline constexpr std::size_t MEDITATION_MODEL_CHANNEL_MAP[MEDITATION_MODEL_CHANNELS] = {6, 2, 0};

// Band-pass 2-45 Hz and band-stop 48-52 Hz, order 4 at 256 Hz; designed on first use.
const SosMatrix& MEDITATION_BANDPASS();
const SosMatrix& MEDITATION_BANDSTOP();

// Fixed causal band-pass then 50 Hz band-stop, from zero state. `out` has x's length.
void marvane_causal_filter(std::span<const float> x, std::span<float> out);

// Picks channels 6, 2, 0 of an 8960-value channel-major window, filters each by `mode` and
// interleaves them time-major into 3840 values. The window length is the caller's check.
void build_meditation_input(MeditationFilterMode mode, std::span<const float> window, std::span<float> out);
std::vector<float> build_meditation_input(MeditationFilterMode mode, std::span<const float> window);

struct MeditationState {
  MovingAverage calmness;
  MovingAverage awareness;
  std::unique_ptr<MeditationPredictor> predictor;
  MeditationFilterMode filter_mode = MeditationFilterMode::Marvane;
};

struct MeditationScores {
  float meditation = 0.0f;
  float calmness = 0.0f;
  float awareness = 0.0f;
};

// Filters, predicts and smooths one window. On any error the smoothers are untouched.
Result<MeditationScores> evaluate_meditation(MeditationState& state, std::span<const float> window);

// Loads the embedded model (either backend) into a fresh state: new smoothers, mode Marvane.
Result<MeditationState> load_meditation_model();

}  // namespace orvik::algo
