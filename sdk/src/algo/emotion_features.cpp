// Feature extraction of emotion windows.
#include "algo/emotion_features.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>

// The vector helpers below are always inlined into kernels compiled for the vector's
// instruction set, so the note about passing wide vectors to out-of-line functions does not
// apply to them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace orvik::algo {

namespace {

constexpr std::size_t N = EMOTION_WINDOW_SAMPLES;
constexpr std::size_t SEG = 512;
constexpr std::size_t HOP = 256;
constexpr std::size_t SEGMENTS = (N - SEG) / HOP + 1;
constexpr double FS = 256.0;

// Band edges as bin indices (bin i is at i / 2 Hz): [first, last] inclusive.
struct BinRange {
  std::size_t first, last;
};
constexpr std::array<BinRange, EMOTION_BANDS> kBandBins = {{
    {2, 7},    // delta 1 to 4 Hz
    {8, 15},   // theta 4 to 8
    {16, 25},  // alpha 8 to 13
    {26, 59},  // beta 13 to 30
    {60, 89},  // gamma 30 to 45
}};
constexpr BinRange kTotalBins = {2, 90};  // 1 to 45 Hz inclusive

// Vector kernels are written once over a GCC vector type V of the machine's width (2, 4 or 8
// doubles) and compiled for each instruction-set level. They read the cleaned channels side by
// side (one channel per lane of a row of 8), so every lane is one channel's own computation.
typedef double V2 __attribute__((vector_size(16)));
typedef double V4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));
using Row = EmotionSampleRow;
constexpr std::size_t LANES = 8;
constexpr std::size_t HALF = SEG / 2;  // a 512-point real transform is a 256-point complex one

template <class V>
constexpr std::size_t width() {
  return sizeof(V) / sizeof(double);
}

template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
[[gnu::always_inline]] inline void store(double* p, const V& v) {
  __builtin_memcpy(p, &v, sizeof v);
}

struct WelchTables {
  std::array<double, SEG> window{};
  std::array<double, HALF + 1> cos{}, sin{};  // exp(-2 pi i k / 512) = cos - i sin
  std::array<std::uint16_t, HALF> bitrev{};
  double scale = 0.0;
  WelchTables() {
    double sum_sq = 0.0;
    for (std::size_t n = 0; n < SEG; ++n) {
      window[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / SEG);
      sum_sq += window[n] * window[n];
    }
    for (std::size_t n = 0; n < HALF; ++n) {
      std::size_t r = 0;
      for (std::size_t b = 0; b < 8; ++b) r |= ((n >> b) & 1u) << (7 - b);
      bitrev[n] = static_cast<std::uint16_t>(r);
    }
    for (std::size_t k = 0; k <= HALF; ++k) {
      cos[k] = std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / SEG);
      sin[k] = std::sin(2.0 * std::numbers::pi * static_cast<double>(k) / SEG);
    }
    scale = 1.0 / (FS * sum_sq);
  }
};

const WelchTables& tables() {
  static const WelchTables t;
  return t;
}

// Lane-wise sum of `count` rows (a multiple of 4) in four interleaved chains.
template <class V>
[[gnu::always_inline]] inline void sum_rows(const Row* rows, std::size_t count, V* out) {
  constexpr std::size_t W = width<V>(), K = LANES / W;
  V acc[4][K] = {};
  for (std::size_t i = 0; i < count; i += 4) {
#pragma GCC unroll 4
    for (std::size_t u = 0; u < 4; ++u) {
#pragma GCC unroll 8
      for (std::size_t j = 0; j < K; ++j) acc[u][j] += load<V>(rows[i + u].lane + j * W);
    }
  }
  for (std::size_t j = 0; j < K; ++j) out[j] = (acc[0][j] + acc[1][j]) + (acc[2][j] + acc[3][j]);
}

// Welch spectra of the channels in the lanes: per segment, even samples go to the real and odd
// samples to the imaginary part of a 256-point transform, whose halves are then separated and
// recombined into the 512-point spectrum; |X|^2 is summed over the segments.
template <class V>
[[gnu::always_inline]] inline void welch_kernel(const Row* x, Row* sum_power) {
  constexpr std::size_t W = width<V>(), K = LANES / W;
  const WelchTables& t = tables();
  struct alignas(64) Point {
    V v[K];
  };
  static thread_local Point re[HALF], im[HALF];
  for (std::size_t k = 0; k <= HALF; ++k) std::fill(std::begin(sum_power[k].lane), std::end(sum_power[k].lane), 0.0);
  for (std::size_t s = 0; s < SEGMENTS; ++s) {
    const Row* seg = x + s * HOP;
    V mean[K];
    sum_rows<V>(seg, SEG, mean);
    for (std::size_t j = 0; j < K; ++j) mean[j] /= static_cast<double>(SEG);
    for (std::size_t n = 0; n < HALF; ++n) {
      Point& r = re[t.bitrev[n]];
      Point& q = im[t.bitrev[n]];
      const double w0 = t.window[2 * n], w1 = t.window[2 * n + 1];
#pragma GCC unroll 8
      for (std::size_t j = 0; j < K; ++j) {
        r.v[j] = (load<V>(seg[2 * n].lane + j * W) - mean[j]) * w0;
        q.v[j] = (load<V>(seg[2 * n + 1].lane + j * W) - mean[j]) * w1;
      }
    }
    // In-place radix-2 decimation-in-time transform (input in bit-reversed order).
    for (std::size_t half = 1; half < HALF; half *= 2) {
      const std::size_t step = HALF / half;  // twiddle exp(-2 pi i m / (2 half)) in 512ths
      for (std::size_t start = 0; start < HALF; start += 2 * half) {
        for (std::size_t m = 0; m < half; ++m) {
          const double wr = t.cos[m * step], wi = -t.sin[m * step];
          Point& ra = re[start + m];
          Point& ia = im[start + m];
          Point& rb = re[start + m + half];
          Point& ib = im[start + m + half];
#pragma GCC unroll 8
          for (std::size_t j = 0; j < K; ++j) {
            const V tr = wr * rb.v[j] - wi * ib.v[j];
            const V ti = wr * ib.v[j] + wi * rb.v[j];
            rb.v[j] = ra.v[j] - tr;
            ib.v[j] = ia.v[j] - ti;
            ra.v[j] += tr;
            ia.v[j] += ti;
          }
        }
      }
    }
    for (std::size_t k = 0; k <= HALF; ++k) {
      const Point& za = re[k % HALF];
      const Point& zai = im[k % HALF];
      const Point& zb = re[(HALF - k) % HALF];
      const Point& zbi = im[(HALF - k) % HALF];
      const double wr = t.cos[k], wi = -t.sin[k];
#pragma GCC unroll 8
      for (std::size_t j = 0; j < K; ++j) {
        const V ar = za.v[j], ai = zai.v[j], br = zb.v[j], bi = zbi.v[j];
        // E = (Z[k] + conj Z[M-k]) / 2 (even samples), O = (Z[k] - conj Z[M-k]) / 2i (odd).
        const V er = 0.5 * (ar + br), ei = 0.5 * (ai - bi);
        const V orr = 0.5 * (ai + bi), oi = -0.5 * (ar - br);
        const V xr = er + wr * orr - wi * oi;
        const V xi = ei + wr * oi + wi * orr;
        store(sum_power[k].lane + j * W, load<V>(sum_power[k].lane + j * W) + (xr * xr + xi * xi));
      }
    }
  }
}

// Per-lane central moments, difference variances and centred sums of the cleaned channels,
// plus the centred cross products of the channel pairs.
struct TimeStats {
  Row m2, m3, m4, var_dx, var_ddx, centered_sq;
  std::array<double, 6> cross{};
};

constexpr std::array<std::pair<std::size_t, std::size_t>, 6> kPairs = {{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};

template <class V>
[[gnu::always_inline]] inline void time_stats_kernel(const Row* x, TimeStats& out) {
  constexpr std::size_t W = width<V>(), K = LANES / W;
  static_assert(N % 4 == 0);
  static thread_local Row centered[N];
  V mean[K];
  sum_rows<V>(x, N, mean);
  for (std::size_t j = 0; j < K; ++j) mean[j] /= static_cast<double>(N);
  V s2[2][K] = {}, s3[2][K] = {}, s4[2][K] = {};
  for (std::size_t i = 0; i < N; i += 2) {
#pragma GCC unroll 2
    for (std::size_t u = 0; u < 2; ++u) {
#pragma GCC unroll 8
      for (std::size_t j = 0; j < K; ++j) {
        const V c = load<V>(x[i + u].lane + j * W) - mean[j];
        store(centered[i + u].lane + j * W, c);
        const V c2 = c * c;
        s2[u][j] += c2;
        s3[u][j] += c2 * c;
        s4[u][j] += c2 * c2;
      }
    }
  }
  // Means of the differences telescope: mean(dx) = (x[N-1] - x[0]) / (N-1) and
  // mean(ddx) = (dx[N-2] - dx[0]) / (N-2).
  V mdx[K], mddx[K];
  for (std::size_t j = 0; j < K; ++j) {
    const V first = load<V>(centered[0].lane + j * W), second = load<V>(centered[1].lane + j * W);
    const V last = load<V>(centered[N - 1].lane + j * W), before = load<V>(centered[N - 2].lane + j * W);
    mdx[j] = (last - first) / static_cast<double>(N - 1);
    mddx[j] = ((last - before) - (second - first)) / static_cast<double>(N - 2);
  }
  V sdx[K] = {}, sddx[K] = {};
  for (std::size_t i = 1; i + 1 < N; ++i) {  // dx[i-1] = d[i] - d[i-1]; ddx[i-1] = d[i+1] - 2 d[i] + d[i-1]
#pragma GCC unroll 8
    for (std::size_t j = 0; j < K; ++j) {
      const V prev = load<V>(centered[i - 1].lane + j * W), cur = load<V>(centered[i].lane + j * W);
      const V next = load<V>(centered[i + 1].lane + j * W);
      const V e = cur - prev - mdx[j];
      const V f = (next - cur) - (cur - prev) - mddx[j];
      sdx[j] += e * e;
      sddx[j] += f * f;
    }
  }
  for (std::size_t j = 0; j < K; ++j) {
    const V e = load<V>(centered[N - 1].lane + j * W) - load<V>(centered[N - 2].lane + j * W) - mdx[j];
    sdx[j] += e * e;
    const V c2 = s2[0][j] + s2[1][j];
    store(out.centered_sq.lane + j * W, c2);
    store(out.m2.lane + j * W, c2 / static_cast<double>(N));
    store(out.m3.lane + j * W, (s3[0][j] + s3[1][j]) / static_cast<double>(N));
    store(out.m4.lane + j * W, (s4[0][j] + s4[1][j]) / static_cast<double>(N));
    store(out.var_dx.lane + j * W, sdx[j] / static_cast<double>(N - 1));
    store(out.var_ddx.lane + j * W, sddx[j] / static_cast<double>(N - 2));
  }
  double cross[6] = {};
  for (std::size_t i = 0; i < N; ++i) {
    const double* c = centered[i].lane;
    for (std::size_t p = 0; p < kPairs.size(); ++p) cross[p] += c[kPairs[p].first] * c[kPairs[p].second];
  }
  for (std::size_t p = 0; p < kPairs.size(); ++p) out.cross[p] = cross[p];
}

void kernels_generic(const Row* x, Row* power, TimeStats* stats) {
  welch_kernel<V2>(x, power);
  if (stats) time_stats_kernel<V2>(x, *stats);
}
#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2,fma")]] void kernels_avx2(const Row* x, Row* power, TimeStats* stats) {
  welch_kernel<V4>(x, power);
  if (stats) time_stats_kernel<V4>(x, *stats);
}
[[gnu::target("avx512f,fma")]] void kernels_avx512(const Row* x, Row* power, TimeStats* stats) {
  welch_kernel<V8>(x, power);
  if (stats) time_stats_kernel<V8>(x, *stats);
}
#else
// Other architectures run the baseline kernels only (emotion_simd_level() is 0 there).
void kernels_avx2(const Row* x, Row* power, TimeStats* stats) { kernels_generic(x, power, stats); }
void kernels_avx512(const Row* x, Row* power, TimeStats* stats) { kernels_generic(x, power, stats); }
#endif

// Summed segment powers (and, if asked, the time statistics) of the channels in the lanes.
void run_kernels(const Row* x, Row* power, TimeStats* stats) {
  switch (emotion_simd_level()) {
    case 2: kernels_avx512(x, power, stats); break;
    case 1: kernels_avx2(x, power, stats); break;
    default: kernels_generic(x, power, stats); break;
  }
}

// The one-sided density of lane c from the summed segment powers.
void density(const Row* power, std::size_t c, EmotionSpectrum& psd) {
  const double f = tables().scale / static_cast<double>(SEGMENTS);
  for (std::size_t k = 0; k < EMOTION_SPECTRUM_BINS; ++k) {
    // Every bin but DC and Nyquist carries its mirror image too.
    psd[k] = power[k].lane[c] * f * (k == 0 || k == SEG / 2 ? 1.0 : 2.0);
  }
}

double trapezoid(const EmotionSpectrum& psd, BinRange r) {
  if (r.last <= r.first) return 0.0;
  double sum = 0.0;
  for (std::size_t i = r.first; i < r.last; ++i) sum += (psd[i] + psd[i + 1]) * 0.5;
  return sum * (1.0 / 2.0);  // bin spacing 0.5 Hz
}

}  // namespace

void emotion_welch_spectrum(std::span<const double, EMOTION_WINDOW_SAMPLES> x, EmotionSpectrum& psd) {
  static thread_local std::array<Row, N> rows{};
  for (std::size_t i = 0; i < N; ++i) rows[i].lane[0] = x[i];
  Row power[EMOTION_SPECTRUM_BINS];
  run_kernels(rows.data(), power, nullptr);
  density(power, 0, psd);
}

EmotionBandPowers emotion_band_powers(const EmotionSpectrum& psd) {
  EmotionBandPowers p;
  for (std::size_t b = 0; b < EMOTION_BANDS; ++b) p.band[b] = trapezoid(psd, kBandBins[b]);
  p.total = trapezoid(psd, kTotalBins);
  return p;
}

EmotionFeatures emotion_features(const EmotionSampleRow* cleaned) {
  constexpr std::size_t M1 = 0, A1 = 1, M2 = 2, A2 = 3;
  EmotionFeatures f{};
  Row power[EMOTION_SPECTRUM_BINS];
  TimeStats ts;
  run_kernels(cleaned, power, &ts);
  std::array<std::array<double, EMOTION_BANDS>, EMOTION_CHANNELS> logp{};
  EmotionSpectrum psd;
  for (std::size_t k = 0; k < EMOTION_CHANNELS; ++k) {
    density(power, k, psd);
    const EmotionBandPowers p = emotion_band_powers(psd);
    for (std::size_t b = 0; b < EMOTION_BANDS; ++b) {
      logp[k][b] = std::log10(p.band[b] + EMOTION_EPS);
      f[10 * b + k] = logp[k][b];
      f[10 * b + 5 + k] = (p.band[b] + EMOTION_EPS) / (p.total + EMOTION_EPS);
    }
    const double m2 = ts.m2.lane[k], var_dx = ts.var_dx.lane[k], var_ddx = ts.var_ddx.lane[k];
    const double mobility = std::sqrt((var_dx + EMOTION_EPS) / (m2 + EMOTION_EPS));
    f[50 + k] = std::log10(m2 + EMOTION_EPS);
    f[55 + k] = mobility;
    f[60 + k] = std::sqrt((var_ddx + EMOTION_EPS) / (var_dx + EMOTION_EPS)) / mobility;
    f[65 + k] = ts.m3.lane[k] / std::pow(m2, 1.5);
    f[70 + k] = ts.m4.lane[k] / (m2 * m2) - 3.0;
  }
  for (std::size_t b = 0; b < EMOTION_BANDS; ++b) {
    f[75 + b] = logp[M2][b] - logp[M1][b];
    f[80 + b] = logp[A2][b] - logp[A1][b];
  }
  for (std::size_t i = 0; i < kPairs.size(); ++i) {
    const auto [a, b] = kPairs[i];
    f[85 + i] = ts.cross[i] / std::sqrt(ts.centered_sq.lane[b] * ts.centered_sq.lane[a]);
  }
  return f;
}

EmotionFeatures emotion_features(const EmotionCleanWindow& cleaned) {
  static thread_local std::array<Row, N> rows{};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t c = 0; c < EMOTION_CHANNELS; ++c) rows[i].lane[c] = cleaned[c][i];
  }
  return emotion_features(rows.data());
}

}  // namespace orvik::algo
