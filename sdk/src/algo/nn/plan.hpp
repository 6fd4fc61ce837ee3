// A runnable plan of a checked model: every shape resolved and every buffer allocated at
// build time, so running it only computes (no allocation, no shape logic).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algo/nn/model.hpp"
#include "common/result.hpp"

namespace orvik::algo::nn {

class Plan {
 public:
  // `input_shapes`: one fixed shape per model input, matching the input's signature
  // (free dimensions may take any size, fixed ones must stay).
  static Result<Plan> build(const Model& model, const std::vector<std::vector<int>>& input_shapes);

  // One float32 array per model input, each of exactly its shape's element count.
  Result<void> run(std::span<const std::span<const float>> inputs);

  std::size_t output_count() const { return outputs_.size(); }
  const std::vector<int>& output_shape(std::size_t i) const;
  DType output_type(std::size_t i) const { return DType::Float32; }
  // Valid until the next run.
  std::span<const float> output(std::size_t i) const;

  // Multiply-adds (or comparable element operations) of one run.
  std::int64_t cost() const { return cost_; }

  struct Step;
  struct Value {
    std::vector<int> shape;
    std::vector<float> data;
  };

  Plan();
  Plan(Plan&&) noexcept;
  Plan& operator=(Plan&&) noexcept;
  ~Plan();

 private:
  std::vector<Value> values_;   // indexed by model tensor
  std::vector<Step> steps_;
  std::vector<int> inputs_;
  std::vector<int> outputs_;
  std::int64_t cost_ = 0;
};

// The shape resolution of the backend choice: a free dimension becomes 1, a fixed one stays.
std::vector<int> resolve_free_dims(std::span<const int> signature);

}  // namespace orvik::algo::nn
