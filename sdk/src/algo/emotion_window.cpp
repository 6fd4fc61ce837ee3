// Channel cleaning of emotion windows.
#include "algo/emotion_window.hpp"

#include <algorithm>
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

// Sample-major buffer with the channels of one instant side by side in 8 lanes (5 used): the
// five recursions of a section run as one vector recursion.
typedef double Lanes __attribute__((vector_size(64)));
struct alignas(64) Row {
  Lanes v;
};
using Interleaved = std::array<Row, EXT>;

// Sections First .. First + Count - 1 over the whole buffer, forward or backward, in place,
// fused per sample so that the recursions of different sections overlap in the pipeline. Each
// state starts from the section's unit steady state times the cascade's first input.
template <std::size_t First, std::size_t Count, bool Forward>
[[gnu::always_inline]] inline void sos_sweep(Row* buf, const Lanes& first) {
  Lanes z0[Count], z1[Count];
#pragma GCC unroll 4
  for (std::size_t s = 0; s < Count; ++s) {
    z0[s] = EMOTION_SOS[First + s].z0 * first;
    z1[s] = EMOTION_SOS[First + s].z1 * first;
  }
  for (std::size_t i = 0; i < EXT; ++i) {
    Row& r = buf[Forward ? i : EXT - 1 - i];
    Lanes x = r.v;
#pragma GCC unroll 4
    for (std::size_t s = 0; s < Count; ++s) {
      const EmotionSosSection& q = EMOTION_SOS[First + s];
      const Lanes y = q.b0 * x + z0[s];
      z0[s] = q.b1 * x - q.a1 * y + z1[s];
      z1[s] = q.b2 * x - q.a2 * y;
      x = y;
    }
    r.v = x;
  }
}

// Fused sections per sweep: as many as the vector registers hold states for.
template <std::size_t PerSweep>
[[gnu::always_inline]] inline void filtfilt_kernel(Row* buf) {
  static_assert(4 % PerSweep == 0);
  const Lanes first = buf[0].v;
  sos_sweep<0, PerSweep, true>(buf, first);
  if constexpr (PerSweep < 4) sos_sweep<PerSweep, PerSweep, true>(buf, first);
  if constexpr (PerSweep == 1) {
    sos_sweep<2, 1, true>(buf, first);
    sos_sweep<3, 1, true>(buf, first);
  }
  const Lanes last = buf[EXT - 1].v;
  sos_sweep<0, PerSweep, false>(buf, last);
  if constexpr (PerSweep < 4) sos_sweep<PerSweep, PerSweep, false>(buf, last);
  if constexpr (PerSweep == 1) {
    sos_sweep<2, 1, false>(buf, last);
    sos_sweep<3, 1, false>(buf, last);
  }
}

void filtfilt_generic(Row* buf) { filtfilt_kernel<1>(buf); }
[[gnu::target("avx2,fma")]] void filtfilt_avx2(Row* buf) { filtfilt_kernel<2>(buf); }
[[gnu::target("avx512f,fma")]] void filtfilt_avx512(Row* buf) { filtfilt_kernel<4>(buf); }

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
  return yes;
}

bool has_avx2_fma() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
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

// The k-th smallest key (0-based) by most-significant-byte-first radix selection: each pass
// histograms one byte of the remaining candidates and keeps only the bucket holding rank k.
// Branch-light, unlike a comparison-based selection on noisy data. Four interleaved histograms
// keep runs of equal bytes (common in the top byte) from serialising on one counter.
std::uint32_t radix_select(const std::uint32_t* keys, std::size_t n, std::size_t k, std::uint32_t* scratch) {
  std::uint32_t prefix = 0;
  const std::uint32_t* src = keys;
  for (int shift = 24; shift >= 0; shift -= 8) {
    std::uint32_t hist[4][256] = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++hist[0][(src[i] >> shift) & 0xffu];
      ++hist[1][(src[i + 1] >> shift) & 0xffu];
      ++hist[2][(src[i + 2] >> shift) & 0xffu];
      ++hist[3][(src[i + 3] >> shift) & 0xffu];
    }
    for (; i < n; ++i) ++hist[0][(src[i] >> shift) & 0xffu];
    std::uint32_t bucket = 0;
    for (;; ++bucket) {
      const std::size_t count = hist[0][bucket] + hist[1][bucket] + hist[2][bucket] + hist[3][bucket];
      if (k < count) break;
      k -= count;
    }
    prefix |= bucket << shift;
    if (shift == 0) break;
    std::size_t m = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t key = src[j];
      scratch[m] = key;
      m += ((key >> shift) & 0xffu) == bucket;
    }
    src = scratch;
    n = m;
  }
  return prefix;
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
  const std::uint32_t lower = radix_select(keys.data(), N, N / 2 - 1, scratch.data());
  // The upper middle value is the lower one again when it repeats, else the next larger key.
  std::size_t at_most = 0;
  std::uint32_t next = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t key : keys) {
    at_most += key <= lower;
    next = std::min(next, key > lower ? key : std::numeric_limits<std::uint32_t>::max());
  }
  const std::uint32_t upper = at_most > N / 2 ? lower : next;
  return (static_cast<double>(key_value(lower)) + static_cast<double>(key_value(upper))) / 2.0;
}

void clean_emotion_window(EmotionWindowView window, EmotionCleanWindow& out) {
  static thread_local Interleaved buf{};
  double* lanes = reinterpret_cast<double*>(buf.data());  // row i, channel c at lanes[8 * i + c]
  auto at = [lanes](std::size_t i, std::size_t c) -> double& { return lanes[8 * i + c]; };
  for (std::size_t c = 0; c < C; ++c) {
    const float* x = window.data() + c * N;
    const double m = emotion_channel_median(std::span<const float, N>(x, N));
    for (std::size_t i = 0; i < N; ++i) at(EMOTION_PAD + i, c) = static_cast<double>(x[i]) - m;
    const double x0 = at(EMOTION_PAD, c);
    const double xn = at(EMOTION_PAD + N - 1, c);
    for (std::size_t i = 0; i < EMOTION_PAD; ++i) {
      at(i, c) = 2.0 * x0 - at(2 * EMOTION_PAD - i, c);
      at(EMOTION_PAD + N + i, c) = 2.0 * xn - at(EMOTION_PAD + N - 2 - i, c);
    }
  }
  if (has_avx512()) {
    filtfilt_avx512(buf.data());
  } else if (has_avx2_fma()) {
    filtfilt_avx2(buf.data());
  } else {
    filtfilt_generic(buf.data());
  }
  for (std::size_t c = 0; c < C; ++c) {
    for (std::size_t i = 0; i < N; ++i) out[c][i] = at(EMOTION_PAD + i, c);
  }
}

}  // namespace orvik::algo
