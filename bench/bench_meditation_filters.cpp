// Meditation window preprocessing: the three 1280-sample slices in each filter mode, the
// zero-phase path alone in float64 (what SciPy is compared with), and a full evaluation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "algo/iir.hpp"
#include "algo/meditation.hpp"

namespace {

namespace algo = orvik::algo;

// The same window bench/meditation_filters_peer.py builds: channel c, sample t.
std::vector<float> test_window() {
  std::vector<float> w(algo::MEDITATION_WINDOW_LEN);
  for (std::size_t c = 0; c < 7; ++c)
    for (std::size_t t = 0; t < 1280; ++t) {
      // Time in seconds at 256 samples per second; 1280 samples make a five-second window.
      const double x = static_cast<double>(t) / 256.0;
      // Samples are stored channel by channel, so channel 1 begins at index 1280. The phase, the
      // offset and the slow sine all depend on c, which makes the channels distinct: the slow sine
      // runs at 1.3 Hz in channel 0 and 9.1 Hz in channel 6.
      w[c * 1280 + t] = static_cast<float>(20.0 * std::sin(2 * std::numbers::pi * 10 * x + c) +
                                           8.0 * std::sin(2 * std::numbers::pi * 50 * x) +
                                           3.0 * std::sin(2 * std::numbers::pi * 1.3 * x * (c + 1)) + c);
    }
  return w;
}

void BM_MeditationInput(benchmark::State& state) {
  const auto mode = static_cast<algo::MeditationFilterMode>(state.range(0));
  const auto window = test_window();
  std::vector<float> out(algo::MEDITATION_INPUT_LEN);
  for (auto _ : state) {
    algo::build_meditation_input(mode, window, out);
    benchmark::DoNotOptimize(out.data());
    // Together with DoNotOptimize on the pointer, this makes the compiler treat the buffer as
    // read, so the writes into out cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(algo::meditation_filter_mode_name(mode)));
}
BENCHMARK(BM_MeditationInput)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Band-pass then band-stop, zero-phase, on the three model channels in float64: exactly
// the work of scipy.signal.sosfiltfilt(bs, sosfiltfilt(bp, x)) per slice.
void BM_ZeroPhaseSlices(benchmark::State& state) {
  const auto window = test_window();
  const auto& bp = algo::MEDITATION_BANDPASS();
  const auto& bs = algo::MEDITATION_BANDSTOP();
  std::vector<std::vector<double>> slices;
  for (std::size_t c : algo::MEDITATION_MODEL_CHANNEL_MAP)
    slices.emplace_back(window.begin() + c * 1280, window.begin() + c * 1280 + 1280);
  // One row per entry of the channel map; the row count and length must follow the slices if the
  // map or window changes.
  std::vector<std::vector<double>> out(3, std::vector<double>(1280));
  std::vector<std::span<const double>> in_spans(slices.begin(), slices.end());
  // These spans view the same rows as out_spans, so the band-stop pass reads the band-pass result
  // and overwrites it in place. sosfiltfilt_many must therefore keep accepting an input that is
  // also its output. The rows must not be resized while the spans exist. The source slices are
  // only read, so each iteration starts from the same data.
  std::vector<std::span<const double>> mid_spans(out.begin(), out.end());
  std::vector<std::span<double>> out_spans(out.begin(), out.end());
  // Kept outside the loop so that both passes and all iterations share one scratch object.
  algo::FiltFiltScratch scratch;
  const auto kernel = static_cast<algo::ZeroPhaseKernel>(state.range(0));
  for (auto _ : state) {
    (void)algo::sosfiltfilt_many(bp, in_spans, out_spans, scratch, kernel);
    (void)algo::sosfiltfilt_many(bs, mid_spans, out_spans, scratch, kernel);
    benchmark::DoNotOptimize(out[0].data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(kernel == algo::ZeroPhaseKernel::Auto ? "widest kernel" : "portable kernel");
}
BENCHMARK(BM_ZeroPhaseSlices)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Replaces the model with fixed outputs, so that BM_EvaluateMeditation measures the work around
// inference. Non-empty input yields 0.5 and 0.5; empty input yields 0.0 and 0.5.
class ConstantPredictor : public algo::MeditationPredictor {
 public:
  orvik::Result<std::vector<float>> predict(std::span<const float> input) override {
    return std::vector<float>{input.empty() ? 0.0f : 0.5f, 0.5f};
  }
};

void BM_EvaluateMeditation(benchmark::State& state) {
  // One state object serves every iteration, so whatever evaluate_meditation keeps in it carries
  // over from one window to the next. It also owns the predictor.
  algo::MeditationState med;
  med.predictor = std::make_unique<ConstantPredictor>();
  med.filter_mode = static_cast<algo::MeditationFilterMode>(state.range(0));
  const auto window = test_window();
  for (auto _ : state) {
    auto r = algo::evaluate_meditation(med, window);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(algo::meditation_filter_mode_name(med.filter_mode)));
}
// The arguments are cast directly to MeditationFilterMode, so they must stay in step with that
// enum's values.
BENCHMARK(BM_EvaluateMeditation)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
