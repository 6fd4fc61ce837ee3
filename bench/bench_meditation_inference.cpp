// One inference of the embedded meditation model with each backend, and the built-in
// engine's time as a ratio to the TensorFlow Lite C library's, measured in the same run.
#include <chrono>
#include <cstdio>
#include <random>

#include <benchmark/benchmark.h>

#include "algo/backend.hpp"
#include "algo/tflite/predictor.hpp"

namespace {

std::vector<float> eeg_window() {
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0.0f, 20.0f);
  std::vector<float> v(3840);
  for (auto& x : v) x = d(rng);
  return v;
}

std::unique_ptr<orvik::algo::MeditationPredictor> predictor(const char* library) {
  auto p = orvik::algo::load_meditation_predictor(orvik::algo::PredictorSource{{}, library});
  if (!p.ok()) {
    std::fprintf(stderr, "load failed: %s\n", p.error().c_str());
    std::abort();
  }
  return std::move(p).value();
}

std::unique_ptr<orvik::algo::MeditationPredictor> tflitec() { return predictor(ORVIK_TFLITE_LIB); }
std::unique_ptr<orvik::algo::MeditationPredictor> fallback() {
  return predictor("/nonexistent/libtensorflowlite_c.so");
}

void run(benchmark::State& state, orvik::algo::MeditationPredictor& p) {
  const auto input = eeg_window();
  for (auto _ : state) {
    auto out = p.predict(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel("per window");
}

void BM_MeditationInference_TfliteC(benchmark::State& state) {
  auto p = tflitec();
  run(state, *p);
}
void BM_MeditationInference_Fallback(benchmark::State& state) {
  auto p = fallback();
  run(state, *p);
}

// Both backends timed alternately in one loop, so machine load affects them alike;
// reports microseconds per window for each and the fallback / C library ratio.
void BM_MeditationInference_FallbackOverTfliteC(benchmark::State& state) {
  auto c = tflitec();
  auto f = fallback();
  const auto input = eeg_window();
  using clock = std::chrono::steady_clock;
  clock::duration tc{}, tf{};
  std::int64_t n = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    auto a = c->predict(input);
    auto t1 = clock::now();
    auto b = f->predict(input);
    auto t2 = clock::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    tc += t1 - t0;
    tf += t2 - t1;
    ++n;
  }
  const double us_c = std::chrono::duration<double, std::micro>(tc).count() / static_cast<double>(n);
  const double us_f = std::chrono::duration<double, std::micro>(tf).count() / static_cast<double>(n);
  state.counters["tflitec_us"] = us_c;
  state.counters["fallback_us"] = us_f;
  state.counters["fallback_ratio"] = us_f / us_c;
}

}  // namespace

BENCHMARK(BM_MeditationInference_TfliteC)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeditationInference_Fallback)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeditationInference_FallbackOverTfliteC)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
