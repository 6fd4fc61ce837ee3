// The emotion stage: a loaded model with each device's quality and result history, and the run
// of one window through cleaning, features, quality control and the forests. Results are
// returned as values; the engine delivers them to the callbacks after releasing its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "algo/emotion_features.hpp"
#include "algo/emotion_forest.hpp"
#include "algo/emotion_window.hpp"
#include "common/result.hpp"

namespace orvik::algo {

enum class EmotionQcReason : std::uint8_t {
  NonFiniteOrFlat = 0,
  BroadbandPowerOutlier = 1,
  HighFrequencyEmgLike = 2,
  MobilityTransient = 3,
};

inline constexpr std::uint32_t emotion_qc_bit(EmotionQcReason r) { return 1u << static_cast<std::uint32_t>(r); }
std::string_view emotion_qc_reason_name(EmotionQcReason r);

// The reasons found for one feature vector, in rule order (empty: the window passes).
std::vector<EmotionQcReason> emotion_qc_reasons(const EmotionFeatures& features, const EmotionQcParams& qc);

struct EmotionDeviceState {
  std::deque<std::pair<float, float>> history;  // (valence, arousal) probabilities, oldest first
  std::uint64_t consecutive_rejections = 0;
};

struct EmotionRuntime {
  EmotionForestModel model;  // always one with QC parameters
  std::unordered_map<std::string, EmotionDeviceState> devices;
};

// An accepted window: the smoothed scores, 0 to 100.
struct EmotionScores {
  float valence = 0.0f;
  float arousal = 0.0f;
};

// A window refused by quality control.
struct EmotionQualityRejection {
  std::uint32_t mask = 0;
  std::uint64_t consecutive_rejections = 0;
  bool unavailable = false;
};

// Nothing (no runtime, or inference failed), an accepted pair, or a rejection.
using EmotionOutcome = std::variant<std::monostate, EmotionScores, EmotionQualityRejection>;

inline constexpr std::size_t EMOTION_HISTORY = 5;

// Imputation, both forests, history update and smoothing for a window that passed QC. On an
// error the device state is left untouched.
Result<EmotionScores, EmotionModelError> accept_emotion_window(const EmotionForestModel& model,
                                                               EmotionDeviceState& state,
                                                               std::string_view device_id,
                                                               const EmotionFeatures& features);

// Called with the engine lock held; logs rejections and inference failures itself.
EmotionOutcome run_emotion_window(EmotionRuntime* runtime, std::string_view device_id, EmotionWindowView window);

}  // namespace orvik::algo
