// Feature extraction of emotion windows.
#include "algo/emotion_features.hpp"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numbers>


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


// Eight segments side by side, one per lane (AVX-512: one register; narrower ISAs split it).
// Each lane keeps its own transform: no segment's NaN or large values can reach another's.
typedef double Lanes __attribute__((vector_size(64)));
constexpr std::size_t LANES = 8;
constexpr std::size_t HALF = SEG / 2;  // a 512-point real transform is a 256-point complex one

// Unaligned view of eight doubles, for loads at any offset.
typedef double UnalignedLanes __attribute__((vector_size(64), aligned(8)));
#define load_lanes(p) (*reinterpret_cast<const UnalignedLanes*>(p))

inline double lane_sum(const Lanes& v) {
  return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

// Mean of a segment, summed in eight lanes (one sequential chain would dominate the transform).
[[gnu::always_inline]] inline double segment_mean(const double* x) {
  Lanes acc = {};
  for (std::size_t i = 0; i < SEG; i += LANES) acc += load_lanes(x + i);
  return lane_sum(acc) / static_cast<double>(SEG);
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
[[gnu::always_inline]] inline void fft256(Lanes* re, Lanes* im, const WelchTables& t) {
  for (std::size_t half = 1; half < HALF; half *= 2) {
    const std::size_t step = HALF / half;  // twiddle exp(-2 pi i j / (2 half)) in 512ths
    for (std::size_t start = 0; start < HALF; start += 2 * half) {
      for (std::size_t j = 0; j < half; ++j) {
        const double wr = t.cos[j * step], wi = -t.sin[j * step];
        const std::size_t a = start + j, b = a + half;
        const Lanes tr = wr * re[b] - wi * im[b];
        const Lanes ti = wr * im[b] + wi * re[b];
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
}

struct alignas(64) FftBuffers {
  Lanes re[HALF], im[HALF];
};

// |X_s[k]|^2 for k = 0 .. 256 of up to 8 detrended, windowed real segments. Even samples go to
// the real, odd samples to the imaginary part of a 256-point transform, then the two halves
// are separated and recombined into the 512-point spectrum.
[[gnu::always_inline]] inline void segment_powers_kernel(const double* const* segs, std::size_t count,
                                                        double (*out)[EMOTION_SPECTRUM_BINS]) {
  const WelchTables& t = tables();
  static thread_local FftBuffers buf;
  double* re = reinterpret_cast<double*>(buf.re);
  double* im = reinterpret_cast<double*>(buf.im);
  // Sample-outer order: each step writes one cache line (the eight lanes of a point).
  double mean[LANES] = {};
  const double* src[LANES];
  for (std::size_t s = 0; s < LANES; ++s) {
    src[s] = s < count ? segs[s] : segs[0];
    mean[s] = segment_mean(src[s]);
  }
  for (std::size_t n = 0; n < HALF; ++n) {
    double* r = re + LANES * t.bitrev[n];
    double* q = im + LANES * t.bitrev[n];
    const double w0 = t.window[2 * n], w1 = t.window[2 * n + 1];
    for (std::size_t s = 0; s < LANES; ++s) {
      r[s] = (src[s][2 * n] - mean[s]) * w0;
      q[s] = (src[s][2 * n + 1] - mean[s]) * w1;
    }
  }
  fft256(buf.re, buf.im, t);
  for (std::size_t k = 0; k <= HALF; ++k) {
    const std::size_t a = k % HALF, b = (HALF - k) % HALF;
    const Lanes ar = buf.re[a], ai = buf.im[a], br = buf.re[b], bi = buf.im[b];
    // E = (Z[k] + conj Z[M-k]) / 2 (even samples), O = (Z[k] - conj Z[M-k]) / 2i (odd samples).
    const Lanes er = 0.5 * (ar + br), ei = 0.5 * (ai - bi);
    const Lanes orr = 0.5 * (ai + bi), oi = -0.5 * (ar - br);
    const double wr = t.cos[k], wi = -t.sin[k];
    const Lanes xr = er + wr * orr - wi * oi;
    const Lanes xi = ei + wr * oi + wi * orr;
    const Lanes p = xr * xr + xi * xi;
    for (std::size_t l = 0; l < count; ++l) out[l][k] = p[l];
  }
}

void segment_powers_generic(const double* const* segs, std::size_t count, double (*out)[EMOTION_SPECTRUM_BINS]) {
  segment_powers_kernel(segs, count, out);
}
[[gnu::target("avx2,fma")]] void segment_powers_avx2(const double* const* segs, std::size_t count,
                                                     double (*out)[EMOTION_SPECTRUM_BINS]) {
  segment_powers_kernel(segs, count, out);
}
[[gnu::target("avx512f,fma")]] void segment_powers_avx512(const double* const* segs, std::size_t count,
                                                          double (*out)[EMOTION_SPECTRUM_BINS]) {
  segment_powers_kernel(segs, count, out);
}

// 2: AVX-512F, 1: AVX2 with FMA, 0: the baseline instruction set.
int isa_level() {
  static const int level = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma") ? 2
                           : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? 1
                                                                                              : 0;
  return level;
}

void segment_powers(const double* const* segs, std::size_t count, double (*out)[EMOTION_SPECTRUM_BINS]) {
  const int isa = isa_level();
  if (isa == 2) {
    segment_powers_avx512(segs, count, out);
  } else if (isa == 1) {
    segment_powers_avx2(segs, count, out);
  } else {
    segment_powers_generic(segs, count, out);
  }
}

// Welch spectra of `count` channels (at most 5): their 5 segments each, batched 8 at a time.
void welch_spectra(const double* const* channels, std::size_t count, EmotionSpectrum* psd) {
  const WelchTables& t = tables();
  const double* segs[EMOTION_CHANNELS * SEGMENTS];
  for (std::size_t c = 0; c < count; ++c)
    for (std::size_t j = 0; j < SEGMENTS; ++j) segs[c * SEGMENTS + j] = channels[c] + j * HOP;
  const std::size_t total = count * SEGMENTS;
  static thread_local double power[EMOTION_CHANNELS * SEGMENTS][EMOTION_SPECTRUM_BINS];
  for (std::size_t first = 0; first < total; first += LANES) {
    segment_powers(segs + first, std::min(LANES, total - first), power + first);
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


[[gnu::always_inline]] inline void time_stats_kernel(const EmotionCleanWindow& x, TimeStats& out) {
  static_assert(N % LANES == 0);
  static thread_local std::array<std::array<double, N>, EMOTION_CHANNELS> centered;
  const Lanes zero = {};
  for (std::size_t k = 0; k < EMOTION_CHANNELS; ++k) {
    const double* v = x[k].data();
    Lanes acc = zero;
    for (std::size_t i = 0; i < N; i += LANES) acc += load_lanes(v + i);
    const double mean = lane_sum(acc) / static_cast<double>(N);
    double* d = centered[k].data();
    Lanes s2 = zero, s3 = zero, s4 = zero;
    for (std::size_t i = 0; i < N; i += LANES) {
      const Lanes c = load_lanes(v + i) - mean;
      *reinterpret_cast<UnalignedLanes*>(d + i) = c;
      const Lanes c2 = c * c;
      s2 += c2;
      s3 += c2 * c;
      s4 += c2 * c2;
    }
    ChannelStats& st = out.ch[k];
    out.centered_sq[k] = lane_sum(s2);
    st.m2 = out.centered_sq[k] / static_cast<double>(N);
    st.m3 = lane_sum(s3) / static_cast<double>(N);
    st.m4 = lane_sum(s4) / static_cast<double>(N);
    // Means of the differences telescope: mean(dx) = (x[N-1] - x[0]) / (N-1) and
    // mean(ddx) = (dx[N-2] - dx[0]) / (N-2).
    const double mdx = (v[N - 1] - v[0]) / static_cast<double>(N - 1);
    const double mddx = ((v[N - 1] - v[N - 2]) - (v[1] - v[0])) / static_cast<double>(N - 2);
    Lanes sdx = zero, sddx = zero;
    std::size_t i = 1;
    for (; i + LANES < N; i += LANES) {  // dx[i-1] = d[i] - d[i-1]; ddx[i-1] = d[i+1] - 2 d[i] + d[i-1]
      const Lanes prev = load_lanes(d + i - 1), cur = load_lanes(d + i), next = load_lanes(d + i + 1);
      const Lanes e = cur - prev - mdx;
      const Lanes f = (next - cur) - (cur - prev) - mddx;
      sdx += e * e;
      sddx += f * f;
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
    st.var_dx = (lane_sum(sdx) + tdx) / static_cast<double>(N - 1);
    st.var_ddx = (lane_sum(sddx) + tddx) / static_cast<double>(N - 2);
  }
  for (std::size_t p = 0; p < kPairs.size(); ++p) {
    const double* a = centered[kPairs[p].first].data();
    const double* b = centered[kPairs[p].second].data();
    Lanes acc = zero;
    for (std::size_t i = 0; i < N; i += LANES) acc += load_lanes(a + i) * load_lanes(b + i);
    out.cross[p] = lane_sum(acc);
  }
}

void time_stats_generic(const EmotionCleanWindow& x, TimeStats& out) { time_stats_kernel(x, out); }
[[gnu::target("avx2,fma")]] void time_stats_avx2(const EmotionCleanWindow& x, TimeStats& out) {
  time_stats_kernel(x, out);
}
[[gnu::target("avx512f,fma")]] void time_stats_avx512(const EmotionCleanWindow& x, TimeStats& out) {
  time_stats_kernel(x, out);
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
  switch (isa_level()) {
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
