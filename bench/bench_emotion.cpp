// One emotion window through the emotion stage: cleaning, 91 features, QC and two forests of
// 200 trees (the example model), plus the parts on their own. emotion_peer.py compares the
// feature extraction with NumPy/SciPy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "algo/emotion_runtime.hpp"
#include "log/log.hpp"

namespace {

using namespace orvik::algo;

// Loads a whole file given relative to the source tree. A file that cannot be opened reads as
// empty, so missing and empty files both end in the same exception.
std::vector<std::uint8_t> read_file(const char* rel) {
  std::ifstream in(std::string(ORVIK_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.empty()) throw std::runtime_error(std::string("missing ") + rel);
  return bytes;
}

const std::vector<std::uint8_t>& model_bytes() {
  static const auto b = read_file("tools/emotion_model/emotion_v2.bin");
  return b;
}

// Parsed on the first call and kept for the rest of the process. If loading throws, the static
// stays uninitialised and the next call tries again.
const EmotionForestModel& model() {
  static const EmotionForestModel m = [] {
    auto r = load_emotion_forest(model_bytes());
    if (!r.ok()) throw std::runtime_error(r.error().display());
    return std::move(r).value();
  }();
  return m;
}

const std::vector<float>& sample_window() {
  static const std::vector<float> w = [] {
    auto bytes = read_file("tests/data/emotion/sample_window.f32");
    std::vector<float> v(EMOTION_WINDOW_VALUES);
    // The smaller of the two sizes bounds the copy: a short file leaves the remaining values at
    // zero and a long one is cut off. The file is taken as raw floats in the machine's own byte
    // order.
    std::memcpy(v.data(), bytes.data(), std::min(bytes.size(), v.size() * sizeof(float)));
    return v;
  }();
  return w;
}

// The view points into the static vector, which stays unchanged, so it can be rebuilt cheaply
// inside the timed loops.
EmotionWindowView window() { return EmotionWindowView(sample_window().data(), EMOTION_WINDOW_VALUES); }

void BM_EmotionWindow(benchmark::State& state) {
  orvik::log::set_max_level(orvik::log::Level::Info);
  EmotionRuntime rt{model(), {}};
  std::size_t accepted = 0;
  for (auto _ : state) {
    auto out = run_emotion_window(&rt, "bench", window());
    // The result is a variant, and only the EmotionScores alternative counts as accepted. With 50
    // such results in 200 iterations, accepted_share is 0.25. A drop in the share means the timing
    // covers more windows that ended without scores.
    accepted += std::holds_alternative<EmotionScores>(out) ? 1 : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["accepted_share"] = static_cast<double>(accepted) / static_cast<double>(state.iterations());
  state.counters["trees"] = static_cast<double>(model().valence_trees.size() + model().arousal_trees.size());
}
BENCHMARK(BM_EmotionWindow)->Unit(benchmark::kMicrosecond);

// Times cleaning and feature extraction together; BM_EmotionCleaning measures the first step
// alone, so the difference between the two approximates the features.
void BM_EmotionFeatures(benchmark::State& state) {
  EmotionCleanWindow cleaned;
  for (auto _ : state) {
    clean_emotion_window(window(), cleaned);
    auto f = emotion_features(cleaned);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_EmotionFeatures)->Unit(benchmark::kMicrosecond);

// The same at each vector instruction-set level (2 AVX-512F, 1 AVX2+FMA, 0 baseline).
void BM_EmotionFeaturesAtLevel(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  // The call returns the level now in force. If that differs from the request, the run is skipped,
  // because its time would otherwise be reported under the wrong level.
  if (set_emotion_simd_level(level) != level) {
    state.SkipWithError("CPU lacks this level");
    set_emotion_simd_level(2);
    return;
  }
  EmotionCleanWindow cleaned;
  for (auto _ : state) {
    clean_emotion_window(window(), cleaned);
    auto f = emotion_features(cleaned);
    benchmark::DoNotOptimize(f);
  }
  // The level outlasts this function, so both exits ask for level 2 again; otherwise later
  // benchmarks would run at the level tested here.
  set_emotion_simd_level(2);
}
BENCHMARK(BM_EmotionFeaturesAtLevel)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_EmotionCleaning(benchmark::State& state) {
  EmotionCleanWindow cleaned;
  for (auto _ : state) {
    clean_emotion_window(window(), cleaned);
    benchmark::DoNotOptimize(cleaned);
  }
}
BENCHMARK(BM_EmotionCleaning)->Unit(benchmark::kMicrosecond);

void BM_EmotionMedian(benchmark::State& state) {
  for (auto _ : state) {
    double sum = 0.0;
    for (std::size_t c = 0; c < EMOTION_CHANNELS; ++c) {
      // Channels lie one after another in the window, so channel 2 starts at 2 *
      // EMOTION_WINDOW_SAMPLES. The fixed-extent span requires exactly EMOTION_WINDOW_SAMPLES
      // values. One iteration covers all channels, and the sum keeps each median in use.
      sum += emotion_channel_median(std::span<const float, EMOTION_WINDOW_SAMPLES>(
          sample_window().data() + c * EMOTION_WINDOW_SAMPLES, EMOTION_WINDOW_SAMPLES));
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_EmotionMedian)->Unit(benchmark::kMicrosecond);

void BM_EmotionForests(benchmark::State& state) {
  EmotionCleanWindow cleaned;
  clean_emotion_window(window(), cleaned);
  const auto f = emotion_features(cleaned);
  std::array<float, EMOTION_FEATURE_COUNT> x{};
  // The forests take float inputs. Extraction and narrowing happen once before the loop, so only
  // the two predictions are timed.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(f[i]);
  for (auto _ : state) {
    auto v = predict_forest(model().valence_trees, x);
    auto a = predict_forest(model().arousal_trees, x);
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_EmotionForests)->Unit(benchmark::kMicrosecond);

void BM_EmotionModelLoad(benchmark::State& state) {
  for (auto _ : state) {
    // Parses bytes already held in memory. The result is also destroyed within each iteration, so
    // releasing the model is part of the time.
    auto r = load_emotion_forest(model_bytes());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model_bytes().size()));
}
BENCHMARK(BM_EmotionModelLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
