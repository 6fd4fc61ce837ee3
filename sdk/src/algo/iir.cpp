#include "algo/iir.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <numbers>
#include <numeric>

namespace orvik::algo {

namespace {

using cplx = std::complex<double>;
using CVec = std::vector<cplx>;

// Real of prod(-z) / prod(-p): the gain correction of the inverting transforms.
double neg_prod_ratio(const CVec& z, const CVec& p) {
  cplx nz(1.0, 0.0), np(1.0, 0.0);
  for (const auto& x : z) nz *= -x;
  for (const auto& x : p) np *= -x;
  return (nz / np).real();
}

bool is_real(const cplx& x) { return x.imag() == 0.0; }

// Splits roots into conjugate pairs (one representative each, positive imaginary part,
// averaged with its partner) followed by the real roots, ordered by real part; pairs
// sharing a real part are ordered by imaginary magnitude.
CVec cplxreal(const CVec& in) {
  if (in.empty()) return {};
  const double tol = 100.0 * std::numeric_limits<double>::epsilon();
  CVec z = in;
  std::stable_sort(z.begin(), z.end(), [](const cplx& a, const cplx& b) {
    if (a.real() != b.real()) return a.real() < b.real();
    return std::abs(a.imag()) < std::abs(b.imag());
  });
  CVec zr, zp, zn;
  for (const auto& x : z) {
    if (std::abs(x.imag()) <= tol * std::abs(x)) {
      zr.emplace_back(x.real(), 0.0);
    } else if (x.imag() > 0) {
      zp.push_back(x);
    } else {
      zn.push_back(x);
    }
  }
  // Roots of real polynomials always come in conjugate pairs; an unmatched one would be a
  // design fault, and pairing by position still yields the closest real section.
  const std::size_t n = std::min(zp.size(), zn.size());
  zp.resize(n);
  zn.resize(n);
  auto by_imag = [](const cplx& a, const cplx& b) { return std::abs(a.imag()) < std::abs(b.imag()); };
  std::size_t start = 0;
  while (start < n) {
    std::size_t stop = start + 1;
    while (stop < n && zp[stop].real() - zp[stop - 1].real() <= tol * std::abs(zp[stop - 1])) ++stop;
    std::stable_sort(zp.begin() + start, zp.begin() + stop, by_imag);
    std::stable_sort(zn.begin() + start, zn.begin() + stop, by_imag);
    start = stop;
  }
  CVec out;
  out.reserve(n + zr.size());
  for (std::size_t i = 0; i < n; ++i) out.push_back((zp[i] + std::conj(zn[i])) / 2.0);
  out.insert(out.end(), zr.begin(), zr.end());
  return out;
}

std::size_t idx_worst(const CVec& p) {
  std::size_t best = 0;
  double best_d = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double d = std::abs(1.0 - std::abs(p[i]));
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

enum class Which { Real, Complex, Any };

// Index of the root in `from` nearest to `to`, restricted to real or complex roots.
// The caller guarantees that a root of the requested kind exists.
std::size_t nearest_idx(const CVec& from, const cplx& to, Which which) {
  std::vector<std::size_t> order(from.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::abs(from[a] - to) < std::abs(from[b] - to);
  });
  for (std::size_t i : order) {
    if (which == Which::Any || (which == Which::Real) == is_real(from[i])) return i;
  }
  return order.front();
}

cplx take(CVec& v, std::size_t i) {
  cplx x = v[i];
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
  return x;
}

// Polynomial coefficients (highest power first) of the given roots, as real numbers.
std::vector<double> poly(std::initializer_list<cplx> roots) {
  std::vector<cplx> a{cplx(1.0, 0.0)};
  for (const auto& r : roots) {
    std::vector<cplx> next(a.size() + 1, cplx(0.0, 0.0));
    for (std::size_t i = 0; i < a.size(); ++i) {
      next[i] += a[i];
      next[i + 1] += a[i] * (-r);
    }
    a = std::move(next);
  }
  std::vector<double> out;
  out.reserve(a.size());
  for (const auto& c : a) out.push_back(c.real());
  return out;
}

Section single_section(std::initializer_list<cplx> z, std::initializer_list<cplx> p) {
  Section s{};
  const auto b = poly(z);
  const auto a = poly(p);
  std::copy(b.begin(), b.end(), s.begin() + static_cast<std::ptrdiff_t>(3 - b.size()));
  std::copy(a.begin(), a.end(), s.begin() + static_cast<std::ptrdiff_t>(6 - a.size()));
  return s;
}

}  // namespace

Zpk buttap(int n) {
  Zpk f;
  for (int m = -n + 1; m < n; m += 2) {
    const double theta = std::numbers::pi * m / (2.0 * n);
    f.p.push_back(-std::exp(cplx(0.0, theta)));
  }
  f.k = 1.0;
  return f;
}

Zpk lp2lp_zpk(const Zpk& f, double wo) {
  const auto degree = static_cast<int>(f.p.size() - f.z.size());
  Zpk o;
  for (const auto& x : f.z) o.z.push_back(wo * x);
  for (const auto& x : f.p) o.p.push_back(wo * x);
  o.k = f.k * std::pow(wo, degree);
  return o;
}

Zpk lp2hp_zpk(const Zpk& f, double wo) {
  const auto degree = f.p.size() - f.z.size();
  Zpk o;
  for (const auto& x : f.z) o.z.push_back(wo / x);
  for (const auto& x : f.p) o.p.push_back(wo / x);
  o.z.insert(o.z.end(), degree, cplx(0.0, 0.0));
  o.k = f.k * neg_prod_ratio(f.z, f.p);
  return o;
}

Zpk lp2bp_zpk(const Zpk& f, double wo, double bw) {
  const auto degree = f.p.size() - f.z.size();
  Zpk o;
  auto split = [&](const CVec& in, CVec& out) {
    CVec lp;
    for (const auto& x : in) lp.push_back(x * (bw / 2.0));
    for (const auto& x : lp) out.push_back(x + std::sqrt(x * x - wo * wo));
    for (const auto& x : lp) out.push_back(x - std::sqrt(x * x - wo * wo));
  };
  split(f.z, o.z);
  split(f.p, o.p);
  o.z.insert(o.z.end(), degree, cplx(0.0, 0.0));
  o.k = f.k * std::pow(bw, static_cast<int>(degree));
  return o;
}

Zpk lp2bs_zpk(const Zpk& f, double wo, double bw) {
  const auto degree = f.p.size() - f.z.size();
  Zpk o;
  auto split = [&](const CVec& in, CVec& out) {
    CVec hp;
    for (const auto& x : in) hp.push_back((bw / 2.0) / x);
    for (const auto& x : hp) out.push_back(x + std::sqrt(x * x - wo * wo));
    for (const auto& x : hp) out.push_back(x - std::sqrt(x * x - wo * wo));
  };
  split(f.z, o.z);
  split(f.p, o.p);
  o.z.insert(o.z.end(), degree, cplx(0.0, wo));
  o.z.insert(o.z.end(), degree, cplx(0.0, -wo));
  o.k = f.k * neg_prod_ratio(f.z, f.p);
  return o;
}

Zpk bilinear_zpk(const Zpk& f, double fs) {
  const auto degree = f.p.size() - f.z.size();
  const double fs2 = 2.0 * fs;
  Zpk o;
  cplx num(1.0, 0.0), den(1.0, 0.0);
  for (const auto& x : f.z) {
    o.z.push_back((fs2 + x) / (fs2 - x));
    num *= fs2 - x;
  }
  for (const auto& x : f.p) {
    o.p.push_back((fs2 + x) / (fs2 - x));
    den *= fs2 - x;
  }
  o.z.insert(o.z.end(), degree, cplx(-1.0, 0.0));
  o.k = f.k * (num / den).real();
  return o;
}

SosMatrix zpk2sos(const Zpk& f) {
  CVec z = f.z;
  CVec p = f.p;
  if (z.empty() && p.empty()) return {Section{f.k, 0.0, 0.0, 1.0, 0.0, 0.0}};
  if (z.size() < p.size()) z.insert(z.end(), p.size() - z.size(), cplx(0.0, 0.0));
  if (p.size() < z.size()) p.insert(p.end(), z.size() - p.size(), cplx(0.0, 0.0));
  const std::size_t n_sections = (p.size() + 1) / 2;
  if (p.size() % 2 == 1) {
    p.emplace_back(0.0, 0.0);
    z.emplace_back(0.0, 0.0);
  }
  z = cplxreal(z);
  p = cplxreal(p);
  auto count_real = [](const CVec& v) {
    return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), is_real));
  };

  SosMatrix sos(n_sections, Section{});
  for (std::size_t si = n_sections; si-- > 0;) {
    const cplx p1 = take(p, idx_worst(p));
    if (is_real(p1) && count_real(p) == 0) {
      // The last real pole: pair it with the nearest real zero, padding both with 0.
      const cplx z1 = take(z, nearest_idx(z, p1, Which::Real));
      sos[si] = single_section({z1, cplx(0.0, 0.0)}, {p1, cplx(0.0, 0.0)});
    } else if (p.size() + 1 == z.size() && !is_real(p1) && count_real(p) == 1 &&
               count_real(z) == 1) {
      // One real pole and one real zero remain for later: this pair must take a complex zero.
      const cplx z1 = take(z, nearest_idx(z, p1, Which::Complex));
      sos[si] = single_section({z1, std::conj(z1)}, {p1, std::conj(p1)});
    } else {
      cplx p2;
      if (is_real(p1)) {
        CVec reals;
        std::vector<std::size_t> real_idx;
        for (std::size_t i = 0; i < p.size(); ++i) {
          if (is_real(p[i])) {
            reals.push_back(p[i]);
            real_idx.push_back(i);
          }
        }
        p2 = take(p, real_idx[idx_worst(reals)]);
      } else {
        p2 = std::conj(p1);
      }
      if (!z.empty()) {
        const cplx z1 = take(z, nearest_idx(z, p1, Which::Any));
        if (!is_real(z1)) {
          sos[si] = single_section({z1, std::conj(z1)}, {p1, p2});
        } else if (!z.empty()) {
          const cplx z2 = take(z, nearest_idx(z, p1, Which::Real));
          sos[si] = single_section({z1, z2}, {p1, p2});
        } else {
          sos[si] = single_section({z1}, {p1, p2});
        }
      } else {
        sos[si] = single_section({}, {p1, p2});
      }
    }
  }
  for (int i = 0; i < 3; ++i) sos[0][i] *= f.k;
  return sos;
}

Result<Zpk> butter_zpk(int order, std::span<const double> wn, BandType type, double fs) {
  if (order < 1) return err(fmt::format("filter order must be at least 1, got {}", order));
  if (!(fs > 0.0) || !std::isfinite(fs)) return err(fmt::format("sampling rate must be positive, got {}", fs));
  const bool band = type == BandType::Bandpass || type == BandType::Bandstop;
  const std::size_t want = band ? 2 : 1;
  if (wn.size() != want) {
    return err(fmt::format("this filter type needs {} critical frequencies, got {}", want, wn.size()));
  }
  double warped[2] = {0.0, 0.0};
  for (std::size_t i = 0; i < want; ++i) {
    const double w = 2.0 * wn[i] / fs;  // as a fraction of the Nyquist frequency
    if (!(w > 0.0 && w < 1.0)) {
      return err(fmt::format("critical frequency {} Hz must lie strictly between 0 and {} Hz", wn[i], fs / 2.0));
    }
    // Pre-warping for the bilinear transform, done at fs = 2 on the normalised edges.
    warped[i] = 4.0 * std::tan(std::numbers::pi * w / 2.0);
  }
  if (band && !(wn[0] < wn[1])) {
    return err(fmt::format("band edges must be increasing, got {} and {} Hz", wn[0], wn[1]));
  }
  Zpk f = buttap(order);
  switch (type) {
    case BandType::Lowpass: f = lp2lp_zpk(f, warped[0]); break;
    case BandType::Highpass: f = lp2hp_zpk(f, warped[0]); break;
    case BandType::Bandpass:
      f = lp2bp_zpk(f, std::sqrt(warped[0] * warped[1]), warped[1] - warped[0]);
      break;
    case BandType::Bandstop:
      f = lp2bs_zpk(f, std::sqrt(warped[0] * warped[1]), warped[1] - warped[0]);
      break;
  }
  return bilinear_zpk(f, 2.0);
}

Result<SosMatrix> butter_sos(int order, std::span<const double> wn, BandType type, double fs) {
  auto f = butter_zpk(order, wn, type, fs);
  if (!f) return err(std::move(f).error());
  return zpk2sos(f.value());
}

std::vector<SectionState> sosfilt_zi(const SosMatrix& sos) {
  std::vector<SectionState> zi(sos.size());
  double scale = 1.0;
  for (std::size_t i = 0; i < sos.size(); ++i) {
    const Section& s = sos[i];
    const double a0 = s[3];
    const double b0 = s[0] / a0, b1 = s[1] / a0, b2 = s[2] / a0;
    const double a1 = s[4] / a0, a2 = s[5] / a0;
    // Solve z = A z + B for the companion-form state of this section.
    const double B0 = b1 - a1 * b0;
    const double B1 = b2 - a2 * b0;
    const double z0 = (B0 + B1) / (1.0 + a1 + a2);
    zi[i] = {scale * z0, scale * (B1 - a2 * z0)};
    scale *= (s[0] + s[1] + s[2]) / (s[3] + s[4] + s[5]);
  }
  return zi;
}

namespace {

// Sample by sample through all sections: the sections' recurrences overlap in the CPU,
// and with the section count fixed at compile time the whole state lives in registers.
template <std::size_t N>
void sosfilt_fixed(const SosMatrix& sos, const double* x, double* y, std::size_t n,
                   std::span<SectionState> state) {
  double b0[N], b1[N], b2[N], a1[N], a2[N], z0[N], z1[N];
  for (std::size_t s = 0; s < N; ++s) {
    b0[s] = sos[s][0];
    b1[s] = sos[s][1];
    b2[s] = sos[s][2];
    a1[s] = sos[s][4];
    a2[s] = sos[s][5];
    z0[s] = state[s][0];
    z1[s] = state[s][1];
  }
  for (std::size_t i = 0; i < n; ++i) {
    double v = x[i];
    for (std::size_t s = 0; s < N; ++s) {
      const double out = b0[s] * v + z0[s];
      z0[s] = b1[s] * v - a1[s] * out + z1[s];
      z1[s] = b2[s] * v - a2[s] * out;
      v = out;
    }
    y[i] = v;
  }
  for (std::size_t s = 0; s < N; ++s) state[s] = {z0[s], z1[s]};
}

void sosfilt_any(const SosMatrix& sos, const double* x, double* y, std::size_t n,
                 std::span<SectionState> state) {
  if (x != y) std::copy_n(x, n, y);
  for (std::size_t si = 0; si < sos.size(); ++si) {
    const Section& s = sos[si];
    const double b0 = s[0], b1 = s[1], b2 = s[2], a1 = s[4], a2 = s[5];
    double z0 = state[si][0], z1 = state[si][1];
    for (std::size_t i = 0; i < n; ++i) {
      const double xi = y[i];
      const double yi = b0 * xi + z0;
      z0 = b1 * xi - a1 * yi + z1;
      z1 = b2 * xi - a2 * yi;
      y[i] = yi;
    }
    state[si] = {z0, z1};
  }
}

}  // namespace

Result<void> sosfilt(const SosMatrix& sos, std::span<const double> x, std::span<double> y,
                     std::span<SectionState> state) {
  if (y.size() != x.size()) return err(fmt::format("output length {} differs from input length {}", y.size(), x.size()));
  if (state.size() != sos.size()) {
    return err(fmt::format("filter state has {} sections, the filter {}", state.size(), sos.size()));
  }
  const double* in = x.data();
  double* out = y.data();
  const std::size_t n = x.size();
  switch (sos.size()) {
    case 0: if (in != out) std::copy_n(in, n, out); break;
    case 1: sosfilt_fixed<1>(sos, in, out, n, state); break;
    case 2: sosfilt_fixed<2>(sos, in, out, n, state); break;
    case 3: sosfilt_fixed<3>(sos, in, out, n, state); break;
    case 4: sosfilt_fixed<4>(sos, in, out, n, state); break;
    case 5: sosfilt_fixed<5>(sos, in, out, n, state); break;
    case 6: sosfilt_fixed<6>(sos, in, out, n, state); break;
    case 7: sosfilt_fixed<7>(sos, in, out, n, state); break;
    case 8: sosfilt_fixed<8>(sos, in, out, n, state); break;
    default: sosfilt_any(sos, in, out, n, state); break;
  }
  return {};
}

std::size_t sosfiltfilt_padlen(const SosMatrix& sos) {
  std::size_t zero_b2 = 0, zero_a2 = 0;
  for (const auto& s : sos) {
    zero_b2 += s[2] == 0.0;
    zero_a2 += s[5] == 0.0;
  }
  return 3 * (2 * sos.size() + 1 - std::min(zero_b2, zero_a2));
}

Result<void> sosfiltfilt(const SosMatrix& sos, std::span<const double> x, std::span<double> y,
                         FiltFiltScratch& scratch) {
  const std::size_t edge = sosfiltfilt_padlen(sos);
  const std::size_t n = x.size();
  if (n <= edge) {
    return err(fmt::format("the input length must be greater than the padding of {} samples, got {}", edge, n));
  }
  if (y.size() != n) return err(fmt::format("output length {} differs from input length {}", y.size(), n));
  const std::size_t total = n + 2 * edge;
  auto& ext = scratch.ext;
  ext.resize(total);
  const double first = x[0], last = x[n - 1];
  for (std::size_t i = 0; i < edge; ++i) ext[i] = 2.0 * first - x[edge - i];
  std::copy(x.begin(), x.end(), ext.begin() + static_cast<std::ptrdiff_t>(edge));
  for (std::size_t j = 0; j < edge; ++j) ext[edge + n + j] = 2.0 * last - x[n - 2 - j];

  scratch.zi = sosfilt_zi(sos);
  auto& st = scratch.state;
  st.resize(sos.size());
  auto start_from = [&](double v) {
    for (std::size_t i = 0; i < sos.size(); ++i) st[i] = {scratch.zi[i][0] * v, scratch.zi[i][1] * v};
  };
  start_from(ext.front());
  (void)sosfilt(sos, ext, ext, st);  // sizes match by construction
  std::reverse(ext.begin(), ext.end());
  start_from(ext.front());
  (void)sosfilt(sos, ext, ext, st);
  // ext is reversed: output sample i sits at total - 1 - edge - i.
  for (std::size_t i = 0; i < n; ++i) y[i] = ext[total - 1 - edge - i];
  return {};
}

Result<std::vector<double>> sosfiltfilt(const SosMatrix& sos, std::span<const double> x) {
  std::vector<double> y(x.size());
  FiltFiltScratch scratch;
  auto r = sosfiltfilt(sos, x, y, scratch);
  if (!r) return err(std::move(r).error());
  return y;
}

}  // namespace orvik::algo
