// Feeds arbitrary packet sequences (channel counts, rates, lengths, non-finite values) through
// the analytics engine with both analyses on, the emotion window entry and filter changes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "algo/engine.hpp"

namespace {

namespace algo = orvik::algo;

// Cheap stand-in for the model: the fuzzer is after the windowing, not the network.
class MeanPredictor : public algo::MeditationPredictor {
 public:
  orvik::Result<std::vector<float>> predict(std::span<const float> input) override {
    if (input.size() != algo::MEDITATION_INPUT_LEN) return orvik::err("bad input length");
    float sum = 0.0f;
    for (float v : input) sum += v;
    return std::vector<float>{sum * 1e-3f, 0.5f};
  }
};

void setup_once() {
  static const bool done = [] {
    const auto model = std::filesystem::path(__FILE__).parent_path() / "../../tools/emotion_model/emotion_v2.bin";
    (void)algo::load_emotion_model(model.string());
    algo::algo_initialize([]() -> orvik::Result<algo::MeditationState> {
      algo::MeditationState s;
      s.predictor = std::make_unique<MeanPredictor>();
      return s;
    });
    return true;
  }();
  (void)done;
}

}  // namespace

// Records: [kind][channels][rate code][count lo][count hi] then count floats.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setup_once();
  std::size_t pos = 0;
  std::vector<float> values;
  while (pos + 5 <= size) {
    const std::uint8_t kind = data[pos] % 4;
    const std::size_t channels = data[pos + 1] % 10;
    static constexpr std::uint32_t rates[4] = {0, 256, 250, 512};
    const std::uint32_t rate = rates[data[pos + 2] % 4];
    const std::size_t count = (data[pos + 3] | (std::size_t(data[pos + 4]) << 8)) % 8192;
    pos += 5;
    values.assign(count, 0.0f);
    const std::size_t avail = std::min(count, (size - pos) / 4);
    if (avail) std::memcpy(values.data(), data + pos, avail * 4);
    pos += avail * 4;
    // Short inputs repeat their values so that windows still fall due.
    for (std::size_t i = avail; i < count; ++i) values[i] = avail ? values[i % avail] : float(i % 97);
    const std::string device = "dev" + std::to_string(channels % 3);
    switch (kind) {
      case 0:
      case 1: algo::engine_feed_eeg(device, algo::EegInput{values, rate}, channels); break;
      case 2:
        values.resize(algo::EMOTION_WINDOW_VALUES, 1.0f);
        algo::eeg_engine_feed_emotion_window(device, std::span<const float, algo::EMOTION_WINDOW_VALUES>(values));
        break;
      case 3: algo::set_meditation_filter_mode(static_cast<algo::MeditationFilterMode>(channels % 3)); break;
    }
  }
  return 0;
}
