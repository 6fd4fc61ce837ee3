/*
 * Checks Butterworth design and the causal and zero-phase filters built on it against values that
 * SciPy computes. The table in designs() is serialised into one Python script, whose result
 * reference() keeps for the whole process; the ButterVsScipy fixture then uses its parameter as
 * the index into both, so the script must return its results in table order. The remaining tests
 * need no reference: they cover refused designs, the padding length and mismatched buffer sizes.
 */
#include "algo/iir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "scipy_reference.hpp"

namespace {

using orvik::algo::BandType;
using orvik::algo::SosMatrix;

// One row of the comparison table. The edges in wn are in the same unit as fs, with one edge for
// lowpass and highpass and two for the band types.
struct Design {
  int order;
  BandType type;
  std::vector<double> wn;
  double fs;
};

// These strings go to SciPy as btype and also into the test names, so they must stay valid in both
// places.
const char* btype_name(BandType t) {
  switch (t) {
    case BandType::Lowpass: return "lowpass";
    case BandType::Highpass: return "highpass";
    case BandType::Bandpass: return "bandpass";
    case BandType::Bandstop: return "bandstop";
  }
  // Reached only for a value outside the four enumerators; without it such a value would run off
  // the end of the function.
  return "";
}

std::string design_name(const Design& d) {
  std::string s = std::string(btype_name(d.type)) + "_o" + std::to_string(d.order) + "_fs" +
                  std::to_string(static_cast<int>(d.fs));
  for (double w : d.wn) s += "_" + std::to_string(static_cast<int>(w * 10));
  return s;
}

// A row's position is its test parameter and also its index in the SciPy output.
const std::vector<Design>& designs() {
  static const std::vector<Design> d = {
      {1, BandType::Lowpass, {10.0}, 100.0},
      {2, BandType::Highpass, {0.5}, 256.0},
      {3, BandType::Lowpass, {30.0}, 250.0},
      {2, BandType::Lowpass, {120.0}, 256.0},
      {5, BandType::Highpass, {1.0}, 256.0},
      {6, BandType::Highpass, {20.0}, 1000.0},
      {4, BandType::Bandpass, {2.0, 45.0}, 256.0},
      {4, BandType::Bandstop, {48.0, 52.0}, 256.0},
      {1, BandType::Bandpass, {8.0, 13.0}, 256.0},
      {1, BandType::Bandstop, {45.0, 55.0}, 250.0},
      {3, BandType::Bandstop, {10.0, 20.0}, 200.0},
      {5, BandType::Bandpass, {1.0, 40.0}, 500.0},
      {6, BandType::Bandpass, {0.5, 100.0}, 256.0},
      {2, BandType::Bandstop, {0.5, 120.0}, 256.0},
      // Longer cascades than the unrolled kernels cover (7 and 9 sections).
      {13, BandType::Lowpass, {30.0}, 256.0},
      {7, BandType::Bandpass, {5.0, 40.0}, 256.0},
      {9, BandType::Bandstop, {20.0, 60.0}, 500.0},
  };
  return d;
}

// One SciPy run for the whole table: designs, step-state, causal and zero-phase output.
const nlohmann::json& reference() {
  // The lambda runs on the first call only. A null result is kept as well, so a failed run makes
  // each fixture fail in SetUp without starting Python again.
  static const nlohmann::json ref = [] {
    nlohmann::json table = nlohmann::json::array();
    for (const auto& d : designs()) {
      table.push_back({{"order", d.order}, {"btype", btype_name(d.type)}, {"wn", d.wn}, {"fs", d.fs}});
    }
    // The JSON table is spliced into a Python raw string between the two C++ raw strings, which
    // works because the table contains no single quotes. The fixed seed makes the noise
    // repeatable, and x is written out too, so the C++ filters run on the same samples as SciPy.
    const std::string script = R"PY(
import json, sys
import numpy as np
from scipy import signal
designs = json.loads(r''')PY" + table.dump() + R"PY(''')
rng = np.random.RandomState(7)
n = 700
t = np.arange(n) / 256.0
x = 40 * np.sin(2 * np.pi * 10 * t) + 15 * np.sin(2 * np.pi * 50 * t) + 5 * rng.standard_normal(n) + 3.0
out = {"x": x.tolist(), "designs": []}
for d in designs:
    wn = d["wn"][0] if len(d["wn"]) == 1 else d["wn"]
    sos = signal.butter(d["order"], wn, btype=d["btype"], output="sos", fs=d["fs"])
    zi = signal.sosfilt_zi(sos)
    y, zf = signal.sosfilt(sos, x, zi=zi * x[0])
    out["designs"].append({
        "sos": sos.tolist(), "zi": zi.tolist(),
        "sosfilt": y.tolist(), "zf": zf.tolist(),
        "filtfilt": signal.sosfiltfilt(sos, x).tolist(),
    })
json.dump(out, open(sys.argv[1], "w"))
)PY";
    return orvik::testing::run_scipy(script);
  }();
  return ref;
}

class ButterVsScipy : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, and it also keeps the lines below
    // from indexing a null reference.
    ASSERT_FALSE(reference().is_null()) << "SciPy reference could not be computed";
    d_ = designs()[GetParam()];
    // Points into the static JSON returned by reference(), which outlives the fixture.
    ref_ = &reference()["designs"][GetParam()];
    auto sos = orvik::algo::butter_sos(d_.order, d_.wn, d_.type, d_.fs);
    ASSERT_TRUE(sos.ok()) << sos.error();
    sos_ = sos.value();
    x_ = orvik::testing::as_doubles(reference()["x"]);
  }
  Design d_;
  const nlohmann::json* ref_ = nullptr;
  SosMatrix sos_;
  std::vector<double> x_;
};

// Coefficients are compared by position, so the order of the sections and the way the gain is
// spread over them must agree with SciPy, not just the overall response. The size check comes
// first because the loop indexes want by sos_.
TEST_P(ButterVsScipy, SectionsMatch) {
  const auto& want = (*ref_)["sos"];
  ASSERT_EQ(sos_.size(), want.size());
  for (std::size_t s = 0; s < sos_.size(); ++s) {
    for (std::size_t c = 0; c < 6; ++c) {
      EXPECT_NEAR(sos_[s][c], want[s][c].get<double>(), 1e-10) << "section " << s << " coefficient " << c;
    }
  }
}

// The unscaled zi is compared with SciPy, while its copy is multiplied by the first sample, as the
// script does with zi * x[0], so filtering starts settled at that level.
TEST_P(ButterVsScipy, StepStateAndCausalFilterMatch) {
  const auto zi = orvik::algo::sosfilt_zi(sos_);
  const auto& want_zi = (*ref_)["zi"];
  ASSERT_EQ(zi.size(), want_zi.size());
  auto state = zi;
  for (std::size_t s = 0; s < zi.size(); ++s) {
    for (std::size_t c = 0; c < 2; ++c) {
      EXPECT_NEAR(zi[s][c], want_zi[s][c].get<double>(), 1e-9);
      state[s][c] *= x_[0];
    }
  }
  std::vector<double> y(x_.size());
  // The state is updated in place; after this call it holds the final state that is compared with
  // zf below.
  ASSERT_TRUE(orvik::algo::sosfilt(sos_, x_, y, state).ok());
  const auto want_y = orvik::testing::as_doubles((*ref_)["sosfilt"]);
  // ASSERT stops at the first bad sample, so a broken filter does not print hundreds of failures.
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], want_y[i], 1e-9) << "sample " << i;
  const auto& zf = (*ref_)["zf"];
  for (std::size_t s = 0; s < state.size(); ++s) {
    for (std::size_t c = 0; c < 2; ++c) EXPECT_NEAR(state[s][c], zf[s][c].get<double>(), 1e-9);
  }
}

TEST_P(ButterVsScipy, ZeroPhaseFilterMatches) {
  auto y = orvik::algo::sosfiltfilt(sos_, x_);
  ASSERT_TRUE(y.ok()) << y.error();
  const auto want = orvik::testing::as_doubles((*ref_)["filtfilt"]);
  ASSERT_EQ(y->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*y)[i], want[i], 1e-9) << "sample " << i;
}

// Input and output are the same buffer, so a kernel that reads a sample after overwriting it would
// fail here. Only the second round's result is compared, which exposes anything the first round
// left behind in the scratch.
TEST_P(ButterVsScipy, ZeroPhaseInPlaceWithReusedScratchMatches) {
  orvik::algo::FiltFiltScratch scratch;
  std::vector<double> y = x_;
  for (int round = 0; round < 2; ++round) {
    y = x_;
    ASSERT_TRUE(orvik::algo::sosfiltfilt(sos_, y, y, scratch).ok());
  }
  const auto want = orvik::testing::as_doubles((*ref_)["filtfilt"]);
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(y[i], want[i], 1e-9) << "sample " << i;
}

// Zero-phase filtering is linear in its input, so channel k = c_k * x must give c_k * y for
// every kernel and every lane position (five channels fill one vector and part of the next).
TEST_P(ButterVsScipy, ManyChannelsMatchInEveryKernel) {
  const auto want = orvik::testing::as_doubles((*ref_)["filtfilt"]);
  const double scale[5] = {1.0, -2.0, 0.5, 3.0, -1.0};
  for (auto kernel : {orvik::algo::ZeroPhaseKernel::Auto, orvik::algo::ZeroPhaseKernel::Portable}) {
    // The outputs are sized up front because the spans taken below cannot grow them; each input is
    // likewise filled before its span is made, since push_back may move the data.
    std::vector<std::vector<double>> in(5), out(5, std::vector<double>(x_.size()));
    std::vector<std::span<const double>> xs;
    std::vector<std::span<double>> ys;
    for (std::size_t k = 0; k < 5; ++k) {
      for (double v : x_) in[k].push_back(scale[k] * v);
      xs.emplace_back(in[k]);
      ys.emplace_back(out[k]);
    }
    orvik::algo::FiltFiltScratch scratch;
    ASSERT_TRUE(orvik::algo::sosfiltfilt_many(sos_, xs, ys, scratch, kernel).ok());
    // The tolerance grows with the channel's scale: channel 3 is multiplied by 3.0 and may be off
    // by 3e-9.
    for (std::size_t k = 0; k < 5; ++k)
      for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(out[k][i], scale[k] * want[i], 1e-9 * std::abs(scale[k])) << "channel " << k << " sample " << i;
  }
}

// Range excludes its end, so the 17 rows give parameters 0 to 16.
INSTANTIATE_TEST_SUITE_P(Designs, ButterVsScipy, ::testing::Range<std::size_t>(0, designs().size()),
                         [](const auto& info) { return design_name(designs()[info.param]); });

struct BadDesign {
  const char* name;
  int order;
  BandType type;
  std::vector<double> wn;
  double fs;
};

class ButterRejects : public ::testing::TestWithParam<BadDesign> {};

TEST_P(ButterRejects, WithAnError) {
  const auto& b = GetParam();
  auto r = orvik::algo::butter_sos(b.order, b.wn, b.type, b.fs);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

// Each case breaks one rule. The Nyquist case uses 128 at a rate of 256, exactly half, so the
// limit itself is refused and not just values above it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ButterRejects,
    ::testing::Values(BadDesign{"order_zero", 0, BandType::Lowpass, {10.0}, 256.0},
                      BadDesign{"edge_at_nyquist", 2, BandType::Lowpass, {128.0}, 256.0},
                      BadDesign{"edge_at_zero", 2, BandType::Highpass, {0.0}, 256.0},
                      BadDesign{"edge_nan", 2, BandType::Highpass, {std::nan("")}, 256.0},
                      BadDesign{"band_needs_two_edges", 2, BandType::Bandpass, {10.0}, 256.0},
                      BadDesign{"lowpass_needs_one_edge", 2, BandType::Lowpass, {1.0, 2.0}, 256.0},
                      BadDesign{"band_edges_reversed", 2, BandType::Bandstop, {52.0, 48.0}, 256.0},
                      BadDesign{"rate_not_positive", 2, BandType::Lowpass, {10.0}, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// An order 4 band-pass has 8 poles and so 4 sections: 2 * 4 + 1 = 9 taps, times 3 gives 27. The
// first-order low-pass has 3 - 1 = 2 taps, giving 6.
TEST(SosFiltFilt, PaddingCountsSectionsAndRefusesShortInput) {
  const double band[2] = {2.0, 45.0};
  auto sos = orvik::algo::butter_sos(4, band, BandType::Bandpass, 256.0).value();
  EXPECT_EQ(orvik::algo::sosfiltfilt_padlen(sos), 27u);
  // A first-order design pads its one section with a zero b2 and a2: one tap fewer.
  const double lp[1] = {10.0};
  auto first = orvik::algo::butter_sos(1, lp, BandType::Lowpass, 100.0).value();
  EXPECT_EQ(orvik::algo::sosfiltfilt_padlen(first), 6u);

  // The input must be longer than the padding: 27 samples are refused and 28 are the shortest
  // accepted.
  std::vector<double> x27(27, 1.0), x28(28, 1.0);
  EXPECT_FALSE(orvik::algo::sosfiltfilt(sos, x27).ok());
  auto ok = orvik::algo::sosfiltfilt(sos, x28);
  ASSERT_TRUE(ok.ok());
  // A constant input has no band-pass content: zero-phase output of the steady state is 0.
  for (double v : *ok) EXPECT_NEAR(v, 0.0, 1e-9);
}

TEST(SosFiltFilt, ManyRefusesMismatchedChannels) {
  const double lp[1] = {10.0};
  auto sos = orvik::algo::butter_sos(2, lp, BandType::Lowpass, 100.0).value();
  std::vector<double> a(100, 1.0), b(99, 1.0), ya(100), yb(99), yc(100);
  orvik::algo::FiltFiltScratch scratch;
  {
    // The two channels differ in length, 100 and 99, though each output fits its own input.
    const std::span<const double> xs[2] = {a, b};
    const std::span<double> ys[2] = {ya, yb};
    EXPECT_FALSE(orvik::algo::sosfiltfilt_many(sos, xs, ys, scratch).ok());
  }
  {
    // Two inputs but only one output.
    const std::span<const double> xs[2] = {a, a};
    const std::span<double> ys[1] = {ya};
    EXPECT_FALSE(orvik::algo::sosfiltfilt_many(sos, xs, ys, scratch).ok());
  }
  {
    // One channel whose output is a sample shorter than its input.
    const std::span<const double> xs[1] = {a};
    const std::span<double> ys[1] = {yb};
    EXPECT_FALSE(orvik::algo::sosfiltfilt_many(sos, xs, ys, scratch).ok());
  }
}

TEST(SosFilt, RefusesMismatchedSizes) {
  const double lp[1] = {10.0};
  auto sos = orvik::algo::butter_sos(4, lp, BandType::Lowpass, 100.0).value();
  std::vector<double> x(10, 1.0), y(9);
  // The state has the right size here, so the short output is the only reason to refuse.
  std::vector<orvik::algo::SectionState> state(sos.size());
  EXPECT_FALSE(orvik::algo::sosfilt(sos, x, y, state).ok());
  std::vector<double> y10(10);
  // Now the output fits, but order 4 needs two sections and there is state for one.
  std::vector<orvik::algo::SectionState> short_state(1);
  EXPECT_FALSE(orvik::algo::sosfilt(sos, x, y10, short_state).ok());
}

}  // namespace
