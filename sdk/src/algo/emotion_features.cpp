// Feature extraction of emotion windows.
#include "algo/emotion_features.hpp"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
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
// doubles) and compiled for each instruction-set level; the segments of the transform sit one
// per lane, so no segment's NaN or large values can reach another's.
typedef double V2 __attribute__((vector_size(16)));
typedef double V4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));
constexpr std::size_t MAX_LANES = 8;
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

// Sum of 8 lanes held as 8 / width vectors, in a fixed pairwise order.
template <class V>
[[gnu::always_inline]] inline double lanes_sum(const V* acc) {
  double lane[MAX_LANES];
  for (std::size_t j = 0; j < MAX_LANES / width<V>(); ++j) store(lane + j * width<V>(), acc[j]);
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// Sum of n values (a multiple of 8) in eight independent chains.
template <class V>
[[gnu::always_inline]] inline double sum8(const double* x, std::size_t n) {
  constexpr std::size_t W = width<V>(), K = MAX_LANES / W;
  V acc[K] = {};
  for (std::size_t i = 0; i < n; i += MAX_LANES) {
#pragma GCC unroll 8
    for (std::size_t j = 0; j < K; ++j) acc[j] += load<V>(x + i + j * W);
  }
  return lanes_sum(acc);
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

// In-place radix-2 decimation-in-time transform of 256 points (input in bit-reversed order),
// for all lanes at once.
template <class V>
[[gnu::always_inline]] inline void fft256(V* re, V* im, const WelchTables& t) {
  for (std::size_t half = 1; half < HALF; half *= 2) {
    const std::size_t step = HALF / half;  // twiddle exp(-2 pi i j / (2 half)) in 512ths
    for (std::size_t start = 0; start < HALF; start += 2 * half) {
      for (std::size_t j = 0; j < half; ++j) {
        const double wr = t.cos[j * step], wi = -t.sin[j * step];
        const std::size_t a = start + j, b = a + half;
        const V tr = wr * re[b] - wi * im[b];
        const V ti = wr * im[b] + wi * re[b];
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
}

// |X_s[k]|^2 for k = 0 .. 256 of up to width<V>() detrended, windowed real segments. Even
// samples go to the real, odd samples to the imaginary part of a 256-point transform; the two
// halves are then separated and recombined into the 512-point spectrum.
template <class V>
[[gnu::always_inline]] inline void segment_powers_kernel(const double* const* segs, std::size_t count,
                                                        double (*out)[EMOTION_SPECTRUM_BINS]) {
  constexpr std::size_t W = width<V>();
  const WelchTables& t = tables();
  alignas(64) static thread_local double re_buf[HALF * MAX_LANES], im_buf[HALF * MAX_LANES];
  double mean[W];
  const double* src[W];
  for (std::size_t s = 0; s < W; ++s) {
    src[s] = s < count ? segs[s] : segs[0];
    mean[s] = sum8<V>(src[s], SEG) / static_cast<double>(SEG);
  }
  // Sample-outer order: each step writes the lanes of one point side by side.
  for (std::size_t n = 0; n < HALF; ++n) {
    double* r = re_buf + W * t.bitrev[n];
    double* q = im_buf + W * t.bitrev[n];
    const double w0 = t.window[2 * n], w1 = t.window[2 * n + 1];
    for (std::size_t s = 0; s < W; ++s) {
      r[s] = (src[s][2 * n] - mean[s]) * w0;
      q[s] = (src[s][2 * n + 1] - mean[s]) * w1;
    }
  }
  V* re = reinterpret_cast<V*>(re_buf);
  V* im = reinterpret_cast<V*>(im_buf);
  fft256(re, im, t);
  for (std::size_t k = 0; k <= HALF; ++k) {
    const std::size_t a = k % HALF, b = (HALF - k) % HALF;
    const V ar = re[a], ai = im[a], br = re[b], bi = im[b];
    // E = (Z[k] + conj Z[M-k]) / 2 (even samples), O = (Z[k] - conj Z[M-k]) / 2i (odd samples).
    const V er = 0.5 * (ar + br), ei = 0.5 * (ai - bi);
    const V orr = 0.5 * (ai + bi), oi = -0.5 * (ar - br);
    const double wr = t.cos[k], wi = -t.sin[k];
    const V xr = er + wr * orr - wi * oi;
    const V xi = ei + wr * oi + wi * orr;
    double p[W];
    store(p, xr * xr + xi * xi);
    for (std::size_t l = 0; l < count; ++l) out[l][k] = p[l];
  }
}

void segment_powers_generic(const double* const* segs, std::size_t count, double (*out)[EMOTION_SPECTRUM_BINS]) {
  segment_powers_kernel<V2>(segs, count, out);
}
[[gnu::target("avx2,fma")]] void segment_powers_avx2(const double* const* segs, std::size_t count,
                                                     double (*out)[EMOTION_SPECTRUM_BINS]) {
  segment_powers_kernel<V4>(segs, count, out);
}
[[gnu::target("avx512f,fma")]] void segment_powers_avx512(const double* const* segs, std::size_t count,
                                                          double (*out)[EMOTION_SPECTRUM_BINS]) {
  segment_powers_kernel<V8>(segs, count, out);
}

// Welch spectra of `count` channels (at most 5): their 5 segments each, one per vector lane.
void welch_spectra(const double* const* channels, std::size_t count, EmotionSpectrum* psd) {
  const WelchTables& t = tables();
  const double* segs[EMOTION_CHANNELS * SEGMENTS];
  for (std::size_t c = 0; c < count; ++c)
    for (std::size_t j = 0; j < SEGMENTS; ++j) segs[c * SEGMENTS + j] = channels[c] + j * HOP;
  const std::size_t total = count * SEGMENTS;
  static thread_local double power[EMOTION_CHANNELS * SEGMENTS][EMOTION_SPECTRUM_BINS];
  const int level = emotion_simd_level();
  const std::size_t lanes = level == 2 ? 8 : level == 1 ? 4 : 2;
  for (std::size_t first = 0; first < total; first += lanes) {
    const std::size_t n = std::min(lanes, total - first);
    if (level == 2) {
      segment_powers_avx512(segs + first, n, power + first);
    } else if (level == 1) {
      segment_powers_avx2(segs + first, n, power + first);
    } else {
      segment_powers_generic(segs + first, n, power + first);
    }
  }
  const double f = t.scale / static_cast<double>(SEGMENTS);
  for (std::size_t c = 0; c < count; ++c) {
    EmotionSpectrum& p = psd[c];
    for (std::size_t k = 0; k < EMOTION_SPECTRUM_BINS; ++k) {
      double sum = 0.0;
      for (std::size_t j = 0; j < SEGMENTS; ++j) sum += power[c * SEGMENTS + j][k];
      // One-sided density: every bin but DC and Nyquist carries its mirror image too.
      p[k] = sum * f * (k == 0 || k == SEG / 2 ? 1.0 : 2.0);
    }
  }
}

double trapezoid(const EmotionSpectrum& psd, BinRange r) {
  if (r.last <= r.first) return 0.0;
  double sum = 0.0;
  for (std::size_t i = r.first; i < r.last; ++i) sum += (psd[i] + psd[i + 1]) * 0.5;
  return sum * (1.0 / 2.0);  // bin spacing 0.5 Hz
}

// Per-channel sums of the time-domain features, accumulated in eight lanes so the additions
// do not form one long dependency chain.
struct ChannelStats {
  double m2 = 0, m3 = 0, m4 = 0;  // central moments of x, divided by N
  double var_dx = 0, var_ddx = 0;
};
struct TimeStats {
  std::array<ChannelStats, EMOTION_CHANNELS> ch;
  std::array<double, EMOTION_CHANNELS> centered_sq{};  // sum of (x - mean)^2
  std::array<double, 6> cross{};                      // sum of (a - mean a)(b - mean b) per pair
};

constexpr std::array<std::pair<std::size_t, std::size_t>, 6> kPairs = {{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};


template <class V>
[[gnu::always_inline]] inline void time_stats_kernel(const EmotionCleanWindow& x, TimeStats& out) {
  constexpr std::size_t W = width<V>(), K = MAX_LANES / W;
  static_assert(N % MAX_LANES == 0);
  static thread_local std::array<std::array<double, N>, EMOTION_CHANNELS> centered;
  for (std::size_t k = 0; k < EMOTION_CHANNELS; ++k) {
    const double* v = x[k].data();
    const double mean = sum8<V>(v, N) / static_cast<double>(N);
    double* d = centered[k].data();
    V s2[K] = {}, s3[K] = {}, s4[K] = {};
    for (std::size_t i = 0; i < N; i += MAX_LANES) {
#pragma GCC unroll 8
      for (std::size_t j = 0; j < K; ++j) {
        const V c = load<V>(v + i + j * W) - mean;
        store(d + i + j * W, c);
        const V c2 = c * c;
        s2[j] += c2;
        s3[j] += c2 * c;
        s4[j] += c2 * c2;
      }
    }
    ChannelStats& st = out.ch[k];
    out.centered_sq[k] = lanes_sum(s2);
    st.m2 = out.centered_sq[k] / static_cast<double>(N);
    st.m3 = lanes_sum(s3) / static_cast<double>(N);
    st.m4 = lanes_sum(s4) / static_cast<double>(N);
    // Means of the differences telescope: mean(dx) = (x[N-1] - x[0]) / (N-1) and
    // mean(ddx) = (dx[N-2] - dx[0]) / (N-2).
    const double mdx = (v[N - 1] - v[0]) / static_cast<double>(N - 1);
    const double mddx = ((v[N - 1] - v[N - 2]) - (v[1] - v[0])) / static_cast<double>(N - 2);
    V sdx[K] = {}, sddx[K] = {};
    std::size_t i = 1;
    for (; i + MAX_LANES < N; i += MAX_LANES) {  // dx[i-1] = d[i] - d[i-1]; ddx[i-1] = d[i+1] - 2 d[i] + d[i-1]
#pragma GCC unroll 8
      for (std::size_t j = 0; j < K; ++j) {
        const double* p = d + i + j * W;
        const V prev = load<V>(p - 1), cur = load<V>(p), next = load<V>(p + 1);
        const V e = cur - prev - mdx;
        const V f = (next - cur) - (cur - prev) - mddx;
        sdx[j] += e * e;
        sddx[j] += f * f;
      }
    }
    double tdx = 0, tddx = 0;
    for (; i < N; ++i) {
      const double e = d[i] - d[i - 1] - mdx;
      tdx += e * e;
      if (i + 1 < N) {
        const double f = (d[i + 1] - d[i]) - (d[i] - d[i - 1]) - mddx;
        tddx += f * f;
      }
    }
    st.var_dx = (lanes_sum(sdx) + tdx) / static_cast<double>(N - 1);
    st.var_ddx = (lanes_sum(sddx) + tddx) / static_cast<double>(N - 2);
  }
  for (std::size_t p = 0; p < kPairs.size(); ++p) {
    const double* a = centered[kPairs[p].first].data();
    const double* b = centered[kPairs[p].second].data();
    V acc[K] = {};
    for (std::size_t i = 0; i < N; i += MAX_LANES) {
#pragma GCC unroll 8
      for (std::size_t j = 0; j < K; ++j) acc[j] += load<V>(a + i + j * W) * load<V>(b + i + j * W);
    }
    out.cross[p] = lanes_sum(acc);
  }
}

void time_stats_generic(const EmotionCleanWindow& x, TimeStats& out) { time_stats_kernel<V2>(x, out); }
[[gnu::target("avx2,fma")]] void time_stats_avx2(const EmotionCleanWindow& x, TimeStats& out) {
  time_stats_kernel<V4>(x, out);
}
[[gnu::target("avx512f,fma")]] void time_stats_avx512(const EmotionCleanWindow& x, TimeStats& out) {
  time_stats_kernel<V8>(x, out);
}

}  // namespace

void emotion_welch_spectrum(std::span<const double, EMOTION_WINDOW_SAMPLES> x, EmotionSpectrum& psd) {
  const double* channel = x.data();
  welch_spectra(&channel, 1, &psd);
}

EmotionBandPowers emotion_band_powers(const EmotionSpectrum& psd) {
  EmotionBandPowers p;
  for (std::size_t b = 0; b < EMOTION_BANDS; ++b) p.band[b] = trapezoid(psd, kBandBins[b]);
  p.total = trapezoid(psd, kTotalBins);
  return p;
}

EmotionFeatures emotion_features(const EmotionCleanWindow& cleaned) {
  constexpr std::size_t M1 = 0, A1 = 1, M2 = 2, A2 = 3;
  EmotionFeatures f{};
  std::array<std::array<double, EMOTION_BANDS>, EMOTION_CHANNELS> logp{};
  std::array<EmotionSpectrum, EMOTION_CHANNELS> psd;
  const double* channels[EMOTION_CHANNELS];
  for (std::size_t k = 0; k < EMOTION_CHANNELS; ++k) channels[k] = cleaned[k].data();
  welch_spectra(channels, EMOTION_CHANNELS, psd.data());
  TimeStats ts;
  switch (emotion_simd_level()) {
    case 2: time_stats_avx512(cleaned, ts); break;
    case 1: time_stats_avx2(cleaned, ts); break;
    default: time_stats_generic(cleaned, ts); break;
  }
  for (std::size_t k = 0; k < EMOTION_CHANNELS; ++k) {
    const EmotionBandPowers p = emotion_band_powers(psd[k]);
    for (std::size_t b = 0; b < EMOTION_BANDS; ++b) {
      logp[k][b] = std::log10(p.band[b] + EMOTION_EPS);
      f[10 * b + k] = logp[k][b];
      f[10 * b + 5 + k] = (p.band[b] + EMOTION_EPS) / (p.total + EMOTION_EPS);
    }
    const ChannelStats& m = ts.ch[k];
    const double mobility = std::sqrt((m.var_dx + EMOTION_EPS) / (m.m2 + EMOTION_EPS));
    f[50 + k] = std::log10(m.m2 + EMOTION_EPS);
    f[55 + k] = mobility;
    f[60 + k] = std::sqrt((m.var_ddx + EMOTION_EPS) / (m.var_dx + EMOTION_EPS)) / mobility;
    f[65 + k] = m.m3 / std::pow(m.m2, 1.5);
    f[70 + k] = m.m4 / (m.m2 * m.m2) - 3.0;
  }
  for (std::size_t b = 0; b < EMOTION_BANDS; ++b) {
    f[75 + b] = logp[M2][b] - logp[M1][b];
    f[80 + b] = logp[A2][b] - logp[A1][b];
  }
  for (std::size_t i = 0; i < kPairs.size(); ++i) {
    const auto [a, b] = kPairs[i];
    f[85 + i] = ts.cross[i] / std::sqrt(ts.centered_sq[b] * ts.centered_sq[a]);
  }
  return f;
}

}  // namespace orvik::algo
