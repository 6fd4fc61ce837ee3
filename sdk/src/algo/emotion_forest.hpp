// The emotion model file: a header in JSON, quality-control parameters, imputer medians and
// two random forests (valence, arousal), read and validated in one forward pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace orvik::algo {

inline constexpr std::size_t EMOTION_FEATURE_COUNT = 91;
inline constexpr std::uint16_t EMOTION_LEAF_FEATURE = 65534;
inline constexpr std::uint32_t EMOTION_MAX_HEADER_BYTES = 1048576;
inline constexpr std::uint64_t EMOTION_MAX_TREES = 10000;
inline constexpr std::uint64_t EMOTION_MAX_NODES = 10000000;
// A model file larger than this is refused before it is read (real models are a few MB).
inline constexpr std::uint64_t EMOTION_MAX_FILE_BYTES = 256ull * 1024 * 1024;
inline constexpr std::size_t EMOTION_QC_FLOAT_COUNT = 22;

// Why a model file was refused or an emotion window failed; display() is the user-facing text.
class EmotionModelError {
 public:
  enum class Kind {
    Truncated,
    BadMagic,
    HeaderTooLarge,
    HeaderJson,
    Contract,
    Structure,
    InfiniteFeature,
    TrailingBytes,
    ReadFailure,
    NoV2Qc,
  };

  static EmotionModelError truncated(std::string what);
  static EmotionModelError bad_magic(std::span<const std::uint8_t, 8> magic);
  static EmotionModelError header_too_large(std::uint32_t length);
  static EmotionModelError header_json(std::string reader_error);
  static EmotionModelError contract(std::string text);
  static EmotionModelError structure(std::string text);
  static EmotionModelError infinite_feature(std::size_t index, float value);
  static EmotionModelError trailing_bytes(std::size_t count);
  static EmotionModelError read_failure(std::string system_error);
  static EmotionModelError no_v2_qc();

  Kind kind() const { return kind_; }
  // The variable part of the message (the item, the reader's text, ...); empty for NoV2Qc.
  const std::string& detail() const { return detail_; }
  const std::string& display() const { return display_; }

 private:
  EmotionModelError(Kind kind, std::string detail, std::string display)
      : kind_(kind), detail_(std::move(detail)), display_(std::move(display)) {}
  Kind kind_;
  std::string detail_;
  std::string display_;
};

struct EmotionForestSections {
  std::uint64_t qc_offset = 0;
  std::uint64_t qc_float_count = 0;
  std::uint64_t imputer_offset = 0;
  std::uint64_t forest_offset = 0;
};

// The JSON header as read; the contract checks run on it afterwards.
struct EmotionForestHeader {
  std::string format;
  std::optional<std::string> magic;
  std::optional<std::uint64_t> format_version;
  std::optional<std::string> model_version;
  std::string feature_version;
  std::uint64_t feature_count = 0;
  std::vector<std::string> channels;
  double fs = 0.0;
  std::uint64_t window_samples = 0;
  std::uint64_t step_samples = 0;
  std::string endianness;
  std::string float_format = "IEEE754-f32";
  std::optional<std::string> selected_model;
  std::vector<std::string> tasks;
  std::map<std::string, std::uint64_t> tree_counts;
  std::optional<std::uint64_t> alignment_bytes;
  std::vector<std::string> qc_float_order;
  std::optional<EmotionForestSections> sections;
};

// One value per emotion channel (channel order of the header) plus the two thresholds.
struct EmotionQcParams {
  std::array<double, 5> broad_median{};
  std::array<double, 5> broad_scale{};
  std::array<double, 5> mobility_median{};
  std::array<double, 5> mobility_scale{};
  double z_threshold = 0.0;
  double gamma_ratio_threshold = 0.0;
};

// Node 0 is the root; children always have larger indices than their parent.
struct EmotionTree {
  std::vector<std::uint16_t> features;
  std::vector<float> thresholds;
  std::vector<std::int32_t> left_children;
  std::vector<std::int32_t> right_children;
  std::vector<float> leaf_probabilities;
};

struct EmotionForestModel {
  EmotionForestHeader header;
  bool has_qc = false;  // true for V2 files
  EmotionQcParams qc;
  std::array<float, EMOTION_FEATURE_COUNT> imputer_medians{};
  std::vector<EmotionTree> valence_trees;
  std::vector<EmotionTree> arousal_trees;
};

// Parses and validates a whole model file; no partial model is ever returned.
Result<EmotionForestModel, EmotionModelError> load_emotion_forest(std::span<const std::uint8_t> data);

// Mean leaf probability of a forest for one float32 feature vector.
Result<float, EmotionModelError> predict_forest(const std::vector<EmotionTree>& trees,
                                                std::span<const float, EMOTION_FEATURE_COUNT> x);

}  // namespace orvik::algo
