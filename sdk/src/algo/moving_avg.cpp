/*
 * Smooths a stream of scores with a ring buffer, re-adding the stored values on every push so that
 * rounding errors never build up.
 */
#include "algo/moving_avg.hpp"

namespace orvik::algo {

float moving_average_push(MovingAverage& avg, float value) {
  avg.buffer[avg.index] = value;
  avg.index += 1;
  std::size_t n;
  if (avg.index >= MovingAverage::LEN) {
    avg.index = 0;
    avg.full = true;
    n = MovingAverage::LEN;
  } else {
    n = avg.full ? MovingAverage::LEN : avg.index;
  }
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += avg.buffer[i];
  return sum / static_cast<float>(n);
}

}  // namespace orvik::algo
