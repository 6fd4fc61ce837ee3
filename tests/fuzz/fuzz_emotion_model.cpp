// Fuzzes the emotion model reader; an accepted model must also be safe to predict with.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "algo/emotion_forest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto model = orvik::algo::load_emotion_forest(std::span<const std::uint8_t>(data, size));
  if (!model.ok()) {
    if (model.error().display().empty()) __builtin_trap();
    return 0;
  }
  std::array<float, orvik::algo::EMOTION_FEATURE_COUNT> x{};
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 7) - 3.0f;
  for (const auto* forest : {&model.value().valence_trees, &model.value().arousal_trees}) {
    auto p = orvik::algo::predict_forest(*forest, x);
    // Loaded forests are non-empty with forward children, so the walk always reaches a leaf.
    if (!p.ok() || !(p.value() >= 0.0f && p.value() <= 1.0f)) __builtin_trap();
  }
  return 0;
}
