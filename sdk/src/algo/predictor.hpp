// MeditationPredictor: runs the meditation model on one prepared input window.
// Implemented by the TensorFlow Lite C backend (tflite/predictor.hpp) and by the
// built-in inference engine (FallbackBackend below).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "algo/nn/plan.hpp"
#include "common/result.hpp"

namespace orvik::algo {

class MeditationPredictor {
 public:
  virtual ~MeditationPredictor() = default;
  // `input`: 3840 float32 values (1280 time steps x 3 channels, time-major).
  // Result: the model's output 0 as float32 values, or the error's text.
  virtual Result<std::vector<float>> predict(std::span<const float> input) = 0;
};

// The built-in engine's predictor: input 0's shape resolved at load, and the runnable plan.
// The plan owns its buffers, so one predictor serves one caller at a time (the ENGINE lock).
class FallbackBackend final : public MeditationPredictor {
 public:
  // Reads the model, logs its inputs, outputs and the resolved input shape, and plans it.
  // The bytes are not referenced after loading.
  static Result<std::unique_ptr<FallbackBackend>> load(std::span<const std::uint8_t> model);

  Result<std::vector<float>> predict(std::span<const float> input) override;

  const std::vector<int>& input_shape() const { return input_shape_; }

 private:
  FallbackBackend(std::vector<int> input_shape, nn::Plan plan)
      : input_shape_(std::move(input_shape)), plan_(std::move(plan)) {}

  std::vector<int> input_shape_;
  nn::Plan plan_;
};

}  // namespace orvik::algo
