// Channel cleaning of emotion windows.
#include "algo/emotion_window.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// Sample-major buffer with the channels of one instant side by side in a row of 8 doubles (5
// used): the five recursions of a section run as vector recursions of the machine's width.
struct alignas(64) Row {
  double lane[8];
};
using Interleaved = std::array<Row, EXT>;

typedef double V2 __attribute__((vector_size(16)));
typedef double V4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));

// Sections First .. First + Count - 1 over the whole buffer, forward or backward, in place,
// fused per sample so that the recursions of different sections overlap in the pipeline. Each
// state starts from the section's unit steady state times the cascade's first input.
template <class V, std::size_t First, std::size_t Count, bool Forward>
[[gnu::always_inline]] inline void sos_sweep(Row* buf, const Row& first) {
  constexpr std::size_t W = sizeof(V) / sizeof(double), K = 8 / W;
  V z0[Count][K], z1[Count][K];
#pragma GCC unroll 8
  for (std::size_t j = 0; j < K; ++j) {
    const V f = *reinterpret_cast<const V*>(first.lane + j * W);
#pragma GCC unroll 4
    for (std::size_t s = 0; s < Count; ++s) {
      z0[s][j] = EMOTION_SOS[First + s].z0 * f;
      z1[s][j] = EMOTION_SOS[First + s].z1 * f;
    }
  }
  for (std::size_t i = 0; i < EXT; ++i) {
    Row& r = buf[Forward ? i : EXT - 1 - i];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < K; ++j) {
      V x = *reinterpret_cast<const V*>(r.lane + j * W);
#pragma GCC unroll 4
      for (std::size_t s = 0; s < Count; ++s) {
        const EmotionSosSection& q = EMOTION_SOS[First + s];
        const V y = q.b0 * x + z0[s][j];
        z0[s][j] = q.b1 * x - q.a1 * y + z1[s][j];
        z1[s][j] = q.b2 * x - q.a2 * y;
        x = y;
      }
      *reinterpret_cast<V*>(r.lane + j * W) = x;
    }
  }
}

// PerSweep sections fused per sweep: as many as the vector registers hold states for.
template <class V, std::size_t PerSweep, bool Forward>
[[gnu::always_inline]] inline void cascade(Row* buf) {
  static_assert(4 % PerSweep == 0);
  const Row first = buf[Forward ? 0 : EXT - 1];
  sos_sweep<V, 0, PerSweep, Forward>(buf, first);
  if constexpr (PerSweep < 4) sos_sweep<V, PerSweep, PerSweep, Forward>(buf, first);
  if constexpr (PerSweep == 1) {
    sos_sweep<V, 2, 1, Forward>(buf, first);
    sos_sweep<V, 3, 1, Forward>(buf, first);
  }
}

void filtfilt_generic(Row* buf) {
  cascade<V2, 1, true>(buf);
  cascade<V2, 1, false>(buf);
}
[[gnu::target("avx2,fma")]] void filtfilt_avx2(Row* buf) {
  cascade<V4, 2, true>(buf);
  cascade<V4, 2, false>(buf);
}
[[gnu::target("avx512f,fma")]] void filtfilt_avx512(Row* buf) {
  cascade<V8, 4, true>(buf);
  cascade<V8, 4, false>(buf);
}

int cpu_simd_level() {
  static const int level = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma") ? 2
                           : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? 1
                                                                                              : 0;
  return level;
}

std::atomic<int>& simd_level() {
  static std::atomic<int> level{cpu_simd_level()};
  return level;
}

}  // namespace

int emotion_simd_level() { return simd_level().load(std::memory_order_relaxed); }

int set_emotion_simd_level(int level) {
  const int clamped = std::clamp(level, 0, cpu_simd_level());
  simd_level().store(clamped, std::memory_order_relaxed);
  return clamped;
}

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

namespace {

// Order-preserving map of a float's bits onto unsigned integers (NaN excluded by the caller).
inline std::uint32_t order_key(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

inline float key_value(std::uint32_t key) {
  const std::uint32_t bits = (key & 0x80000000u) ? (key & 0x7fffffffu) : ~key;
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

// The two middle keys (ranks N/2 - 1 and N/2) by most-significant-byte-first radix selection:
// each pass histograms one byte of the remaining candidates and keeps the bucket holding both
// ranks; once they fall into different buckets they are that bucket's maximum and the next
// one's minimum. Branch-light, unlike a comparison-based selection on noisy data; four
// interleaved histograms keep runs of equal bytes from serialising on one counter.
std::pair<std::uint32_t, std::uint32_t> middle_keys(const std::uint32_t* keys, std::uint32_t* scratch) {
  const std::uint32_t* src = keys;
  std::size_t n = N;
  std::size_t k = N / 2 - 1;  // rank of the lower middle key among the candidates
  for (int shift = 24;; shift -= 8) {
    std::uint32_t hist[4][256] = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++hist[0][(src[i] >> shift) & 0xffu];
      ++hist[1][(src[i + 1] >> shift) & 0xffu];
      ++hist[2][(src[i + 2] >> shift) & 0xffu];
      ++hist[3][(src[i + 3] >> shift) & 0xffu];
    }
    for (; i < n; ++i) ++hist[0][(src[i] >> shift) & 0xffu];
    std::uint32_t lo = 0;
    std::size_t count = 0;
    for (;; ++lo) {
      count = hist[0][lo] + hist[1][lo] + hist[2][lo] + hist[3][lo];
      if (k < count) break;
      k -= count;
    }
    if (k + 1 < count) {  // both ranks in bucket `lo`
      if (shift == 0) return {(src[0] & ~0xffu) | lo, (src[0] & ~0xffu) | lo};
      std::size_t m = 0;
      for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t key = src[j];
        scratch[m] = key;
        m += ((key >> shift) & 0xffu) == lo;
      }
      src = scratch;
      n = m;
      continue;
    }
    // The lower rank is the largest key of bucket `lo`, the upper the smallest key above it.
    std::uint32_t lower = 0, upper = ~0u;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t key = src[j], byte = (key >> shift) & 0xffu;
      lower = std::max(lower, byte == lo ? key : 0u);
      upper = std::min(upper, byte > lo ? key : ~0u);
    }
    return {lower, upper};
  }
}

}  // namespace

double emotion_channel_median(std::span<const float, EMOTION_WINDOW_SAMPLES> channel) {
  std::array<std::uint32_t, N> keys;
  bool nan = false;
  for (std::size_t i = 0; i < N; ++i) {
    nan |= std::isnan(channel[i]);
    keys[i] = order_key(channel[i]);
  }
  if (nan) return std::numeric_limits<double>::quiet_NaN();
  std::array<std::uint32_t, N> scratch;
  const auto [lower, upper] = middle_keys(keys.data(), scratch.data());
  return (static_cast<double>(key_value(lower)) + static_cast<double>(key_value(upper))) / 2.0;
}

void clean_emotion_window(EmotionWindowView window, EmotionCleanWindow& out) {
  static thread_local Interleaved buf{};
  double* lanes = reinterpret_cast<double*>(buf.data());  // row i, channel c at lanes[8 * i + c]
  auto at = [lanes](std::size_t i, std::size_t c) -> double& { return lanes[8 * i + c]; };
  double m[C];
  for (std::size_t c = 0; c < C; ++c) {
    m[c] = emotion_channel_median(std::span<const float, N>(window.data() + c * N, N));
  }
  // Sample-outer order: each row (one cache line) is written once.
  for (std::size_t i = 0; i < N; ++i) {
    double* row = &at(EMOTION_PAD + i, 0);
    for (std::size_t c = 0; c < C; ++c) row[c] = static_cast<double>(window[c * N + i]) - m[c];
  }
  for (std::size_t i = 0; i < EMOTION_PAD; ++i) {
    for (std::size_t c = 0; c < C; ++c) {
      at(i, c) = 2.0 * at(EMOTION_PAD, c) - at(2 * EMOTION_PAD - i, c);
      at(EMOTION_PAD + N + i, c) = 2.0 * at(EMOTION_PAD + N - 1, c) - at(EMOTION_PAD + N - 2 - i, c);
    }
  }
  const int level = emotion_simd_level();
  if (level == 2) {
    filtfilt_avx512(buf.data());
  } else if (level == 1) {
    filtfilt_avx2(buf.data());
  } else {
    filtfilt_generic(buf.data());
  }
  for (std::size_t i = 0; i < N; ++i) {
    const double* row = &at(EMOTION_PAD + i, 0);
    for (std::size_t c = 0; c < C; ++c) out[c][i] = row[c];
  }
}

}  // namespace orvik::algo
