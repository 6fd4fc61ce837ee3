// MovingAverage: the mean of the last ten scores, used to smooth meditation outputs.
// The buffer starts filled with 30.0, but those fill values never take part in a mean.
#pragma once

#include <array>
#include <cstddef>

namespace orvik::algo {

struct MovingAverage {
  static constexpr std::size_t LEN = 10;
  std::array<float, LEN> buffer{30.0f, 30.0f, 30.0f, 30.0f, 30.0f, 30.0f, 30.0f, 30.0f, 30.0f, 30.0f};
  std::size_t index = 0;
  bool full = false;
};

// Stores `value` and returns the mean of the last min(pushes, 10) values.
float moving_average_push(MovingAverage& avg, float value);

}  // namespace orvik::algo
