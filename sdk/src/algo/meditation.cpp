/*
 * Turns a window of channel samples into smoothed calmness, awareness and meditation scores.
 * load_meditation_model supplies the MeditationState that evaluate_meditation needs; it holds the
 * predictor, the filter mode and the moving averages. For each window, build_meditation_input
 * picks the model's channels, filters them as the mode asks and interleaves them; the predictor's
 * first two outputs are then scaled to percent and pushed into the averages. Scores therefore
 * depend on earlier windows as well as the current one.
 */
#include "algo/meditation.hpp"

#include <array>
#include <cmath>
#include <fmt/format.h>

#include "algo/backend.hpp"
#include "log/log.hpp"

namespace orvik::algo {

std::string_view meditation_filter_mode_name(MeditationFilterMode mode) {
  switch (mode) {
    case MeditationFilterMode::Disabled: return "Disabled";
    case MeditationFilterMode::Marvane: return "Marvane";
    case MeditationFilterMode::SosFiltFilt: return "SosFiltFilt";
  }
  return "Unknown";
}

std::optional<MeditationFilterMode> meditation_filter_mode_from(std::uint32_t value) {
  // Rejects out-of-range numbers before the cast, which would otherwise produce a mode without a
  // name. The bound has to grow if a mode is added.
  if (value > 2) return std::nullopt;
  return static_cast<MeditationFilterMode>(value);
}

namespace {

SosMatrix design_or_die(int order, std::initializer_list<double> band, BandType type) {
  // The vector gives butter_sos contiguous edges that outlive the call; the design assumes 256
  // samples per second.
  const std::vector<double> wn(band);
  // Fixed, valid parameters: a failure here is a programming error, not an input problem.
  return butter_sos(order, wn, type, 256.0).value();
}

}  // namespace

// Never destroyed: the engine may filter while the process exits.
const SosMatrix& MEDITATION_BANDPASS() {
  // Designed on first use, with initialisation that is thread-safe. Order 4 doubles to eight poles
  // in a band design, hence four sections.
  static const SosMatrix* sos = new SosMatrix(design_or_die(4, {2.0, 45.0}, BandType::Bandpass));
  return *sos;
}

const SosMatrix& MEDITATION_BANDSTOP() {
  static const SosMatrix* sos = new SosMatrix(design_or_die(4, {48.0, 52.0}, BandType::Bandstop));
  return *sos;
}

void marvane_causal_filter(std::span<const float> x, std::span<float> out) {
  // Two fourth-order stages in series, each with its own delay line. The delays start at zero on
  // each call, so every window begins with a start-up transient and nothing carries over.
  double w1 = 0, w2 = 0, w3 = 0, w4 = 0;
  double u1 = 0, u2 = 0, u3 = 0, u4 = 0;
  const std::size_t n = std::min(x.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double xi = x[i];
    const double w = xi + 2.5325153845060853 * w1 - 2.3502814714130107 * w2 + 1.0543270163749199 * w3 -
                     0.238202705171615 * w4;
    // The weights 1, 0, -2, 0, 1 sum to 0, so a constant input is removed once the stage settles.
    const double y1 = 0.15697370754462447 * (w - 2.0 * w2 + w4);
    w4 = w3;
    w3 = w2;
    w2 = w1;
    w1 = w;
    const double u = y1 + 1.3024222152472862 * u1 - 2.285915012582008 * u2 + 1.2149731159482546 * u3 -
                     0.8703674774564694 * u4;
    // The symmetric weights are the square of 1 - 0.6746 q + q^2, with q a one-sample delay. That
    // is a double zero pair on the unit circle at about 70.3 degrees, or about 50 Hz at 256
    // samples per second.
    const double y = 0.932932156071388 *
                     (u - 1.3491845654652885 * u1 + 2.4550747479224397 * u2 - 1.3491845654652885 * u3 + u4);
    // Shifts from the oldest value to the newest; any other order would overwrite a delay before
    // it is copied.
    u4 = u3;
    u3 = u2;
    u2 = u1;
    u1 = u;
    out[i] = static_cast<float>(y);
  }
}

namespace {

// Per-thread buffers of the zero-phase path, so a window allocates nothing after the first.
struct ZeroPhaseBuffers {
  std::array<std::vector<double>, MEDITATION_MODEL_CHANNELS> wide;
  FiltFiltScratch scratch;
};

// Band-pass then band-stop, zero-phase, on the three model channels together.
void zero_phase_slices(std::span<const float> window, std::array<std::span<float>, MEDITATION_MODEL_CHANNELS> out) {
  thread_local ZeroPhaseBuffers buf;
  std::span<const double> in[MEDITATION_MODEL_CHANNELS];
  std::span<double> io[MEDITATION_MODEL_CHANNELS];
  for (std::size_t k = 0; k < MEDITATION_MODEL_CHANNELS; ++k) {
    const auto slice = window.subspan(MEDITATION_MODEL_CHANNEL_MAP[k] * MEDITATION_SAMPLES, MEDITATION_SAMPLES);
    // Widens to double for the filter. The spans below are taken after this step because assign
    // may move the storage.
    buf.wide[k].assign(slice.begin(), slice.end());
    in[k] = buf.wide[k];
    // Input and output view the same buffer, so the band-stop call reads what the band-pass call
    // wrote.
    io[k] = buf.wide[k];
  }
  // The slices are 1280 samples, far longer than either design's 27-sample padding.
  (void)sosfiltfilt_many(MEDITATION_BANDPASS(), in, io, buf.scratch);
  (void)sosfiltfilt_many(MEDITATION_BANDSTOP(), in, io, buf.scratch);
  for (std::size_t k = 0; k < MEDITATION_MODEL_CHANNELS; ++k)
    for (std::size_t t = 0; t < MEDITATION_SAMPLES; ++t) out[k][t] = static_cast<float>(buf.wide[k][t]);
}

}  // namespace

// Does not check sizes: window must cover each mapped channel in full and out must hold all
// channels times samples.
void build_meditation_input(MeditationFilterMode mode, std::span<const float> window, std::span<float> out) {
  float filtered[MEDITATION_MODEL_CHANNELS][MEDITATION_SAMPLES];
  std::span<const float> src[MEDITATION_MODEL_CHANNELS];
  for (std::size_t k = 0; k < MEDITATION_MODEL_CHANNELS; ++k) {
    src[k] = window.subspan(MEDITATION_MODEL_CHANNEL_MAP[k] * MEDITATION_SAMPLES, MEDITATION_SAMPLES);
  }
  switch (mode) {
    // src keeps pointing at the raw window, so the samples pass through unfiltered.
    case MeditationFilterMode::Disabled: break;
    case MeditationFilterMode::Marvane:
      for (std::size_t k = 0; k < MEDITATION_MODEL_CHANNELS; ++k) {
        marvane_causal_filter(src[k], filtered[k]);
        src[k] = filtered[k];
      }
      break;
    case MeditationFilterMode::SosFiltFilt:
      zero_phase_slices(window, {filtered[0], filtered[1], filtered[2]});
      for (std::size_t k = 0; k < MEDITATION_MODEL_CHANNELS; ++k) src[k] = filtered[k];
      break;
  }
  // Reorders from one channel after another to one time step after another: with three channels,
  // sample 2 of channel 1 goes to index 3 * 2 + 1 = 7.
  for (std::size_t t = 0; t < MEDITATION_SAMPLES; ++t)
    for (std::size_t k = 0; k < MEDITATION_MODEL_CHANNELS; ++k) out[MEDITATION_MODEL_CHANNELS * t + k] = src[k][t];
}

std::vector<float> build_meditation_input(MeditationFilterMode mode, std::span<const float> window) {
  std::vector<float> out(MEDITATION_INPUT_LEN);
  build_meditation_input(mode, window, out);
  return out;
}

namespace {

// Clamps to [0, 1] and scales to percent; NaN passes through as NaN.
float to_percent(float v) {
  // Both comparisons are false for NaN, which is why it gets through.
  if (v < 0.0f) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  return 100.0f * v;
}

}  // namespace

Result<MeditationScores> evaluate_meditation(MeditationState& state, std::span<const float> window) {
  if (window.size() != MEDITATION_WINDOW_LEN) {
    return err(fmt::format("Meditation model input length must be exactly {} ({} channels * {} samples), got {}",
                           MEDITATION_WINDOW_LEN, MEDITATION_CHANNELS, MEDITATION_SAMPLES, window.size()));
  }
  if (!state.predictor) return err("meditation model is not loaded");
  float input[MEDITATION_INPUT_LEN];
  build_meditation_input(state.filter_mode, window, input);
  auto output = state.predictor->predict(input);
  // The early returns come before the averages are touched, so a failed window leaves the
  // smoothing history as it was.
  if (!output) return err(std::move(output).error());
  const auto& out = output.value();
  if (out.size() < 2) return err(fmt::format("meditation model output too short: {}", out.size()));
  const float calmness_raw = to_percent(out[0]);
  const float awareness_raw = to_percent(out[1]);
  MeditationScores s;
  s.calmness = moving_average_push(state.calmness, calmness_raw);
  s.awareness = moving_average_push(state.awareness, awareness_raw);
  // Weighted from the smoothed values, not the raw ones: calmness 50 and awareness 100 give 40 +
  // 20 = 60.
  s.meditation = 0.8f * s.calmness + 0.2f * s.awareness;
  return s;
}

Result<MeditationState> load_meditation_model() {
  auto predictor = load_meditation_predictor();
  if (!predictor) return err(std::move(predictor).error());
  log::info("orvik_sdk::algo::meditation", "Meditation model initialized");
  MeditationState state;
  state.predictor = std::move(predictor).value();
  // This is just the starting mode; evaluate_meditation reads the field anew for each window.
  state.filter_mode = MeditationFilterMode::Marvane;
  return state;
}

}  // namespace orvik::algo
