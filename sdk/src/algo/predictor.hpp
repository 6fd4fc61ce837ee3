// MeditationPredictor: runs the meditation model on one prepared input window.
// Implemented by the TensorFlow Lite C backend and by the fallback inference engine.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace orvik::algo {

class MeditationPredictor {
 public:
  virtual ~MeditationPredictor() = default;
  // `input`: 3840 float32 values (1280 time steps x 3 channels, time-major).
  // Result: the model's output 0 as float32 values, or the error's text.
  virtual Result<std::vector<float>> predict(std::span<const float> input) = 0;
};

}  // namespace orvik::algo
