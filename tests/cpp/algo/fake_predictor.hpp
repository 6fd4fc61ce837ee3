// A MeditationPredictor that answers with chosen outputs and keeps the inputs it was given.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/predictor.hpp"

namespace orvik::testing {

struct FakePredictorLog {
  std::vector<std::vector<float>> inputs;
  // Answers in order; once used up, the last one repeats. An empty vector answers {0.5, 0.5}.
  std::deque<orvik::Result<std::vector<float>>> answers;
};

class FakePredictor : public orvik::algo::MeditationPredictor {
 public:
  explicit FakePredictor(std::shared_ptr<FakePredictorLog> log) : log_(std::move(log)) {}
  orvik::Result<std::vector<float>> predict(std::span<const float> input) override {
    log_->inputs.emplace_back(input.begin(), input.end());
    if (log_->answers.empty()) return std::vector<float>{0.5f, 0.5f};
    auto a = log_->answers.front();
    if (log_->answers.size() > 1) log_->answers.pop_front();
    return a;
  }

 private:
  std::shared_ptr<FakePredictorLog> log_;
};

}  // namespace orvik::testing
