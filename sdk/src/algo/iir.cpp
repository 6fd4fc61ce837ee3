/*
 * Designs Butterworth filters as cascades of second-order sections and applies them, either
 * causally or forward and backward for zero phase. A design passes through butter_zpk (prototype
 * poles, band transform on pre-warped edges, bilinear transform) and then zpk2sos, which groups
 * the roots into sections. sosfilt carries the caller's state from one block to the next, while
 * sosfiltfilt_many derives its own starting state from sosfilt_zi, interleaves the signals into
 * vector lanes and runs one kernel in both directions. The filtering loops do not read a0, so
 * every section handed to them must be normalised to a0 = 1.
 */
#include "algo/iir.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <numbers>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <numeric>

namespace orvik::algo {

namespace {

using cplx = std::complex<double>;
using CVec = std::vector<cplx>;

// Real of prod(-z) / prod(-p): the gain correction of the inverting transforms.
double neg_prod_ratio(const CVec& z, const CVec& p) {
  // An empty product stays 1, so an all-pole prototype gives 1 / prod(-p). Taking the real part
  // loses nothing but rounding while complex roots come in conjugate pairs.
  cplx nz(1.0, 0.0), np(1.0, 0.0);
  for (const auto& x : z) nz *= -x;
  for (const auto& x : p) np *= -x;
  return (nz / np).real();
}

// The exact comparison works because cplxreal sets the imaginary part of near-real roots to
// exactly 0 and the padding roots are exact zeros.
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
    // The tolerance is relative to the root's magnitude, about 2.2e-14 of it. A root at the origin
    // passes as 0 <= 0 and counts as real.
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
  // Rounding can make equal real parts differ slightly, so the two halves may have been sorted
  // differently. Each run of nearly equal real parts is re-sorted by imaginary magnitude in both
  // lists, so that zp[i] and zn[i] are partners when they are averaged below.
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
  // Sorts indices instead of roots, so the result can be used directly on `from`; the stable sort
  // gives ties to the lower index.
  std::vector<std::size_t> order(from.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::abs(from[a] - to) < std::abs(from[b] - to);
  });
  for (std::size_t i : order) {
    // One comparison serves both kinds: for Real it holds when the root is real, for Complex when
    // it is not.
    if (which == Which::Any || (which == Which::Real) == is_real(from[i])) return i;
  }
  return order.front();
}

// Removes the root while keeping the order of the rest. Indices above i shift down by one, so an
// index found before a call must not be reused after it.
cplx take(CVec& v, std::size_t i) {
  cplx x = v[i];
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
  return x;
}

// Polynomial coefficients (highest power first) of the given roots, as real numbers.
std::vector<double> poly(std::initializer_list<cplx> roots) {
  // Multiplies in one factor (x - r) at a time. Roots 0.5 and 0.2 take [1] to [1, -0.5] and then
  // to [1, -0.7, 0.1]; no roots leave [1].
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
  // The imaginary parts cancel only if each complex root is passed together with its conjugate,
  // which the callers must ensure.
  for (const auto& c : a) out.push_back(c.real());
  return out;
}

Section single_section(std::initializer_list<cplx> z, std::initializer_list<cplx> p) {
  Section s{};
  const auto b = poly(z);
  const auto a = poly(p);
  // Both polynomials are right-aligned in their three slots, so a single zero z gives b = 0, 1,
  // -z. More than two roots would not fit. With two poles the leading 1 lands in a0, which is what
  // keeps designed sections normalised.
  std::copy(b.begin(), b.end(), s.begin() + static_cast<std::ptrdiff_t>(3 - b.size()));
  std::copy(a.begin(), a.end(), s.begin() + static_cast<std::ptrdiff_t>(6 - a.size()));
  return s;
}

}  // namespace

Zpk buttap(int n) {
  Zpk f;
  // The angles are symmetric about 0, so the poles form conjugate pairs, plus -1 for odd n. The
  // minus sign puts them in the left half-plane: n = 2 gives m = -1 and 1, angles of -45 and 45
  // degrees, and poles near -0.707 +/- 0.707i.
  for (int m = -n + 1; m < n; m += 2) {
    const double theta = std::numbers::pi * m / (2.0 * n);
    f.p.push_back(-std::exp(cplx(0.0, theta)));
  }
  f.k = 1.0;
  return f;
}

// Moves the cutoff from 1 to wo by scaling each root. The gain at zero frequency would fall by wo
// to the power of the excess pole count, so k is raised by that factor: 16 for four poles, no
// zeros and wo = 2.
Zpk lp2lp_zpk(const Zpk& f, double wo) {
  const auto degree = static_cast<int>(f.p.size() - f.z.size());
  Zpk o;
  for (const auto& x : f.z) o.z.push_back(wo * x);
  for (const auto& x : f.p) o.p.push_back(wo * x);
  o.k = f.k * std::pow(wo, degree);
  return o;
}

// Substitutes wo / s for s, which inverts each root, so no root may be 0. Zeros at infinity move
// to the origin, one per excess pole. There must be at least as many poles as zeros, since the
// unsigned degree would otherwise wrap. The corrected gain makes the high-frequency response equal
// the prototype's response at zero.
Zpk lp2hp_zpk(const Zpk& f, double wo) {
  const auto degree = f.p.size() - f.z.size();
  Zpk o;
  for (const auto& x : f.z) o.z.push_back(wo / x);
  for (const auto& x : f.p) o.p.push_back(wo / x);
  o.z.insert(o.z.end(), degree, cplx(0.0, 0.0));
  o.k = f.k * neg_prod_ratio(f.z, f.p);
  return o;
}

// Each prototype root becomes two roots whose product is wo squared, which doubles the order. With
// bw = 2 and wo = 2, the pole -1 stays -1 after scaling and splits into -1 +/- 1.732i, product 4.
// Of the zeros at infinity, `degree` go to the origin and as many stay at infinity for
// bilinear_zpk to place.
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

// Inverts each root before splitting it as the band-pass does, so stop and pass regions swap. The
// zeros from infinity land on +/- i wo, the centre of the stop band, `degree` of them on each
// side, which leaves as many zeros as poles.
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

// Maps s to (2 fs + s) / (2 fs - s), which takes the left half-plane into the unit circle: with fs
// = 2, the pole -1 becomes 3 / 5 = 0.6. A root at exactly 2 fs would divide by zero.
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
  // Zeros at infinity map to -1, the Nyquist frequency, and afterwards there are as many zeros as
  // poles.
  o.z.insert(o.z.end(), degree, cplx(-1.0, 0.0));
  o.k = f.k * (num / den).real();
  return o;
}

SosMatrix zpk2sos(const Zpk& f) {
  CVec z = f.z;
  CVec p = f.p;
  // Without roots the filter is a pure gain, held in a single section.
  if (z.empty() && p.empty()) return {Section{f.k, 0.0, 0.0, 1.0, 0.0, 0.0}};
  if (z.size() < p.size()) z.insert(z.end(), p.size() - z.size(), cplx(0.0, 0.0));
  if (p.size() < z.size()) p.insert(p.end(), z.size() - p.size(), cplx(0.0, 0.0));
  const std::size_t n_sections = (p.size() + 1) / 2;
  if (p.size() % 2 == 1) {
    // An odd count gets a pole and a zero at the origin, which cancel in the overall response, so
    // the roots fill whole sections: five poles become six in three sections.
    p.emplace_back(0.0, 0.0);
    z.emplace_back(0.0, 0.0);
  }
  // From here a conjugate pair takes one entry and a real root takes one, so list sizes no longer
  // equal root counts.
  z = cplxreal(z);
  p = cplxreal(p);
  auto count_real = [](const CVec& v) {
    return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), is_real));
  };

  SosMatrix sos(n_sections, Section{});
  // Fills the cascade from the back, taking the pole nearest the unit circle first while the
  // choice of zeros is widest.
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
        // idx_worst returns a position in the filtered list, and real_idx translates it back to p.
        // If p holds a complex pole, 0.9 and 0.2, the result 0 refers to 0.9 and translates to
        // index 1.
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
        // The conjugate is not an entry of its own in p, so nothing more is removed.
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
  // Scaling just b0, b1 and b2 applies the gain once and leaves a0 at 1.
  for (int i = 0; i < 3; ++i) sos[0][i] *= f.k;
  return sos;
}

Result<Zpk> butter_zpk(int order, std::span<const double> wn, BandType type, double fs) {
  if (order < 1) return err(fmt::format("filter order must be at least 1, got {}", order));
  // Written as a negated comparison so that NaN is rejected too; the second test catches infinity.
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
      // The centre is the geometric mean and the width the difference of the warped edges, which
      // makes the transformed edges fall exactly on them.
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
  // `scale` is the steady level that reaches the current section when the cascade's input is 1,
  // the product of the gains at zero frequency of the sections before it.
  double scale = 1.0;
  for (std::size_t i = 0; i < sos.size(); ++i) {
    const Section& s = sos[i];
    const double a0 = s[3];
    const double b0 = s[0] / a0, b1 = s[1] / a0, b2 = s[2] / a0;
    const double a1 = s[4] / a0, a2 = s[5] / a0;
    // Solve z = A z + B for the companion-form state of this section.
    const double B0 = b1 - a1 * b0;
    const double B1 = b2 - a2 * b0;
    // At rest z0 = B0 + z1 - a1 z0 and z1 = B1 - a2 z0; adding them gives this quotient. For b =
    // 1, 0, 0 and a = 1, -0.5, 0, B0 is 0.5 and z0 is 0.5 / 0.5 = 1, so the output is 1 + 1 = 2,
    // the section's gain at zero frequency. A pole at exactly 1 has no steady state and makes the
    // divisor 0.
    const double z0 = (B0 + B1) / (1.0 + a1 + a2);
    zi[i] = {scale * z0, scale * (B1 - a2 * z0)};
    // The raw coefficients suffice because a0 cancels in the ratio.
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
    // The input sample is read before y[i] is written, so x and y may be the same buffer.
    double v = x[i];
    for (std::size_t s = 0; s < N; ++s) {
      const double out = b0[s] * v + z0[s];
      // z0 needs the old z1, so it has to be updated before z1.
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
  // From here the work is in place on y, each section reading what the previous one left there. A
  // section depends only on its own input sequence, so this order gives the same cascade as going
  // sample by sample.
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
  // Both size checks run before anything is written, so a failed call leaves y and state
  // unchanged.
  if (y.size() != x.size()) return err(fmt::format("output length {} differs from input length {}", y.size(), x.size()));
  if (state.size() != sos.size()) {
    return err(fmt::format("filter state has {} sections, the filter {}", state.size(), sos.size()));
  }
  const double* in = x.data();
  double* out = y.data();
  const std::size_t n = x.size();
  switch (sos.size()) {
    // An empty cascade passes the input through.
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

// Zero b2 and zero a2 are counted separately and the smaller count is dropped. Four full sections
// give 3 * 9 = 27; two sections with one zero b2 and one zero a2 between them give 3 * (5 - 1) =
// 12. The exact test works because a root at the origin makes the last coefficient exactly 0.
std::size_t sosfiltfilt_padlen(const SosMatrix& sos) {
  std::size_t zero_b2 = 0, zero_a2 = 0;
  for (const auto& s : sos) {
    zero_b2 += s[2] == 0.0;
    zero_a2 += s[5] == 0.0;
  }
  return 3 * (2 * sos.size() + 1 - std::min(zero_b2, zero_a2));
}

namespace {

// Coefficients of one section with the state update rewritten so that the recurrence
// z0 -> z0' is one multiply-add (y = b0 x + z0 is computed off that chain):
//   z0' = c1 x + z1 - a1 z0,   z1' = c2 x - a2 z0,   c1 = b1 - a1 b0,   c2 = b2 - a2 b0.
FastSection fast_section(const Section& s) {
  // Expects a0 = 1, like the scalar loops.
  return {s[0], s[1] - s[4] * s[0], s[2] - s[5] * s[0], s[4], s[5]};
}

// Two signals per vector: GCC and Clang map this onto SSE2 or NEON, so a pair of channels
// costs about what one costs in scalar code (the pass is bound by the recurrences' latency).
typedef double Pair __attribute__((vector_size(16)));

inline Pair splat(double v) { return Pair{v, v}; }

// One pass over `n` frames of a signal pair (frame i at buf[2 i]), forward or backward, in
// place. `z` holds 2 * sections pairs of states: z0 and z1 of section 0, then section 1...
template <std::size_t N>
void pair_pass_fixed(const FastSection* sec, double* buf, std::size_t n, bool backward, Pair* z) {
  Pair z0[N], z1[N], b0[N], c1[N], c2[N], a1[N], a2[N];
  for (std::size_t s = 0; s < N; ++s) {
    z0[s] = z[2 * s];
    z1[s] = z[2 * s + 1];
    b0[s] = splat(sec[s].b0);
    c1[s] = splat(sec[s].c1);
    c2[s] = splat(sec[s].c2);
    a1[s] = splat(sec[s].a1);
    a2[s] = splat(sec[s].a2);
  }
  for (std::size_t step = 0; step < n; ++step) {
    // Backward runs visit frames n - 1 down to 0 and write each result where its input was, so the
    // output needs no reversal.
    double* frame = buf + 2 * (backward ? n - 1 - step : step);
    Pair v;
    // memcpy avoids any alignment requirement on the frame.
    std::memcpy(&v, frame, sizeof v);
    for (std::size_t s = 0; s < N; ++s) {
      const Pair x = v;
      // Both state updates need the z0 from before this sample, so it is saved ahead of the
      // overwrite.
      const Pair zz = z0[s];
      v = b0[s] * x + zz;
      z0[s] = (c1[s] * x + z1[s]) - a1[s] * zz;
      z1[s] = c2[s] * x - a2[s] * zz;
    }
    std::memcpy(frame, &v, sizeof v);
  }
  for (std::size_t s = 0; s < N; ++s) {
    z[2 * s] = z0[s];
    z[2 * s + 1] = z1[s];
  }
}

void pair_pass(const FastSection* sec, std::size_t sections, double* buf, std::size_t n, bool backward, double* zd) {
  Pair* z = reinterpret_cast<Pair*>(zd);
  switch (sections) {
    case 1: pair_pass_fixed<1>(sec, buf, n, backward, z); break;
    case 2: pair_pass_fixed<2>(sec, buf, n, backward, z); break;
    case 3: pair_pass_fixed<3>(sec, buf, n, backward, z); break;
    case 4: pair_pass_fixed<4>(sec, buf, n, backward, z); break;
    case 5: pair_pass_fixed<5>(sec, buf, n, backward, z); break;
    case 6: pair_pass_fixed<6>(sec, buf, n, backward, z); break;
    default:
      // Longer cascades: section by section over the whole buffer.
      for (std::size_t s = 0; s < sections; ++s) pair_pass_fixed<1>(sec + s, buf, n, backward, z + 2 * s);
      break;
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVIK_IIR_QUAD 1
// Four signals per 256-bit vector with fused multiply-adds, on CPUs that have them: the
// state update is then three fused operations per section and the z0 recurrence one.
template <std::size_t N>
__attribute__((target("avx2,fma"))) void quad_pass_fixed(const FastSection* sec, double* buf, std::size_t n,
                                                         bool backward, double* z) {
  __m256d z0[N], z1[N], b0[N], c1[N], c2[N], na1[N], na2[N];
  for (std::size_t s = 0; s < N; ++s) {
    // Each section owns eight doubles in z: four lanes of z0, then four of z1. sosfiltfilt_many
    // fills the array in this layout.
    z0[s] = _mm256_loadu_pd(z + 8 * s);
    z1[s] = _mm256_loadu_pd(z + 8 * s + 4);
    b0[s] = _mm256_set1_pd(sec[s].b0);
    c1[s] = _mm256_set1_pd(sec[s].c1);
    c2[s] = _mm256_set1_pd(sec[s].c2);
    // The feedback coefficients are stored negated so that the updates can use fused multiply-add
    // throughout.
    na1[s] = _mm256_set1_pd(-sec[s].a1);
    na2[s] = _mm256_set1_pd(-sec[s].a2);
  }
  for (std::size_t step = 0; step < n; ++step) {
    double* frame = buf + 4 * (backward ? n - 1 - step : step);
    __m256d v = _mm256_loadu_pd(frame);
    for (std::size_t s = 0; s < N; ++s) {
      const __m256d x = v;
      const __m256d zz = z0[s];
      v = _mm256_fmadd_pd(b0[s], x, zz);
      z0[s] = _mm256_fmadd_pd(na1[s], zz, _mm256_fmadd_pd(c1[s], x, z1[s]));
      z1[s] = _mm256_fmadd_pd(na2[s], zz, _mm256_mul_pd(c2[s], x));
    }
    _mm256_storeu_pd(frame, v);
  }
  for (std::size_t s = 0; s < N; ++s) {
    _mm256_storeu_pd(z + 8 * s, z0[s]);
    _mm256_storeu_pd(z + 8 * s + 4, z1[s]);
  }
}

__attribute__((target("avx2,fma"))) void quad_pass(const FastSection* sec, std::size_t sections, double* buf,
                                                   std::size_t n, bool backward, double* z) {
  switch (sections) {
    case 1: quad_pass_fixed<1>(sec, buf, n, backward, z); break;
    case 2: quad_pass_fixed<2>(sec, buf, n, backward, z); break;
    case 3: quad_pass_fixed<3>(sec, buf, n, backward, z); break;
    case 4: quad_pass_fixed<4>(sec, buf, n, backward, z); break;
    case 5: quad_pass_fixed<5>(sec, buf, n, backward, z); break;
    case 6: quad_pass_fixed<6>(sec, buf, n, backward, z); break;
    default:
      for (std::size_t s = 0; s < sections; ++s) quad_pass_fixed<1>(sec + s, buf, n, backward, z + 8 * s);
      break;
  }
}

// Guards quad_pass, whose AVX2 and FMA instructions would fault on a CPU without them. The query
// runs once and its answer is kept.
bool cpu_has_quad() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}
#endif

using PassFn = void (*)(const FastSection*, std::size_t, double*, std::size_t, bool, double*);

// Ties a pass to the number of interleaved signals it expects; buffers laid out for one lane count
// cannot be used with the other kernel.
struct Kernel {
  PassFn pass;
  std::size_t lanes;
};

// Fused multiply-adds round once instead of twice, so the two kernels can differ in the last bits
// of their results.
Kernel pick_kernel(ZeroPhaseKernel choice) {
#ifdef ORVIK_IIR_QUAD
  if (choice == ZeroPhaseKernel::Auto && cpu_has_quad()) return {quad_pass, 4};
#endif
  (void)choice;
  return {pair_pass, 2};
}

}  // namespace

Result<void> sosfiltfilt_many(const SosMatrix& sos, std::span<const std::span<const double>> xs,
                              std::span<const std::span<double>> ys, FiltFiltScratch& scratch,
                              ZeroPhaseKernel kernel_choice) {
  if (xs.size() != ys.size()) return err(fmt::format("{} inputs but {} outputs", xs.size(), ys.size()));
  // Must precede the reads of xs[0] below.
  if (xs.empty()) return {};
  const std::size_t edge = sosfiltfilt_padlen(sos);
  const std::size_t n = xs[0].size();
  for (std::size_t k = 0; k < xs.size(); ++k) {
    if (xs[k].size() != n) return err(fmt::format("input {} has {} samples, input 0 has {}", k, xs[k].size(), n));
    if (ys[k].size() != n) return err(fmt::format("output length {} differs from input length {}", ys[k].size(), n));
  }
  // The extension reads x[edge] on the left and x[n - 1 - edge] on the right, so n has to be at
  // least edge + 1.
  if (n <= edge) {
    return err(fmt::format("the input length must be greater than the padding of {} samples, got {}", edge, n));
  }
  const Kernel kernel = pick_kernel(kernel_choice);
  const std::size_t L = kernel.lanes;
  const std::size_t total = n + 2 * edge;
  const std::size_t sections = sos.size();

  // The scratch buffers are overwritten by each call and must not be shared by calls running at
  // the same time.
  scratch.zi = sosfilt_zi(sos);
  std::vector<FastSection>& fast = scratch.fast;
  fast.resize(sections);
  for (std::size_t s = 0; s < sections; ++s) fast[s] = fast_section(sos[s]);
  auto& ext = scratch.ext;
  ext.resize(L * total);
  auto& z = scratch.z;
  z.resize(2 * L * sections);  // per section: L lanes of z0, then L lanes of z1

  // Sized for the widest kernel; a kernel with more than four lanes needs a larger array.
  std::size_t lane_of[4];
  for (std::size_t first = 0; first < xs.size(); first += L) {
    // Lanes beyond the last signal repeat it; their results are dropped.
    const std::size_t used = std::min(L, xs.size() - first);
    // With three signals and two lanes, the second batch has first = 2 and used = 1, so both lanes
    // read signal 2.
    for (std::size_t lane = 0; lane < L; ++lane) lane_of[lane] = first + std::min(lane, used - 1);
    // The whole batch is copied into ext before any output is written, which is what lets ys[k]
    // alias xs[k]. An output must not overlap the input of a later batch, which would be
    // overwritten before it is read.
    for (std::size_t lane = 0; lane < L; ++lane) {
      const auto x = xs[lane_of[lane]];
      const double x0 = x[0], xl = x[n - 1];
      double* e = ext.data() + lane;
      // Reflects the signal through its first sample without repeating that sample: with x[0] = 1
      // and x[1] = 3, the value just before the start is 2 - 3 = -1. This keeps level and slope
      // continuous at the join.
      for (std::size_t i = 0; i < edge; ++i) e[L * i] = 2.0 * x0 - x[edge - i];
      for (std::size_t i = 0; i < n; ++i) e[L * (edge + i)] = x[i];
      for (std::size_t j = 0; j < edge; ++j) e[L * (edge + n + j)] = 2.0 * xl - x[n - 2 - j];
    }
    // Scales the unit-step state by the frame a pass is about to read first, as if the signal had
    // held that value forever. This damps the start-up transient.
    auto start_from = [&](std::size_t frame) {
      for (std::size_t s = 0; s < sections; ++s)
        for (std::size_t lane = 0; lane < L; ++lane) {
          const double v = ext[L * frame + lane];
          z[2 * L * s + lane] = scratch.zi[s][0] * v;
          z[2 * L * s + L + lane] = scratch.zi[s][1] * v;
        }
    };
    start_from(0);
    kernel.pass(fast.data(), sections, ext.data(), total, false, z.data());
    // The backward pass runs in place from the end, so the result is already in time order.
    start_from(total - 1);
    kernel.pass(fast.data(), sections, ext.data(), total, true, z.data());
    for (std::size_t lane = 0; lane < used; ++lane) {
      const auto y = ys[first + lane];
      // Skipping `edge` frames drops the extension, so y lines up with x sample for sample.
      for (std::size_t i = 0; i < n; ++i) y[i] = ext[L * (edge + i) + lane];
    }
  }
  return {};
}

Result<void> sosfiltfilt(const SosMatrix& sos, std::span<const double> x, std::span<double> y,
                         FiltFiltScratch& scratch) {
  // A single signal fills all lanes of the kernel, and just the first lane is copied out.
  const std::span<const double> xs[1] = {x};
  const std::span<double> ys[1] = {y};
  return sosfiltfilt_many(sos, xs, ys, scratch);
}

Result<std::vector<double>> sosfiltfilt(const SosMatrix& sos, std::span<const double> x) {
  std::vector<double> y(x.size());
  FiltFiltScratch scratch;
  auto r = sosfiltfilt(sos, x, y, scratch);
  if (!r) return err(std::move(r).error());
  return y;
}

}  // namespace orvik::algo
