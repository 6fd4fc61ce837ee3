/*
 * Filters heartbeat intervals and turns them into a stress score per device. update_stress holds
 * the engine lock while it finds or creates the device's state and runs stress_add_intervals,
 * which rescores the whole ring after each interval accepted with the ring full. The meditation
 * value is copied under the same lock, so the correction and the callback work on local values.
 */
#include "algo/stress.hpp"

#include <cmath>
#include <mutex>
#include <string>

#include "algo/engine.hpp"

namespace orvik::algo {

std::optional<float> stress_add_intervals(StressState& s, std::span<const std::uint32_t> rr_ms) {
  std::optional<float> score;
  for (const std::uint32_t raw : rr_ms) {
    const float r = static_cast<float>(raw);
    // The first five accepted intervals pass on the range check alone, as there is no mean of five
    // to compare with yet.
    const bool history = s.filled || s.write_index > 4;
    if (r < STRESS_RR_MIN_MS || r > STRESS_RR_MAX_MS) continue;
    if (history) {
      float sum = 0.0f;
      // Adding the length first keeps the unsigned index from wrapping: with write_index 2, k = 5
      // reads slot 37.
      for (std::size_t k = 1; k <= 5; ++k) sum += s.rr_ring[(s.write_index + STRESS_RING_LEN - k) % STRESS_RING_LEN];
      const float m5 = sum / 5.0f;
      if (std::fabs(r - m5) > STRESS_OUTLIER_MS) continue;
    }
    s.rr_ring[s.write_index] = r;
    s.write_index += 1;
    if (s.write_index == STRESS_RING_LEN) {
      s.write_index = 0;
      s.filled = true;
    }
    if (s.filled) score = stress_raw_score(s.rr_ring);
  }
  return score;
}

float stress_raw_score(const std::array<float, STRESS_RING_LEN>& ring) {
  float sum = 0.0f;
  for (float v : ring) sum += v;
  const float mean = sum / static_cast<float>(STRESS_RING_LEN);
  float sq = 0.0f;
  for (float v : ring) sq += (v - mean) * (v - mean);
  const float sdnn = std::sqrt(sq / static_cast<float>(STRESS_RING_LEN - 1));
  // Low variation means high stress: an SDNN of 20 ms gives 100, and about 62 ms or more gives 0.
  float d = 118.0f * std::exp(0.045f * (20.0f - sdnn)) - 18.0f;
  if (d < 0.0f) d = 0.0f;
  if (d > 100.0f) d = 100.0f;
  return d;
}

float stress_final_score(float d, std::optional<float> meditation) {
  // The negated range test also turns away NaN.
  if (!meditation || !(*meditation >= 0.0f && *meditation <= 100.0f)) return d;
  const float m = *meditation;
  // With d = 40, m = 25 gives adj 30 and a score of 58; m = 75 gives adj -20 and 28.
  const float adj = m < 50.0f ? (100.0f - d) * (50.0f - m) / 50.0f : d * (m - 50.0f) / -50.0f;
  float s = d + 0.6f * adj;
  if (s < 0.0f) s = 0.0f;
  if (s > 100.0f) s = 100.0f;
  return s;
}

void update_stress(std::string_view device_id, std::span<const std::uint32_t> rr_ms, std::uint32_t confidence) {
  std::optional<float> raw;
  std::optional<float> meditation;
  {
    Engine& engine = ENGINE();
    std::lock_guard lock(engine.mutex);
    EngineState& st = engine.state;
    if (!st.initialised || !st.stress_ready) return;
    const std::string id(device_id);
    auto it = st.stress_devices.find(id);
    if (it == st.stress_devices.end()) {
      StressState fresh;
      fresh.min_confidence = st.stress_parameter;
      it = st.stress_devices.emplace(id, fresh).first;
    }
    if (confidence >= it->second.min_confidence) raw = stress_add_intervals(it->second, rr_ms);
    if (auto m = st.last_meditation.find(id); m != st.last_meditation.end()) meditation = m->second;
  }
  if (!raw) return;
  STRESS_CALLBACK().call(std::string(device_id), stress_final_score(*raw, meditation));
}

}  // namespace orvik::algo
