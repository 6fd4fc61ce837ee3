// One device-second of EEG through the engine at 256 Hz (7 channels, 32-sample packets) with
// the embedded meditation model and the emotion model loaded: the analytics cost of one
// streaming headset, as microseconds per device-second and as a share of one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "algo/engine.hpp"

namespace {

namespace algo = orvik::algo;

constexpr std::size_t kChannels = 7;
constexpr std::size_t kPacketSamples = 32;
// Emotion windows fall due every 3 s and meditation windows every 1 s: three seconds per
// iteration give a steady mix, reported per second.
constexpr std::size_t kSeconds = 3;

std::vector<std::vector<float>> make_packets(std::size_t seconds) {
  std::vector<std::vector<float>> packets;
  std::size_t n = 0;
  for (std::size_t p = 0; p < seconds * 256 / kPacketSamples; ++p) {
    std::vector<float> v(kPacketSamples * kChannels);
    for (std::size_t s = 0; s < kPacketSamples; ++s, ++n) {
      const double t = static_cast<double>(n) / 256.0;
      for (std::size_t c = 0; c < kChannels; ++c)
        v[s * kChannels + c] = static_cast<float>(20.0 * std::sin(2 * std::numbers::pi * 10 * t + c) +
                                                  6.0 * std::sin(2 * std::numbers::pi * 21 * t) +
                                                  2.0 * std::sin(2 * std::numbers::pi * 50 * t) + 3.0 * c);
    }
    packets.push_back(std::move(v));
  }
  return packets;
}

void BM_EngineDeviceSecond(benchmark::State& state) {
  algo::algo_shutdown();
  if (auto e = algo::load_emotion_model(std::string(ORVIK_SOURCE_DIR) + "/tools/emotion_model/emotion_v2.bin")) {
    state.SkipWithError(e->display().c_str());
    return;
  }
  algo::algo_initialize(algo::load_meditation_model);
  const auto mode = static_cast<algo::MeditationFilterMode>(state.range(0));
  algo::set_meditation_filter_mode(mode);
  int meditation = 0, emotion = 0;
  algo::register_meditation_callback([&](const std::string&, float, float, float) { ++meditation; });
  algo::register_emotion_callback([&](const std::string&, float, float) { ++emotion; });
  algo::register_emotion_quality_callback([&](const std::string&, std::uint32_t, std::uint64_t, bool) { ++emotion; });

  const auto packets = make_packets(kSeconds);
  // Fill both rings first so every iteration runs the steady-state analyses.
  for (int warm = 0; warm < 3; ++warm)
    for (const auto& p : packets) algo::engine_feed_eeg("bench", algo::EegInput{p, 256}, kChannels);
  meditation = emotion = 0;
  for (auto _ : state) {
    for (const auto& p : packets) algo::engine_feed_eeg("bench", algo::EegInput{p, 256}, kChannels);
  }
  const double seconds = static_cast<double>(state.iterations() * kSeconds);
  state.counters["meditation_per_s"] = meditation / seconds;
  state.counters["emotion_per_s"] = emotion / seconds;
  // Rates over the measured time, inverted: time per device-second, and that as a share of
  // one core for one headset streaming in real time.
  const auto per = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
  state.counters["us_per_device_s"] = benchmark::Counter(seconds * 1e-6, per);
  state.counters["core_share_pct"] = benchmark::Counter(seconds * 1e-2, per);
  state.SetLabel(std::string(algo::meditation_filter_mode_name(mode)) + ", time per 3 device-seconds");
  algo::register_meditation_callback(nullptr);
  algo::register_emotion_callback(nullptr);
  algo::register_emotion_quality_callback(nullptr);
  algo::algo_shutdown();
}
BENCHMARK(BM_EngineDeviceSecond)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
