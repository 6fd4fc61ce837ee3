// The emotion stage of the analytics engine.
#include "algo/emotion_runtime.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "log/log.hpp"

namespace orvik::algo {

namespace {

// Turns one window of device signal into valence and arousal scores, or into a quality rejection.
// run_emotion_window cleans the window, extracts features and runs the quality checks; if no check
// fires, accept_emotion_window runs both forests and smooths the result over the device's recent
// windows. Each device has its own state in the runtime, holding the score history and the count
// of rejections in a row, so windows must arrive in time order. That state is changed in place
// without a lock here, so concurrent calls on one runtime need outside synchronisation.
constexpr std::string_view kTarget = "orvik_sdk::algo::engine";

// Rounds to the nearest float32 the way IEEE conversion does, out-of-range values becoming
// infinite, without relying on the undefined out-of-range cast.
float narrow_to_float(double v) {
  // FLT_MAX is 2^128 - 2^104, so this bound is 2^128 - 2^103. A value exactly on it is a tie that
  // rounds to even, which is infinity, hence the >= below; anything between FLT_MAX and the bound
  // becomes FLT_MAX.
  constexpr double kOverflow = static_cast<double>(FLT_MAX) + 0x1p103;  // half an ulp above FLT_MAX
  if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) {
    if (std::fabs(v) >= kOverflow) return std::copysign(INFINITY, static_cast<float>(std::signbit(v) ? -1 : 1));
    return std::signbit(v) ? -FLT_MAX : FLT_MAX;
  }
  return static_cast<float>(v);
}

// Takes a copy because sorting reorders it. The vector must not be empty, since n = 0 would index
// before the start. An even count averages the middle pair: {0.2, 0.6} gives 0.4.
float median_of(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0f;
}

std::size_t count_z_outliers(const std::array<double, 5>& values, const std::array<double, 5>& median,
                             const std::array<double, 5>& scale, double threshold) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < 5; ++k) {
    // The comparison is strict, and a NaN z-score compares false, so a NaN channel is not counted
    // as an outlier.
    if (std::fabs(values[k] - median[k]) / scale[k] > threshold) ++n;
  }
  return n;
}

}  // namespace

std::string_view emotion_qc_reason_name(EmotionQcReason r) {
  switch (r) {
    case EmotionQcReason::NonFiniteOrFlat: return "NonFiniteOrFlat";
    case EmotionQcReason::BroadbandPowerOutlier: return "BroadbandPowerOutlier";
    case EmotionQcReason::HighFrequencyEmgLike: return "HighFrequencyEmgLike";
    case EmotionQcReason::MobilityTransient: return "MobilityTransient";
  }
  return "Unknown";
}

std::vector<EmotionQcReason> emotion_qc_reasons(const EmotionFeatures& f, const EmotionQcParams& qc) {
  std::vector<EmotionQcReason> reasons;
  std::size_t finite = 0;
  for (double v : f) finite += std::isfinite(v) ? 1 : 0;
  // With 91 features a single NaN or infinity is enough: 90/91 is about 0.989, below 0.99.
  if (static_cast<double>(finite) / static_cast<double>(EMOTION_FEATURE_COUNT) < 0.99) {
    reasons.push_back(EmotionQcReason::NonFiniteOrFlat);
  }
  std::array<double, 5> broad{}, mobility{};
  std::size_t gamma_high = 0;
  for (std::size_t k = 0; k < 5; ++k) {
    double sum = 0.0;
    for (std::size_t b = 0; b < EMOTION_BANDS; ++b) {
      const double v = f[10 * b + k];
      // Band powers are stored as log10, so they are summed in linear units and converted back:
      // two bands at 1.0 give 20, or about 1.3. NaN bands are skipped, and EMOTION_EPS keeps the
      // logarithm finite if nothing was added.
      if (!std::isnan(v)) sum += std::pow(10.0, v);
    }
    broad[k] = std::log10(EMOTION_EPS + sum);
    mobility[k] = f[55 + k];
    if (f[45 + k] > qc.gamma_ratio_threshold) ++gamma_high;
  }
  if (count_z_outliers(broad, qc.broad_median, qc.broad_scale, qc.z_threshold) >= 2) {
    reasons.push_back(EmotionQcReason::BroadbandPowerOutlier);
  }
  if (gamma_high >= 3) reasons.push_back(EmotionQcReason::HighFrequencyEmgLike);
  if (count_z_outliers(mobility, qc.mobility_median, qc.mobility_scale, qc.z_threshold) >= 2) {
    reasons.push_back(EmotionQcReason::MobilityTransient);
  }
  return reasons;
}

Result<EmotionScores, EmotionModelError> accept_emotion_window(const EmotionForestModel& model,
                                                               EmotionDeviceState& state,
                                                               std::string_view device_id,
                                                               const EmotionFeatures& features) {
  std::array<float, EMOTION_FEATURE_COUNT> x{};
  for (std::size_t i = 0; i < EMOTION_FEATURE_COUNT; ++i) {
    const float v = narrow_to_float(features[i]);
    // Tested after narrowing, so a finite double too large for float32 is also refused as
    // infinite, while NaN is replaced by the model's median for that feature.
    if (std::isnan(v)) {
      x[i] = model.imputer_medians[i];
    } else if (std::isinf(v)) {
      return err(EmotionModelError::infinite_feature(i, v));
    } else {
      x[i] = v;
    }
  }
  auto valence = predict_forest(model.valence_trees, x);
  if (!valence.ok()) return err(std::move(valence).error());
  auto arousal = predict_forest(model.arousal_trees, x);
  if (!arousal.ok()) return err(std::move(arousal).error());

  // State changes only after both forests succeed, so a failed inference leaves the history and
  // the rejection count as they were.
  state.consecutive_rejections = 0;
  state.history.emplace_back(valence.value(), arousal.value());
  while (state.history.size() > EMOTION_HISTORY) state.history.pop_front();
  std::vector<float> vs, as;
  for (const auto& [v, a] : state.history) {
    vs.push_back(v);
    as.push_back(a);
  }
  // Valence and arousal medians are taken independently and include the current window. Valences
  // 0.2, 0.6 and 0.5 give a score of 50.
  EmotionScores scores{100.0f * median_of(std::move(vs)), 100.0f * median_of(std::move(as))};
  log::debug(kTarget, "Emotion accepted '{}': valence={:.2f}, arousal={:.2f}", device_id, scores.valence,
             scores.arousal);
  return scores;
}

EmotionOutcome run_emotion_window(EmotionRuntime* runtime, std::string_view device_id, EmotionWindowView window) {
  if (runtime == nullptr) return std::monostate{};
  static thread_local EmotionCleanWindow cleaned;
  clean_emotion_window(window, cleaned);
  const EmotionFeatures features = emotion_features(cleaned);
  const std::vector<EmotionQcReason> reasons = emotion_qc_reasons(features, runtime->model.qc);

  auto it = runtime->devices.find(std::string(device_id));
  // The entry is created on a device's first window even if that window is rejected, so its
  // rejections count from the start.
  if (it == runtime->devices.end()) it = runtime->devices.emplace(std::string(device_id), EmotionDeviceState{}).first;
  EmotionDeviceState& state = it->second;

  if (!reasons.empty()) {
    state.consecutive_rejections += 1;
    // Two rejections in a row keep the history; the third clears it and reports unavailable, so
    // the next accepted window is scored without older values.
    if (state.consecutive_rejections > 2) state.history.clear();
    EmotionQualityRejection rejection;
    rejection.consecutive_rejections = state.consecutive_rejections;
    rejection.unavailable = state.consecutive_rejections > 2;
    std::string names = "[";
    for (std::size_t i = 0; i < reasons.size(); ++i) {
      rejection.mask |= emotion_qc_bit(reasons[i]);
      if (i) names += ", ";
      names += emotion_qc_reason_name(reasons[i]);
    }
    names += ']';
    log::warn(kTarget, "Emotion QC rejected '{}': {} (mask=0x{:02x}, consecutive={}, unavailable={})", device_id,
              names, rejection.mask, rejection.consecutive_rejections, rejection.unavailable);
    return rejection;
  }

  auto scores = accept_emotion_window(runtime->model, state, device_id, features);
  if (!scores.ok()) {
    log::warn(kTarget, "Emotion inference failed for '{}': {}", device_id, scores.error().display());
    // The caller gets the same empty outcome as for a null runtime; the cause appears only in the
    // log.
    return std::monostate{};
  }
  return scores.value();
}

}  // namespace orvik::algo
