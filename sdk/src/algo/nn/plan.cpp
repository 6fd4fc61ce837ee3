// Plan building (shape inference and checks against the model's declared shapes) and the
// float32 kernels. Layouts are the format's: NHWC activations, OHWI convolution filters,
// [units, inputs] fully connected weights.
#include "algo/nn/plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <fmt/format.h>

namespace orvik::algo::nn {

namespace {

// The same bound that the model reader puts on declared tensors, applied here to shapes computed
// from the caller's input sizes.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 24;
// Bound on the sum of all operator outputs, 2^26 floats or 256 MiB. Constants and model inputs are
// not counted in it.
constexpr std::int64_t kMaxTotalElements = std::int64_t{1} << 26;
constexpr int kMaxBroadcastRank = 6;

// Costs saturate: a hostile model may declare more work than an int64 counts.
void add_cost(std::int64_t& total, std::int64_t c) {
  // Two capped terms add up to at most 2^62, which still fits in an int64, so the sum is formed
  // before it is cut back to the cap.
  constexpr std::int64_t cap = std::int64_t{1} << 61;
  total = std::min(cap, total + std::min(c, cap));
}

// Rank 0 gives 1, since a scalar holds one value, and a zero dimension gives 0.
std::int64_t count_of(const std::vector<int>& shape) {
  std::int64_t n = 1;
  for (int d : shape) n *= d;
  return n;
}

// For example 7.5 stays 7.5 with None or Relu, becomes 6 with Relu6 and 1 with ReluN1To1.
inline float activate(float v, Activation a) {
  switch (a) {
    case Activation::None: return v;
    case Activation::Relu: return std::max(v, 0.0f);
    case Activation::Relu6: return std::min(std::max(v, 0.0f), 6.0f);
    case Activation::ReluN1To1: return std::min(std::max(v, -1.0f), 1.0f);
    case Activation::Tanh: return std::tanh(v);
  }
  return v;
}

// For kernels that write the raw results of a whole tensor first. Convolution, pooling and fully
// connected layers call activate() per value instead, so they must not be passed through here as
// well.
void activate_all(float* v, std::size_t n, Activation a) {
  if (a == Activation::None) return;
  for (std::size_t i = 0; i < n; ++i) v[i] = activate(v[i], a);
}

// The simd reduction lets the additions run in a different order, so the last bits may differ from
// a plain left-to-right sum. With n at 0 or below the result is 0.
inline float dot(const float* a, const float* b, int n) {
  float s = 0.0f;
#pragma omp simd reduction(+ : s)
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Output size and leading padding of one spatial dimension, as the format defines them.
struct Axis {
  int out = 0;
  // Only the padding before the first value is kept. The kernels compare positions with the input
  // size, so the padding at the far end needs no number.
  int pad = 0;
};

// Take an input of 1280, filter 5, stride 2 and dilation 1. SAME gives 1281 / 2 = 640 outputs and
// 639 * 2 + 5 - 1280 = 3 padding in total, of which 1 leads. VALID gives 1275 / 2 + 1 = 638
// outputs and no padding.
Result<Axis> spatial(int in, int filter, int stride, int dilation, Padding padding,
                     const std::string& where, const char* dim) {
  // The stretch of input one window covers, gaps included: a filter of 3 with dilation 4 covers 2
  // * 4 + 1 = 9 positions. It is computed in 64 bits because both factors come from the model.
  const std::int64_t eff = std::int64_t{filter - 1} * dilation + 1;
  // Bounded so that every index the kernels form fits in an int.
  if (stride > kMaxElements || eff > kMaxElements)
    return err(fmt::format("{}: {} window or stride too large", where, dim));
  Axis a;
  if (padding == Padding::Same) {
    a.out = static_cast<int>((std::int64_t{in} + stride - 1) / stride);
    // A stride longer than the window can make this negative: input 9, filter 1 and stride 3 give
    // 2 * 3 + 1 - 9 = -2. No padding is needed then, hence the floor at 0.
    const std::int64_t total = std::max<std::int64_t>(std::int64_t{a.out - 1} * stride + eff - in, 0);
    a.pad = static_cast<int>(total / 2);
  } else {
    // This must come before the division, which truncates toward zero. Input 4, window 5 and
    // stride 2 would otherwise give -1 / 2 + 1 = 1 output for a window that does not fit.
    if (eff > in)
      return err(fmt::format("{}: {} window {} exceeds the input size {}", where, dim, eff, in));
    a.out = static_cast<int>((in - eff) / stride + 1);
  }
  // With SAME padding this catches an input of size 0, which passes the tests above.
  if (a.out <= 0) return err(fmt::format("{}: empty {} output", where, dim));
  return a;
}

}  // namespace

// One operator prepared for running. The shape functions fill in the group of fields its kernel
// needs while the plan is built, and the kernels then trust these numbers without checking them
// again. Fields of other operator kinds keep their defaults.
struct Plan::Step {
  OpKind kind;
  Activation activation = Activation::None;
  std::vector<int> in;   // value indices; -1 for an omitted bias
  int out = -1;
  // Convolution and pooling geometry.
  int n = 0, ih = 0, iw = 0, ic = 0, oh = 0, ow = 0, oc = 0;
  int kh = 0, kw = 0, sh = 1, sw = 1, dh = 1, dw = 1, pad_t = 0, pad_l = 0;
  // Fully connected: rows of `depth` values times `units`.
  int rows = 0, depth = 0, units = 0;
  // Concatenation: per input the contiguous chunk copied per outer index.
  std::int64_t outer = 0;
  std::vector<std::int64_t> chunk;
  // Broadcast binary: shapes padded to one rank, with strides 0 on broadcast dims.
  bool same_shape = false;
  std::vector<int> bshape;
  std::vector<std::int64_t> astride, bstride;
  // Mean: per input element nothing is stored; the reduced dims are flagged instead.
  std::vector<int> mshape;     // input shape
  std::vector<bool> reduced;   // per input dim
  // How many input values go into each output value; the divisor of the mean.
  std::int64_t reduce_count = 1;
};

// These are defined below Step because moving or destroying the plan's steps needs the complete
// type.
Plan::Plan() = default;
Plan::Plan(Plan&&) noexcept = default;
Plan& Plan::operator=(Plan&&) noexcept = default;
Plan::~Plan() = default;

// Turns a model signature into a concrete shape by setting each free dimension to 1: [-1, 1, 1280,
// 3] becomes [1, 1, 1280, 3].
std::vector<int> resolve_free_dims(std::span<const int> signature) {
  std::vector<int> out;
  out.reserve(signature.size());
  for (int d : signature) out.push_back(d < 0 ? 1 : d);
  return out;
}

const std::vector<int>& Plan::output_shape(std::size_t i) const {
  return values_.at(static_cast<std::size_t>(outputs_.at(i))).shape;
}

// The span looks into the plan's own storage. The next run() overwrites the values, and they are
// gone once the plan is destroyed. Before the first run a computed output reads as zeros. An index
// out of range throws.
std::span<const float> Plan::output(std::size_t i) const {
  return values_.at(static_cast<std::size_t>(outputs_.at(i))).data;
}

namespace {

// What the shape function of one operator sees: its definition, the model's tensors and
// the shapes planned so far; it fills in the step and returns the output shape.
struct OpContext {
  // All references, so a context is good only for the one operator it was made for in Plan::build.
  // Through `cost` the shape functions add to the plan's running total.
  const OpDef& op;
  const std::string& where;
  const std::vector<TensorDef>& defs;
  const std::vector<Plan::Value>& values;
  // True for constants, model inputs and the outputs of operators already planned, that is, for
  // tensors whose entry in `values` has its final shape.
  const std::vector<bool>& known;
  std::int64_t& cost;

  const std::vector<int>& shape_of(int idx) const { return values[static_cast<std::size_t>(idx)].shape; }

  // Counts the listed inputs, so an omitted bias given as -1 still counts as one.
  Result<void> need_inputs(std::size_t lo, std::size_t hi) const {
    if (op.inputs.size() < lo || op.inputs.size() > hi)
      return err(fmt::format("{}: {} inputs, expected {}{}", where, op.inputs.size(), lo,
                             hi == lo ? std::string() : fmt::format(" to {}", hi)));
    return {};
  }

  // Returns the tensor index of input k. The `known` test is what enforces execution order: an
  // operator listed before the one that produces its input is refused, so run() can simply go
  // through the steps in sequence. Upper bounds need no test here, as Model::read has checked
  // them.
  Result<int> f32_input(std::size_t k) const {
    if (k >= op.inputs.size()) return err(fmt::format("{}: missing input {}", where, k));
    const int idx = op.inputs[k];
    if (idx < 0) return err(fmt::format("{}: input {} is required", where, k));
    const auto u = static_cast<std::size_t>(idx);
    if (!known[u]) return err(fmt::format("{}: reads tensor {} before it is computed", where, idx));
    if (defs[u].type != DType::Float32)
      return err(fmt::format("{}: input {} must be float32", where, k));
    return idx;
  }

  // For inputs whose values decide a shape, such as axes or a target shape. They must be constants
  // because shapes are settled before any data exists. Callers make sure that input k is present;
  // this function does not check.
  Result<std::vector<std::int32_t>> i32_const(std::size_t k) const {
    const int idx = op.inputs[k];
    if (idx < 0) return err(fmt::format("{}: input {} is required", where, k));
    const auto& t = defs[static_cast<std::size_t>(idx)];
    if (!t.constant || t.type != DType::Int32)
      return err(fmt::format("{}: input {} must be a constant int32 tensor", where, k));
    return t.i32;
  }
};

// Conv2d: NHWC input, OHWI filter, optional bias per output channel.
Result<std::vector<int>> conv2d_shape(const OpContext& c, Plan::Step& st) {
  std::vector<int> out_shape;
  if (auto r = c.need_inputs(2, 3); !r) return err(r.error());
  auto x = c.f32_input(0);
  if (!x) return err(x.error());
  auto w = c.f32_input(1);
  if (!w) return err(w.error());
  const auto& xs = c.shape_of(x.value());
  const auto& ws = c.shape_of(w.value());
  if (xs.size() != 4 || ws.size() != 4)
    return err(fmt::format("{}: input {} and filter {} must both have rank 4", c.where,
                           shape_text(xs), shape_text(ws)));
  // The filter must span all input channels, so grouped convolutions, whose filters cover only a
  // part of them, are refused.
  if (ws[3] != xs[3])
    return err(fmt::format("{}: filter {} does not match input channels {}", c.where,
                           shape_text(ws), xs[3]));
  // The list gets three entries even without a bias, because run() looks up in(2) for each
  // convolution and takes -1 as a null pointer.
  st.in = {x.value(), w.value(), -1};
  if (c.op.inputs.size() == 3 && c.op.inputs[2] >= 0) {
    auto b = c.f32_input(2);
    if (!b) return err(b.error());
    // The bias is judged by its number of values, not its rank: for 8 output channels both [8] and
    // [1, 1, 1, 8] pass.
    if (count_of(c.shape_of(b.value())) != ws[0])
      return err(fmt::format("{}: bias {} does not match {} output channels", c.where,
                             shape_text(c.shape_of(b.value())), ws[0]));
    st.in[2] = b.value();
  }
  st.n = xs[0]; st.ih = xs[1]; st.iw = xs[2]; st.ic = xs[3];
  st.oc = ws[0]; st.kh = ws[1]; st.kw = ws[2];
  st.sh = c.op.stride_h; st.sw = c.op.stride_w; st.dh = c.op.dilation_h; st.dw = c.op.dilation_w;
  // This has to precede spatial(), where a filter size of 0 would give a window of 1 - dilation,
  // which is zero or negative.
  if (st.kh < 1 || st.kw < 1 || st.oc < 1) return err(fmt::format("{}: empty filter", c.where));
  auto ay = spatial(st.ih, st.kh, st.sh, st.dh, c.op.padding, c.where, "height");
  if (!ay) return err(ay.error());
  auto ax = spatial(st.iw, st.kw, st.sw, st.dw, c.op.padding, c.where, "width");
  if (!ax) return err(ax.error());
  st.oh = ay.value().out; st.pad_t = ay.value().pad;
  st.ow = ax.value().out; st.pad_l = ax.value().pad;
  out_shape = {st.n, st.oh, st.ow, st.oc};
  // Cost is counted in multiply-adds. An output of [1, 1, 640, 8] with a 1x5 filter over 3
  // channels costs 5120 * 15 = 76800; taps that fall in the padding are included.
  add_cost(c.cost, count_of(out_shape) * st.kh * st.kw * st.ic);
  return out_shape;
}

// AveragePool2d and MaxPool2d: NHWC input, the window and strides of the operator.
Result<std::vector<int>> pool2d_shape(const OpContext& c, Plan::Step& st) {
  std::vector<int> out_shape;
  if (auto r = c.need_inputs(1, 1); !r) return err(r.error());
  auto x = c.f32_input(0);
  if (!x) return err(x.error());
  const auto& xs = c.shape_of(x.value());
  if (xs.size() != 4) return err(fmt::format("{}: input {} must have rank 4", c.where, shape_text(xs)));
  st.in = {x.value()};
  st.n = xs[0]; st.ih = xs[1]; st.iw = xs[2]; st.ic = xs[3];
  st.kh = c.op.filter_h; st.kw = c.op.filter_w; st.sh = c.op.stride_h; st.sw = c.op.stride_w;
  // Pooling has no dilation, so 1 is passed and the window covers exactly the filter size.
  auto ay = spatial(st.ih, st.kh, st.sh, 1, c.op.padding, c.where, "height");
  if (!ay) return err(ay.error());
  auto ax = spatial(st.iw, st.kw, st.sw, 1, c.op.padding, c.where, "width");
  if (!ax) return err(ax.error());
  st.oh = ay.value().out; st.pad_t = ay.value().pad;
  st.ow = ax.value().out; st.pad_l = ax.value().pad;
  st.oc = st.ic;
  out_shape = {st.n, st.oh, st.ow, st.oc};
  // SAME padding accepts windows far larger than the input, so the window area is capped at 2^30
  // before it enters the product.
  add_cost(c.cost, count_of(out_shape) * std::min<std::int64_t>(std::int64_t{st.kh} * st.kw, 1 << 30));
  return out_shape;
}

// Add and Mul: numpy-style broadcasting up to rank kMaxBroadcastRank.
Result<std::vector<int>> broadcast_binary_shape(const OpContext& c, Plan::Step& st) {
  std::vector<int> out_shape;
  if (auto r = c.need_inputs(2, 2); !r) return err(r.error());
  auto a = c.f32_input(0);
  if (!a) return err(a.error());
  auto b = c.f32_input(1);
  if (!b) return err(b.error());
  const auto& as = c.shape_of(a.value());
  const auto& bs = c.shape_of(b.value());
  st.in = {a.value(), b.value()};
  const std::size_t rank = std::max(as.size(), bs.size());
  if (rank > kMaxBroadcastRank)
    return err(fmt::format("{}: rank {} exceeds {}", c.where, rank, kMaxBroadcastRank));
  // Shapes are aligned at their last dimension and filled with 1 in front: [3] next to [1, 1280,
  // 3] is treated as [1, 1, 3].
  std::vector<int> pa(rank, 1), pb(rank, 1);
  std::copy(as.begin(), as.end(), pa.begin() + static_cast<std::ptrdiff_t>(rank - as.size()));
  std::copy(bs.begin(), bs.end(), pb.begin() + static_cast<std::ptrdiff_t>(rank - bs.size()));
  out_shape.resize(rank);
  for (std::size_t d = 0; d < rank; ++d) {
    if (pa[d] != pb[d] && pa[d] != 1 && pb[d] != 1)
      return err(fmt::format("{}: shapes {} and {} do not broadcast", c.where, shape_text(as),
                             shape_text(bs)));
    // Taking the other side when one is 1 also covers a zero dimension: 1 against 0 gives 0, not
    // 1.
    out_shape[d] = pa[d] == 1 ? pb[d] : pa[d];
  }
  st.same_shape = as == bs;
  st.bshape = out_shape;
  st.astride.assign(rank, 0);
  st.bstride.assign(rank, 0);
  std::int64_t sa = 1, sb = 1;
  // Runs from the last dimension outward. For [1, 1280, 3] against [1, 1, 3] the strides become
  // [0, 3, 1] and [0, 0, 1]. A stride of 0 makes the kernel read the same values again along that
  // dimension.
  for (std::size_t d = rank; d-- > 0;) {
    st.astride[d] = pa[d] == 1 ? 0 : sa;
    st.bstride[d] = pb[d] == 1 ? 0 : sb;
    sa *= pa[d];
    sb *= pb[d];
  }
  add_cost(c.cost, count_of(out_shape));
  return out_shape;
}

// Concatenation along one axis of inputs that agree everywhere else.
Result<std::vector<int>> concatenation_shape(const OpContext& c, Plan::Step& st) {
  std::vector<int> out_shape;
  if (c.op.inputs.empty()) return err(fmt::format("{}: no inputs", c.where));
  std::vector<int> ins;
  for (std::size_t k = 0; k < c.op.inputs.size(); ++k) {
    auto x = c.f32_input(k);
    if (!x) return err(x.error());
    ins.push_back(x.value());
  }
  const auto& first = c.shape_of(ins[0]);
  const int rank = static_cast<int>(first.size());
  const int axis = c.op.axis < 0 ? c.op.axis + rank : c.op.axis;
  if (axis < 0 || axis >= rank)
    return err(fmt::format("{}: axis {} out of range for rank {}", c.where, c.op.axis, rank));
  // The joined dimension starts at 0 and grows by each input's size in the loop below; the others
  // are taken from the first input.
  out_shape = first;
  out_shape[static_cast<std::size_t>(axis)] = 0;
  // With the axis at d, `outer` is the product of the dimensions before d and `inner` of those
  // after it. Joining [2, 3, 4] and [2, 5, 4] on axis 1 gives outer 2, inner 4, chunks of 12 and
  // 20 values and the output [2, 8, 4].
  std::int64_t inner = 1;
  for (int d = axis + 1; d < rank; ++d) inner *= first[static_cast<std::size_t>(d)];
  st.outer = 1;
  for (int d = 0; d < axis; ++d) st.outer *= first[static_cast<std::size_t>(d)];
  for (int idx : ins) {
    const auto& xs = c.shape_of(idx);
    bool fits = static_cast<int>(xs.size()) == rank;
    for (int d = 0; fits && d < rank; ++d)
      fits = d == axis || xs[static_cast<std::size_t>(d)] == first[static_cast<std::size_t>(d)];
    if (!fits)
      return err(fmt::format("{}: input {} does not match {} outside axis {}", c.where,
                             shape_text(xs), shape_text(first), axis));
    out_shape[static_cast<std::size_t>(axis)] += xs[static_cast<std::size_t>(axis)];
    st.chunk.push_back(inner * xs[static_cast<std::size_t>(axis)]);
    // Tested after each input, so a long input list stops at the first one that takes the output
    // past the limit.
    if (count_of(out_shape) > kMaxElements)
      return err(fmt::format("{}: output too large", c.where));
  }
  st.in = ins;
  add_cost(c.cost, count_of(out_shape));
  return out_shape;
}

// Mean over the constant int32 axes of input 1.
Result<std::vector<int>> mean_shape(const OpContext& c, Plan::Step& st) {
  std::vector<int> out_shape;
  if (auto r = c.need_inputs(2, 2); !r) return err(r.error());
  auto x = c.f32_input(0);
  if (!x) return err(x.error());
  auto axes = c.i32_const(1);
  if (!axes) return err(axes.error());
  const auto& xs = c.shape_of(x.value());
  const int rank = static_cast<int>(xs.size());
  // Only the data tensor is kept for running. The axes are used up here and live on as the flags
  // in `reduced`.
  st.in = {x.value()};
  st.mshape = xs;
  st.reduced.assign(xs.size(), false);
  // Flags make repeated axes harmless: for rank 3 the axes 1 and -2 both mark dimension 1, and it
  // enters reduce_count once. An empty list marks nothing, and the mean then equals the input.
  for (std::int32_t a : axes.value()) {
    const int axis = a < 0 ? a + rank : a;
    if (axis < 0 || axis >= rank)
      return err(fmt::format("{}: axis {} out of range for rank {}", c.where, a, rank));
    st.reduced[static_cast<std::size_t>(axis)] = true;
  }
  // For [1, 640, 8] reduced over axis 1 the count is 640, and the output is [1, 1, 8] with
  // keep_dims or [1, 8] without.
  st.reduce_count = 1;
  for (int d = 0; d < rank; ++d) {
    if (st.reduced[static_cast<std::size_t>(d)]) {
      st.reduce_count *= xs[static_cast<std::size_t>(d)];
      if (c.op.keep_dims) out_shape.push_back(1);
    } else {
      out_shape.push_back(xs[static_cast<std::size_t>(d)]);
    }
  }
  // run_mean divides by this count, so a reduced dimension of size 0 must not get through.
  if (st.reduce_count == 0) return err(fmt::format("{}: mean over an empty axis", c.where));
  add_cost(c.cost, count_of(xs));
  return out_shape;
}

// FullyConnected: rows of `depth` values times [units, depth] weights, optional bias.
Result<std::vector<int>> fully_connected_shape(const OpContext& c, Plan::Step& st) {
  std::vector<int> out_shape;
  if (auto r = c.need_inputs(2, 3); !r) return err(r.error());
  auto x = c.f32_input(0);
  if (!x) return err(x.error());
  auto w = c.f32_input(1);
  if (!w) return err(w.error());
  const auto& xs = c.shape_of(x.value());
  const auto& ws = c.shape_of(w.value());
  if (ws.size() != 2 || ws[1] < 1 || ws[0] < 1)
    return err(fmt::format("{}: weights {} must be [units, depth]", c.where, shape_text(ws)));
  st.units = ws[0];
  st.depth = ws[1];
  // The input is taken as one flat run cut into rows, whatever its rank. With weights [10, 64], an
  // input of [1, 640, 8] holds 5120 values, which makes 80 rows and an output of [80, 10].
  const std::int64_t n = count_of(xs);
  if (xs.empty() || n % st.depth != 0)
    return err(fmt::format("{}: input {} is not a whole number of rows of {}", c.where,
                           shape_text(xs), st.depth));
  st.rows = static_cast<int>(n / st.depth);
  st.in = {x.value(), w.value(), -1};
  if (c.op.inputs.size() == 3 && c.op.inputs[2] >= 0) {
    auto b = c.f32_input(2);
    if (!b) return err(b.error());
    if (count_of(c.shape_of(b.value())) != st.units)
      return err(fmt::format("{}: bias {} does not match {} units", c.where,
                             shape_text(c.shape_of(b.value())), st.units));
    st.in[2] = b.value();
  }
  if (c.op.keep_num_dims) {
    // Keeping the leading dimensions works only if each row is exactly one run along the last
    // dimension. [1, 640, 8] with weights [4, 8] then gives [1, 640, 4].
    if (xs.back() != st.depth)
      return err(fmt::format("{}: input {} does not end in depth {}", c.where, shape_text(xs),
                             st.depth));
    out_shape = xs;
    out_shape.back() = st.units;
  } else {
    out_shape = {st.rows, st.units};
  }
  add_cost(c.cost, std::int64_t{st.rows} * st.units * st.depth);
  return out_shape;
}

// Reshape to the constant int32 shape of input 1 or the operator's own, one dimension free.
Result<std::vector<int>> reshape_shape(const OpContext& c, Plan::Step& st) {
  std::vector<int> out_shape;
  if (auto r = c.need_inputs(1, 2); !r) return err(r.error());
  auto x = c.f32_input(0);
  if (!x) return err(x.error());
  st.in = {x.value()};
  std::vector<int> target;
  // A shape given as input 1 takes precedence over the one in the operator's options, which is
  // used only when that input is not there.
  if (c.op.inputs.size() == 2 && c.op.inputs[1] >= 0) {
    auto shp = c.i32_const(1);
    if (!shp) return err(shp.error());
    target.assign(shp.value().begin(), shp.value().end());
  } else if (c.op.has_new_shape) {
    target = c.op.new_shape;
  } else {
    return err(fmt::format("{}: no target shape", c.where));
  }
  if (target.size() > 6) return err(fmt::format("{}: rank {} exceeds 6", c.where, target.size()));
  const std::int64_t n = count_of(c.shape_of(x.value()));
  std::int64_t known_part = 1;
  int free_dim = -1;
  for (std::size_t d = 0; d < target.size(); ++d) {
    // The first -1 becomes the free dimension. A second one falls through to the next branch and
    // is refused, as the sizes could no longer be worked out.
    if (target[d] == -1 && free_dim < 0) {
      free_dim = static_cast<int>(d);
    } else if (target[d] < 0) {
      return err(fmt::format("{}: bad target shape {}", c.where, shape_text(target)));
    } else {
      known_part *= target[d];
      // Testing after every factor keeps the product from overflowing, whatever dimensions the
      // model lists.
      if (known_part > kMaxElements)
        return err(fmt::format("{}: bad target shape {}", c.where, shape_text(target)));
    }
  }
  // With 3840 values and the target [-1, 3], known_part is 3 and the free dimension becomes 1280.
  // If the division leaves a remainder or known_part is 0, the -1 stays in place and the check
  // below refuses it.
  if (free_dim >= 0 && known_part > 0 && n % known_part == 0)
    target[static_cast<std::size_t>(free_dim)] = static_cast<int>(n / known_part);
  // The search for -1 is not redundant. For an empty input and the target [-1, 0] both counts are
  // 0, so the comparison alone would let the unresolved dimension through.
  if (count_of(target) != n || std::find(target.begin(), target.end(), -1) != target.end())
    return err(fmt::format("{}: cannot reshape {} to {}", c.where,
                           shape_text(c.shape_of(x.value())), shape_text(target)));
  out_shape = target;
  add_cost(c.cost, n);
  return out_shape;
}

// Tanh and Logistic: the input's shape.
Result<std::vector<int>> elementwise_shape(const OpContext& c, Plan::Step& st) {
  std::vector<int> out_shape;
  if (auto r = c.need_inputs(1, 1); !r) return err(r.error());
  auto x = c.f32_input(0);
  if (!x) return err(x.error());
  st.in = {x.value()};
  out_shape = c.shape_of(x.value());
  add_cost(c.cost, count_of(out_shape));
  return out_shape;
}

// Every shape function follows one pattern: check the inputs, fill in the step, add to the cost
// and return the output shape. Plan::build then applies the checks that are common to all outputs.
Result<std::vector<int>> operator_shape(const OpContext& c, Plan::Step& st) {
  switch (c.op.kind) {
    case OpKind::Conv2d:
      return conv2d_shape(c, st);
    case OpKind::AveragePool2d:
    case OpKind::MaxPool2d:
      return pool2d_shape(c, st);
    case OpKind::Add:
    case OpKind::Mul:
      return broadcast_binary_shape(c, st);
    case OpKind::Concatenation:
      return concatenation_shape(c, st);
    case OpKind::Mean:
      return mean_shape(c, st);
    case OpKind::FullyConnected:
      return fully_connected_shape(c, st);
    case OpKind::Reshape:
      return reshape_shape(c, st);
    case OpKind::Tanh:
    case OpKind::Logistic:
      return elementwise_shape(c, st);
  }
  return std::vector<int>{};  // every kind is listed; an empty shape fails the declared-shape check
}

}  // namespace

// Works through constants, model inputs and operators in the model's order, marking each tensor as
// known once its shape is settled. The given input shapes fix the free dimensions for the life of
// the plan, so other input sizes need a new plan. An error abandons the whole plan.
Result<Plan> Plan::build(const Model& model, const std::vector<std::vector<int>>& input_shapes) {
  const auto& defs = model.tensors();
  Plan plan;
  // One entry per model tensor, under the same index. Step inputs and outputs can therefore use
  // the model's tensor numbers directly.
  plan.values_.resize(defs.size());
  plan.inputs_ = model.inputs();
  plan.outputs_ = model.outputs();
  std::vector<bool> known(defs.size(), false);
  std::int64_t total = 0;

  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (defs[i].constant && defs[i].type == DType::Float32) {
      plan.values_[i].shape = defs[i].shape;
      // The weights are copied, so running the plan does not need the Model any more.
      plan.values_[i].data = defs[i].f32;
      known[i] = true;
    } else if (defs[i].constant) {
      plan.values_[i].shape = defs[i].shape;   // int32 constants are read while planning
      known[i] = true;
    }
  }
  if (input_shapes.size() != plan.inputs_.size())
    return err(fmt::format("{} input shapes given for {} model inputs", input_shapes.size(),
                           plan.inputs_.size()));
  for (std::size_t k = 0; k < plan.inputs_.size(); ++k) {
    const auto idx = static_cast<std::size_t>(plan.inputs_[k]);
    const auto& sig = defs[idx].signature;
    const auto& shape = input_shapes[k];
    // A free dimension takes any size from 1 up. The signature [-1, 1, 1280, 3] accepts [4, 1,
    // 1280, 3] but neither [0, 1, 1280, 3] nor [1, 1280, 3].
    bool fits = shape.size() == sig.size();
    for (std::size_t d = 0; fits && d < sig.size(); ++d)
      fits = shape[d] >= 1 && (sig[d] == -1 || sig[d] == shape[d]);
    if (!fits)
      return err(fmt::format("input shape {} does not fit model input {}", shape_text(shape),
                             model.describe(plan.inputs_[k])));
    // Model::read has already refused constant inputs, so a tensor known at this point can only be
    // a repeat of an earlier input.
    if (known[idx]) return err(fmt::format("model input {} is listed twice", plan.inputs_[k]));
    plan.values_[idx].shape = shape;
    known[idx] = true;
  }

  for (std::size_t s = 0; s < model.ops().size(); ++s) {
    const OpDef& op = model.ops()[s];
    const std::string where = fmt::format("operator {} ({})", s, op_name(op.kind));
    if (op.outputs.size() != 1)
      return err(fmt::format("{}: {} outputs, expected 1", where, op.outputs.size()));
    Step st;
    st.kind = op.kind;
    st.activation = op.activation;
    st.out = op.outputs[0];
    const OpContext ctx{op, where, defs, plan.values_, known, plan.cost_};
    auto shaped = operator_shape(ctx, st);
    if (!shaped) return err(shaped.error());
    const std::vector<int> out_shape = std::move(shaped).value();

    const auto out = static_cast<std::size_t>(st.out);
    const TensorDef& od = defs[out];
    // Each tensor is written by one operator at most. As an operator's own inputs are already
    // known, this also rules out working in place, so no kernel writes into a buffer it is still
    // reading.
    if (known[out])
      return err(fmt::format("{}: output tensor {} is already a constant, an input or an earlier output",
                             where, st.out));
    if (od.type != DType::Float32)
      return err(fmt::format("{}: output tensor {} must be float32", where, st.out));
    // The declared shape must agree wherever the model fixes a dimension.
    bool agrees = od.signature.size() == out_shape.size();
    for (std::size_t d = 0; agrees && d < out_shape.size(); ++d)
      agrees = od.signature[d] == -1 || od.signature[d] == out_shape[d];
    if (!agrees)
      return err(fmt::format("{}: computed shape {} differs from the declared {}", where,
                             shape_text(out_shape), shape_text(od.signature)));
    const std::int64_t n = count_of(out_shape);
    if (n > kMaxElements) return err(fmt::format("{}: output too large", where));
    // Both limits are tested before the buffer is allocated a few lines down, so an oversized
    // model fails with an error and not by exhausting memory.
    total += n;
    if (total > kMaxTotalElements) return err("model needs too much memory");
    plan.values_[out].shape = out_shape;
    // Buffers are allocated once here and reused on every run, which is why run() does not need to
    // resize anything.
    plan.values_[out].data.assign(static_cast<std::size_t>(n), 0.0f);
    // Marked only after the operator has passed its checks, so an operator that reads its own
    // output is refused as reading too early.
    known[out] = true;
    plan.steps_.push_back(std::move(st));
  }

  // An output may also be a constant or a model input, since those are known as well.
  for (int idx : plan.outputs_) {
    if (!known[static_cast<std::size_t>(idx)] || defs[static_cast<std::size_t>(idx)].type != DType::Float32)
      return err(fmt::format("model output {} is never computed", idx));
  }
  // Input buffers come last, when nothing can fail any more. Their sizes are what run() compares
  // the caller's data with.
  for (std::size_t k = 0; k < plan.inputs_.size(); ++k) {
    const auto idx = static_cast<std::size_t>(plan.inputs_[k]);
    plan.values_[idx].data.assign(static_cast<std::size_t>(count_of(plan.values_[idx].shape)), 0.0f);
  }
  return plan;
}

namespace {

// Slides the filters over each image and computes all output channels of one position before
// moving on. Padding is never stored: taps outside the input would multiply zeros, so they are
// left out of the sum. A null bias counts as 0.
void run_conv(const Plan::Step& st, const float* x, const float* w, const float* bias, float* y) {
  const int row = st.iw * st.ic;
  const int filter_row = st.kw * st.ic;
  const int filter_size = st.kh * filter_row;
  for (int n = 0; n < st.n; ++n) {
    const float* xn = x + static_cast<std::ptrdiff_t>(n) * st.ih * row;
    for (int oy = 0; oy < st.oh; ++oy) {
      const int iy0 = oy * st.sh - st.pad_t;
      for (int ox = 0; ox < st.ow; ++ox) {
        // Input column of the window's first tap, negative inside the leading padding. With width
        // 1280, filter 5, stride 2 and padding 1, position 0 starts at -1 and uses taps 1 to 4,
        // while position 639 starts at 1277 and uses taps 0 to 2.
        const int ix0 = ox * st.sw - st.pad_l;
        float* out = y + ((static_cast<std::ptrdiff_t>(n) * st.oh + oy) * st.ow + ox) * st.oc;
        // Filter taps that fall inside the input along x: the same for every row and channel.
        int kx_lo = 0, kx_hi = st.kw;
        if (st.dw == 1) {
          kx_lo = std::max(0, -ix0);
          kx_hi = std::min(st.kw, st.iw - ix0);
        }
        for (int o = 0; o < st.oc; ++o) {
          const float* wo = w + static_cast<std::ptrdiff_t>(o) * filter_size;
          float acc = bias ? bias[o] : 0.0f;
          for (int ky = 0; ky < st.kh; ++ky) {
            const int iy = iy0 + ky * st.dh;
            // A tap row above or below the input lies in the padding and adds nothing.
            if (iy < 0 || iy >= st.ih) continue;
            const float* xr = xn + static_cast<std::ptrdiff_t>(iy) * row;
            const float* wr = wo + static_cast<std::ptrdiff_t>(ky) * filter_row;
            if (st.dw == 1) {
              // Without dilation the taps of one filter row read one contiguous run of input.
              if (kx_hi > kx_lo)
                acc += dot(xr + static_cast<std::ptrdiff_t>(ix0 + kx_lo) * st.ic,
                           wr + static_cast<std::ptrdiff_t>(kx_lo) * st.ic, (kx_hi - kx_lo) * st.ic);
            } else {
              // With dilation the taps of a row are dw columns apart, so each one is tested and
              // multiplied separately over its run of channels.
              for (int kx = 0; kx < st.kw; ++kx) {
                const int ix = ix0 + kx * st.dw;
                if (ix < 0 || ix >= st.iw) continue;
                acc += dot(xr + static_cast<std::ptrdiff_t>(ix) * st.ic,
                           wr + static_cast<std::ptrdiff_t>(kx) * st.ic, st.ic);
              }
            }
          }
          out[o] = activate(acc, st.activation);
        }
      }
    }
  }
}

// Keeps one accumulator per channel and goes through the window once, because the channels of a
// position lie next to each other in memory.
void run_pool(const Plan::Step& st, const float* x, float* y) {
  const bool is_max = st.kind == OpKind::MaxPool2d;
  std::vector<float> acc(static_cast<std::size_t>(st.ic));
  for (int n = 0; n < st.n; ++n) {
    for (int oy = 0; oy < st.oh; ++oy) {
      // The window is clipped to the input here, so the loops below need no bounds tests.
      const int y0 = std::max(oy * st.sh - st.pad_t, 0);
      const int y1 = std::min(oy * st.sh - st.pad_t + st.kh, st.ih);
      for (int ox = 0; ox < st.ow; ++ox) {
        const int x0 = std::max(ox * st.sw - st.pad_l, 0);
        const int x1 = std::min(ox * st.sw - st.pad_l + st.kw, st.iw);
        // Starting from minus infinity lets a maximum come out right when all values in the window
        // are negative.
        std::fill(acc.begin(), acc.end(), is_max ? -std::numeric_limits<float>::infinity() : 0.0f);
        for (int iy = y0; iy < y1; ++iy) {
          for (int ix = x0; ix < x1; ++ix) {
            const float* px = x + ((static_cast<std::ptrdiff_t>(n) * st.ih + iy) * st.iw + ix) * st.ic;
            if (is_max) {
              for (int c = 0; c < st.ic; ++c) acc[static_cast<std::size_t>(c)] = std::max(acc[static_cast<std::size_t>(c)], px[c]);
            } else {
              for (int c = 0; c < st.ic; ++c) acc[static_cast<std::size_t>(c)] += px[c];
            }
          }
        }
        // Padding never takes part: an average divides by the taps inside the input.
        const int count = std::max(0, y1 - y0) * std::max(0, x1 - x0);
        float* out = y + ((static_cast<std::ptrdiff_t>(n) * st.oh + oy) * st.ow + ox) * st.ic;
        for (int c = 0; c < st.ic; ++c) {
          float v = acc[static_cast<std::size_t>(c)];
          // A window with no tap inside the input gives 0, where it would otherwise give minus
          // infinity for a maximum or 0 / 0 for an average.
          if (count == 0) v = 0.0f;
          else if (!is_max) v /= static_cast<float>(count);
          out[c] = activate(v, st.activation);
        }
      }
    }
  }
}

// Applies f to each pair of values, with n the size of the output. The fused activation is left to
// the caller. Taking f as a template parameter lets the compiler inline it into the loops.
template <typename F>
void run_binary(const Plan::Step& st, const float* a, const float* b, float* y, std::size_t n, F f) {
  if (st.same_shape) {
    for (std::size_t i = 0; i < n; ++i) y[i] = f(a[i], b[i]);
    return;
  }
  // Odometer over the output; the innermost dimension runs as a tight loop.
  const std::size_t rank = st.bshape.size();
  if (rank == 0) {
    y[0] = f(a[0], b[0]);
    return;
  }
  const int inner = st.bshape[rank - 1];
  // These are 1 or 0: with 0 one value is used again for the whole inner run. Adding [3] to [1,
  // 1280, 3] has 1 for both and an inner run of 3, and b's offset stays 0 for all 1280 rows.
  const std::int64_t as = st.astride[rank - 1], bs = st.bstride[rank - 1];
  std::vector<int> idx(rank, 0);
  std::size_t done = 0;
  // Testing against n first means an empty output never enters the loop, where an inner length of
  // 0 would make no progress.
  while (done < n) {
    std::int64_t ao = 0, bo = 0;
    for (std::size_t d = 0; d + 1 < rank; ++d) {
      ao += idx[d] * st.astride[d];
      bo += idx[d] * st.bstride[d];
    }
    for (int i = 0; i < inner; ++i) y[done + static_cast<std::size_t>(i)] = f(a[ao + i * as], b[bo + i * bs]);
    done += static_cast<std::size_t>(inner);
    // Advances the outer counters like digits, the rightmost first: a counter that reaches its
    // limit returns to 0 and carries to the left. It starts at rank - 2 because the inner loop has
    // covered the last dimension.
    for (std::size_t d = rank - 1; d-- > 0;) {
      if (++idx[d] < st.bshape[d]) break;
      idx[d] = 0;
    }
  }
}

// Goes through the input once in storage order, adds each value to the output it belongs to and
// divides at the end.
void run_mean(const Plan::Step& st, const float* x, float* y, std::size_t out_n) {
  std::fill(y, y + out_n, 0.0f);
  const std::size_t rank = st.mshape.size();
  // Output strides over the kept dimensions, 0 over the reduced ones.
  std::vector<std::int64_t> ostride(rank, 0);
  std::int64_t s = 1;
  // For [2, 3, 4] reduced over axis 1 the strides are [4, 0, 1]. The stride of 0 sends all three
  // values along axis 1 to the same output.
  for (std::size_t d = rank; d-- > 0;) {
    if (!st.reduced[d]) {
      ostride[d] = s;
      s *= st.mshape[d];
    }
  }
  const std::int64_t n = count_of(st.mshape);
  std::vector<int> idx(rank, 0);
  std::int64_t off = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    y[off] += x[i];
    // Keeps `off` in step with the counters without recomputing it. When a counter wraps, idx[d]
    // equals the dimension's size, so the subtraction takes back exactly the steps added along it
    // before the carry moves on.
    for (std::size_t d = rank; d-- > 0;) {
      off += ostride[d];
      if (++idx[d] < st.mshape[d]) break;
      off -= ostride[d] * idx[d];
      idx[d] = 0;
    }
  }
  // Holds the divisor itself, not its reciprocal, in spite of the name.
  const float inv = static_cast<float>(st.reduce_count);
  for (std::size_t i = 0; i < out_n; ++i) y[i] /= inv;
}

}  // namespace

// Copies the inputs in and runs the steps in plan order, each reading buffers filled before it.
// All results are written into the plan itself, so two threads must not run the same plan at once.
// If an input has the wrong size no step runs, though inputs before it have already been copied.
Result<void> Plan::run(std::span<const std::span<const float>> inputs) {
  if (inputs.size() != inputs_.size())
    return err(fmt::format("{} inputs given, the model takes {}", inputs.size(), inputs_.size()));
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    Value& v = values_[static_cast<std::size_t>(inputs_[k])];
    // Only the number of values is compared; the data is taken to be laid out in the planned
    // shape.
    if (inputs[k].size() != v.data.size())
      return err(fmt::format("input {} holds {} values, shape {} needs {}", k, inputs[k].size(),
                             shape_text(v.shape), v.data.size()));
    std::copy(inputs[k].begin(), inputs[k].end(), v.data.begin());
  }
  for (const Step& st : steps_) {
    Value& out = values_[static_cast<std::size_t>(st.out)];
    float* y = out.data.data();
    const std::size_t n = out.data.size();
    // Gives a null pointer for an omitted bias. k must lie within the step's input list, which the
    // shape functions fill to the length used here.
    auto in = [&](std::size_t k) -> const float* {
      return st.in[k] < 0 ? nullptr : values_[static_cast<std::size_t>(st.in[k])].data.data();
    };
    switch (st.kind) {
      case OpKind::Conv2d:
        run_conv(st, in(0), in(1), in(2), y);
        break;
      case OpKind::AveragePool2d:
      case OpKind::MaxPool2d:
        run_pool(st, in(0), y);
        break;
      case OpKind::Add:
        run_binary(st, in(0), in(1), y, n, [](float a, float b) { return a + b; });
        activate_all(y, n, st.activation);
        break;
      case OpKind::Mul:
        run_binary(st, in(0), in(1), y, n, [](float a, float b) { return a * b; });
        activate_all(y, n, st.activation);
        break;
      case OpKind::Concatenation: {
        // dst moves straight through the output while each source is read in chunks. With chunks
        // of 12 and 20 and outer 2, the copies are 12 from the first input, 20 from the second,
        // then the next 12 and 20.
        float* dst = y;
        for (std::int64_t o = 0; o < st.outer; ++o) {
          for (std::size_t k = 0; k < st.in.size(); ++k) {
            const float* src = in(k) + o * st.chunk[k];
            dst = std::copy(src, src + st.chunk[k], dst);
          }
        }
        activate_all(y, n, st.activation);
        break;
      }
      case OpKind::Mean:
        run_mean(st, in(0), y, n);
        break;
      case OpKind::FullyConnected: {
        const float* x = in(0);
        const float* w = in(1);
        const float* b = in(2);
        // Each output is one row of input times one row of weights, which works because weights
        // are stored as [units, depth]. The bias is added before the activation.
        for (int r = 0; r < st.rows; ++r) {
          const float* xr = x + static_cast<std::ptrdiff_t>(r) * st.depth;
          float* yr = y + static_cast<std::ptrdiff_t>(r) * st.units;
          for (int u = 0; u < st.units; ++u) {
            const float v = dot(xr, w + static_cast<std::ptrdiff_t>(u) * st.depth, st.depth);
            yr[u] = activate(b ? v + b[u] : v, st.activation);
          }
        }
        break;
      }
      case OpKind::Reshape: {
        // The values keep their order and only the shape differs. A copy is still needed because
        // every tensor has its own buffer.
        const float* x = in(0);
        std::copy(x, x + n, y);
        break;
      }
      case OpKind::Tanh: {
        const float* x = in(0);
        for (std::size_t i = 0; i < n; ++i) y[i] = std::tanh(x[i]);
        break;
      }
      case OpKind::Logistic: {
        const float* x = in(0);
        // For strongly negative x, such as -100, the exponential overflows to infinity and the
        // result is 0, the correct limit.
        for (std::size_t i = 0; i < n; ++i) y[i] = 1.0f / (1.0f + std::exp(-x[i]));
        break;
      }
    }
  }
  return {};
}

}  // namespace orvik::algo::nn
