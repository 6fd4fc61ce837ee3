// Channel cleaning of emotion windows.
#include "algo/emotion_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvik::algo {

const std::array<EmotionSosSection, 4> EMOTION_SOS = {{
    {0.028779340909098252, 0.057558681818196504, 0.028779340909098252, 1.0, -0.5279003366575388,
     0.10693069693164378, 0.17003124232508318, 0.00752038668648066},
    {1.0, 2.0, 1.0, 1.0, -0.682974744386553, 0.5044509784006797, 0.7692543467161234, -0.28953071783463524},
    {1.0, -2.0, 1.0, 1.0, -1.9537861323581454, 0.9544171333045115, -0.9680649299504583, 0.9680649299504512},
    {1.0, -2.0, 1.0, 1.0, -1.981317176729763, 0.981920666311718, -0.0, 0.0},
}};

namespace {

constexpr std::size_t N = EMOTION_WINDOW_SAMPLES;
constexpr std::size_t C = EMOTION_CHANNELS;
constexpr std::size_t EXT = N + 2 * EMOTION_PAD;

// Sample-major buffer: the five channels of one instant side by side, so the filter runs the
// five independent recursions in one loop and their latencies overlap.
using Interleaved = std::array<std::array<double, C>, EXT>;

// One pass of the cascade over the buffer, forward or backward, in place.
void sos_pass(Interleaved& buf, bool forward) {
  const std::size_t first = forward ? 0 : EXT - 1;
  double z0[4][C], z1[4][C];
  for (std::size_t s = 0; s < 4; ++s) {
    for (std::size_t c = 0; c < C; ++c) {
      z0[s][c] = EMOTION_SOS[s].z0 * buf[first][c];
      z1[s][c] = EMOTION_SOS[s].z1 * buf[first][c];
    }
  }
  for (std::size_t i = 0; i < EXT; ++i) {
    auto& row = buf[forward ? i : EXT - 1 - i];
    for (std::size_t s = 0; s < 4; ++s) {
      const EmotionSosSection& q = EMOTION_SOS[s];
      for (std::size_t c = 0; c < C; ++c) {
        const double x = row[c];
        const double y = q.b0 * x + z0[s][c];
        z0[s][c] = q.b1 * x - q.a1 * y + z1[s][c];
        z1[s][c] = q.b2 * x - q.a2 * y;
        row[c] = y;
      }
    }
  }
}

}  // namespace

std::vector<float> emotion_window_copy(EmotionWindowView ring, std::size_t start) {
  start %= N;
  std::vector<float> out(EMOTION_WINDOW_VALUES);
  for (std::size_t c = 0; c < C; ++c) {
    const float* src = ring.data() + c * N;
    float* dst = out.data() + c * N;
    std::copy(src + start, src + N, dst);
    std::copy(src, src + start, dst + (N - start));
  }
  return out;
}

double emotion_channel_median(std::span<const float, EMOTION_WINDOW_SAMPLES> channel) {
  std::array<float, N> sorted;
  for (std::size_t i = 0; i < N; ++i) {
    if (std::isnan(channel[i])) return std::numeric_limits<double>::quiet_NaN();
    sorted[i] = channel[i];
  }
  auto mid = sorted.begin() + N / 2;
  std::nth_element(sorted.begin(), mid, sorted.end());
  const double upper = *mid;
  const double lower = *std::max_element(sorted.begin(), mid);
  return (lower + upper) / 2.0;
}

void clean_emotion_window(EmotionWindowView window, EmotionCleanWindow& out) {
  static thread_local Interleaved buf;
  for (std::size_t c = 0; c < C; ++c) {
    const float* x = window.data() + c * N;
    const double m = emotion_channel_median(std::span<const float, N>(x, N));
    for (std::size_t i = 0; i < N; ++i) buf[EMOTION_PAD + i][c] = static_cast<double>(x[i]) - m;
    const double x0 = buf[EMOTION_PAD][c];
    const double xn = buf[EMOTION_PAD + N - 1][c];
    for (std::size_t i = 0; i < EMOTION_PAD; ++i) {
      buf[i][c] = 2.0 * x0 - buf[2 * EMOTION_PAD - i][c];
      buf[EMOTION_PAD + N + i][c] = 2.0 * xn - buf[EMOTION_PAD + N - 2 - i][c];
    }
  }
  sos_pass(buf, true);
  sos_pass(buf, false);
  for (std::size_t c = 0; c < C; ++c) {
    for (std::size_t i = 0; i < N; ++i) out[c][i] = buf[EMOTION_PAD + i][c];
  }
}

}  // namespace orvik::algo
