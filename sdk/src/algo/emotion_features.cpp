// Feature extraction of emotion windows.
#include "algo/emotion_features.hpp"

#include <cmath>
#include <complex>
#include <numbers>

#include <kissfft/kissfft.hh>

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

struct WelchTables {
  std::array<double, SEG> window{};
  double scale = 0.0;
  // A 256-point complex transform serves a 512-point real one.
  kissfft<double> fft{SEG / 2, false};
  WelchTables() {
    double sum_sq = 0.0;
    for (std::size_t n = 0; n < SEG; ++n) {
      window[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / SEG);
      sum_sq += window[n] * window[n];
    }
    scale = 1.0 / (FS * sum_sq);
  }
};

const WelchTables& tables() {
  static const WelchTables t;
  return t;
}

double trapezoid(const EmotionSpectrum& psd, BinRange r) {
  if (r.last <= r.first) return 0.0;
  double sum = 0.0;
  for (std::size_t i = r.first; i < r.last; ++i) sum += (psd[i] + psd[i + 1]) * 0.5;
  return sum * (1.0 / 2.0);  // bin spacing 0.5 Hz
}

double mean_of(const double* x, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += x[i];
  return s / static_cast<double>(n);
}

struct Moments {
  double mean, m2, m3, m4;
};

Moments moments(const double* x, std::size_t n) {
  Moments m{mean_of(x, n), 0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    const double d = x[i] - m.mean;
    const double d2 = d * d;
    m.m2 += d2;
    m.m3 += d2 * d;
    m.m4 += d2 * d2;
  }
  const double inv = 1.0 / static_cast<double>(n);
  m.m2 *= inv;
  m.m3 *= inv;
  m.m4 *= inv;
  return m;
}

// Variance of the first differences and of the second differences, without building them.
void difference_variances(const double* x, double& var_dx, double& var_ddx) {
  // Means telescope: mean(dx) = (x[n-1] - x[0]) / (n-1), mean(ddx) = (dx[n-2] - dx[0]) / (n-2).
  const double mdx = (x[N - 1] - x[0]) / static_cast<double>(N - 1);
  const double mddx = ((x[N - 1] - x[N - 2]) - (x[1] - x[0])) / static_cast<double>(N - 2);
  double sdx = 0.0, sddx = 0.0;
  double prev = x[1] - x[0];
  sdx += (prev - mdx) * (prev - mdx);
  for (std::size_t i = 2; i < N; ++i) {
    const double d = x[i] - x[i - 1];
    const double dd = d - prev;
    sdx += (d - mdx) * (d - mdx);
    sddx += (dd - mddx) * (dd - mddx);
    prev = d;
  }
  var_dx = sdx / static_cast<double>(N - 1);
  var_ddx = sddx / static_cast<double>(N - 2);
}

}  // namespace

void emotion_welch_spectrum(std::span<const double, EMOTION_WINDOW_SAMPLES> x, EmotionSpectrum& psd) {
  const WelchTables& t = tables();
  psd.fill(0.0);
  alignas(16) std::array<double, SEG> seg;
  std::array<std::complex<double>, SEG / 2> spec;
  for (std::size_t s = 0; s < SEGMENTS; ++s) {
    const double* src = x.data() + s * HOP;
    const double m = mean_of(src, SEG);
    for (std::size_t n = 0; n < SEG; ++n) seg[n] = (src[n] - m) * t.window[n];
    t.fft.transform_real(seg.data(), spec.data());
    // spec[0] packs the DC bin (real part) and the Nyquist bin (imaginary part).
    psd[0] += spec[0].real() * spec[0].real();
    psd[SEG / 2] += spec[0].imag() * spec[0].imag();
    for (std::size_t k = 1; k < SEG / 2; ++k) psd[k] += 2.0 * std::norm(spec[k]);
  }
  const double f = t.scale / static_cast<double>(SEGMENTS);
  for (double& v : psd) v *= f;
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
  EmotionSpectrum psd;
  for (std::size_t k = 0; k < EMOTION_CHANNELS; ++k) {
    const double* x = cleaned[k].data();
    emotion_welch_spectrum(std::span<const double, N>(x, N), psd);
    const EmotionBandPowers p = emotion_band_powers(psd);
    for (std::size_t b = 0; b < EMOTION_BANDS; ++b) {
      logp[k][b] = std::log10(p.band[b] + EMOTION_EPS);
      f[10 * b + k] = logp[k][b];
      f[10 * b + 5 + k] = (p.band[b] + EMOTION_EPS) / (p.total + EMOTION_EPS);
    }
    const Moments m = moments(x, N);
    double var_dx = 0.0, var_ddx = 0.0;
    difference_variances(x, var_dx, var_ddx);
    const double mobility = std::sqrt((var_dx + EMOTION_EPS) / (m.m2 + EMOTION_EPS));
    f[50 + k] = std::log10(m.m2 + EMOTION_EPS);
    f[55 + k] = mobility;
    f[60 + k] = std::sqrt((var_ddx + EMOTION_EPS) / (var_dx + EMOTION_EPS)) / mobility;
    f[65 + k] = m.m3 / std::pow(m.m2, 1.5);
    f[70 + k] = m.m4 / (m.m2 * m.m2) - 3.0;
  }
  for (std::size_t b = 0; b < EMOTION_BANDS; ++b) {
    f[75 + b] = logp[M2][b] - logp[M1][b];
    f[80 + b] = logp[A2][b] - logp[A1][b];
  }
  constexpr std::array<std::pair<std::size_t, std::size_t>, 6> pairs = {
      {{M1, A1}, {M1, M2}, {M1, A2}, {A1, M2}, {A1, A2}, {M2, A2}}};
  std::array<double, EMOTION_CHANNELS> means{};
  for (std::size_t k = 0; k < EMOTION_CHANNELS; ++k) means[k] = mean_of(cleaned[k].data(), N);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [a, b] = pairs[i];
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (std::size_t n = 0; n < N; ++n) {
      const double da = cleaned[a][n] - means[a];
      const double db = cleaned[b][n] - means[b];
      sab += da * db;
      saa += da * da;
      sbb += db * db;
    }
    f[85 + i] = sab / std::sqrt(sbb * saa);
  }
  return f;
}

}  // namespace orvik::algo
