// IIR filters: Butterworth design in second-order sections and zero-phase filtering.
// Designs follow the classic zpk route (prototype, band transform, bilinear, pairing) in float64.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace orvik::algo {

// One second-order section: b0, b1, b2, a0, a1, a2 (a0 is 1 for every designed section).
using Section = std::array<double, 6>;
using SosMatrix = std::vector<Section>;
// Per-section filter state of the transposed direct form II.
using SectionState = std::array<double, 2>;

enum class BandType { Lowpass, Highpass, Bandpass, Bandstop };

struct Zpk {
  std::vector<std::complex<double>> z;
  std::vector<std::complex<double>> p;
  double k = 1.0;
};

// Analogue Butterworth prototype of order n: poles on the unit circle, no zeros, gain 1.
Zpk buttap(int n);
Zpk lp2lp_zpk(const Zpk& f, double wo);
Zpk lp2hp_zpk(const Zpk& f, double wo);
Zpk lp2bp_zpk(const Zpk& f, double wo, double bw);
Zpk lp2bs_zpk(const Zpk& f, double wo, double bw);
Zpk bilinear_zpk(const Zpk& f, double fs);
// Pairs poles with their nearest zeros ("nearest" pairing); the section with the poles
// closest to the unit circle comes last, the overall gain goes into the first section.
SosMatrix zpk2sos(const Zpk& f);

// Digital Butterworth design. `wn` holds one edge (low/high-pass) or two (band-pass/stop)
// in Hz, each strictly between 0 and fs / 2.
Result<Zpk> butter_zpk(int order, std::span<const double> wn, BandType type, double fs);
Result<SosMatrix> butter_sos(int order, std::span<const double> wn, BandType type, double fs);

// Steady state of each section for a unit step input.
std::vector<SectionState> sosfilt_zi(const SosMatrix& sos);

// Causal filtering of x into y (same length; y may alias x). `state` holds one entry per
// section: the initial state on entry, the final state on return.
Result<void> sosfilt(const SosMatrix& sos, std::span<const double> x, std::span<double> y,
                     std::span<SectionState> state);

// Edge extension used by sosfiltfilt: 3 * (2 * sections + 1 - trivial sections).
std::size_t sosfiltfilt_padlen(const SosMatrix& sos);

// A section prepared for the zero-phase passes (see iir.cpp).
struct FastSection {
  double b0, c1, c2, a1, a2;
};

// Reusable buffers of sosfiltfilt, so repeated calls on same-sized inputs do not allocate.
struct FiltFiltScratch {
  std::vector<double> ext;
  std::vector<SectionState> zi;
  std::vector<double> z;
  std::vector<FastSection> fast;
};

// Zero-phase filtering (forward, then backward) with odd extension of padlen samples at
// each end and steady-state initial conditions scaled by each pass's first sample.
// Fails when x is not longer than the padding. y may alias x.
Result<void> sosfiltfilt(const SosMatrix& sos, std::span<const double> x, std::span<double> y,
                         FiltFiltScratch& scratch);
Result<std::vector<double>> sosfiltfilt(const SosMatrix& sos, std::span<const double> x);
// The same for several signals of one length, filtered in lockstep: the signals' independent
// recurrences overlap in the CPU, so a few channels cost little more than one.
// ys[k] receives the result of xs[k] and may alias it.
// Auto picks the widest kernel the CPU runs (four signals per vector with fused
// multiply-adds on x86-64 that has them); Portable forces the two-signal kernel.
enum class ZeroPhaseKernel { Auto, Portable };
Result<void> sosfiltfilt_many(const SosMatrix& sos, std::span<const std::span<const double>> xs,
                              std::span<const std::span<double>> ys, FiltFiltScratch& scratch,
                              ZeroPhaseKernel kernel = ZeroPhaseKernel::Auto);

}  // namespace orvik::algo
