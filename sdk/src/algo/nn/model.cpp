// Reading a TFLite flatbuffer: the verifier proves every offset and vector in bounds,
// then each table is checked for what the kernels rely on.
#include "algo/nn/model.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <flatbuffers/flatbuffers.h>

#include "algo/nn/tflite_schema_generated.h"

namespace orvik::algo::nn {

namespace fb = orvik::tflite;

namespace {

// Bounds that keep a hostile file from asking for absurd work or memory.
constexpr int kMaxRank = 6;
constexpr std::int64_t kMaxElements = std::int64_t{1} << 24;   // per tensor (64 MiB of float32)
constexpr std::size_t kMaxTensors = 100000;
constexpr std::size_t kMaxOps = 100000;
constexpr int kSchemaVersion = 3;

// One supported operator: the schema's code, the kind the engine uses for it and the highest
// operator version that Model::read accepts.
struct OpInfo {
  fb::BuiltinOperator code;
  OpKind kind;
  int max_version;
};

// Versions past these add quantised types or options the kernels do not implement.
constexpr OpInfo kOps[] = {
    {fb::BuiltinOperator::ADD, OpKind::Add, 4},
    {fb::BuiltinOperator::AVERAGE_POOL_2D, OpKind::AveragePool2d, 3},
    {fb::BuiltinOperator::CONCATENATION, OpKind::Concatenation, 3},
    {fb::BuiltinOperator::CONV_2D, OpKind::Conv2d, 5},
    {fb::BuiltinOperator::FULLY_CONNECTED, OpKind::FullyConnected, 9},
    {fb::BuiltinOperator::LOGISTIC, OpKind::Logistic, 3},
    {fb::BuiltinOperator::MAX_POOL_2D, OpKind::MaxPool2d, 3},
    {fb::BuiltinOperator::MUL, OpKind::Mul, 5},
    {fb::BuiltinOperator::RESHAPE, OpKind::Reshape, 1},
    {fb::BuiltinOperator::TANH, OpKind::Tanh, 3},
    {fb::BuiltinOperator::MEAN, OpKind::Mean, 3},
};

// The flatbuffer verifier does not check enum values, so a number with no case here can still
// arrive from a file. It ends in the default branch and becomes an error instead of an Activation
// the kernels would not know.
Result<Activation> activation_of(fb::ActivationFunctionType a) {
  switch (a) {
    case fb::ActivationFunctionType::NONE: return Activation::None;
    case fb::ActivationFunctionType::RELU: return Activation::Relu;
    case fb::ActivationFunctionType::RELU_N1_TO_1: return Activation::ReluN1To1;
    case fb::ActivationFunctionType::RELU6: return Activation::Relu6;
    case fb::ActivationFunctionType::TANH: return Activation::Tanh;
    default: break;
  }
  return err(fmt::format("fused activation {} is not supported", static_cast<int>(a)));
}

Result<Padding> padding_of(fb::Padding p) {
  switch (p) {
    case fb::Padding::SAME: return Padding::Same;
    case fb::Padding::VALID: return Padding::Valid;
    default: break;
  }
  return err(fmt::format("padding {} is not supported", static_cast<int>(p)));
}

// A vector absent from the flatbuffer reads as null and becomes an empty vector here, so callers
// test for emptiness only. The elements are copied, which lets the Model outlive the file's bytes.
std::vector<int> to_vector(const flatbuffers::Vector<std::int32_t>* v) {
  std::vector<int> out;
  if (v) out.assign(v->begin(), v->end());
  return out;
}

// The options of one operator; `where` prefixes every error.
Result<void> read_options(const fb::Operator& op, OpDef& def, const std::string& where) {
  // Planning divides by the strides and forms window sizes from the filter and dilation factors,
  // so zero or negative values have to stop here.
  auto check_positive = [&](int v, const char* what) -> Result<void> {
    if (v < 1) return err(fmt::format("{}: {} must be at least 1, got {}", where, what, v));
    return {};
  };
  auto fused = [&](fb::ActivationFunctionType a) -> Result<void> {
    auto act = activation_of(a);
    if (!act) return err(fmt::format("{}: {}", where, act.error()));
    def.activation = act.value();
    return {};
  };
  switch (def.kind) {
    case OpKind::Conv2d: {
      const auto* o = op.builtin_options_as_Conv2DOptions();
      // The accessor gives null when the operator carries no options or options of another type.
      // Strides and padding come from this table, so convolution and pooling cannot go on without
      // it.
      if (!o) return err(fmt::format("{}: missing convolution options", where));
      auto pad = padding_of(o->padding());
      if (!pad) return err(fmt::format("{}: {}", where, pad.error()));
      def.padding = pad.value();
      def.stride_w = o->stride_w();
      def.stride_h = o->stride_h();
      def.dilation_w = o->dilation_w_factor();
      def.dilation_h = o->dilation_h_factor();
      for (auto [v, what] : {std::pair{def.stride_w, "stride_w"}, {def.stride_h, "stride_h"},
                             {def.dilation_w, "dilation_w_factor"},
                             {def.dilation_h, "dilation_h_factor"}}) {
        if (auto r = check_positive(v, what); !r) return r;
      }
      return fused(o->fused_activation_function());
    }
    case OpKind::AveragePool2d:
    case OpKind::MaxPool2d: {
      const auto* o = op.builtin_options_as_Pool2DOptions();
      if (!o) return err(fmt::format("{}: missing pooling options", where));
      auto pad = padding_of(o->padding());
      if (!pad) return err(fmt::format("{}: {}", where, pad.error()));
      def.padding = pad.value();
      def.stride_w = o->stride_w();
      def.stride_h = o->stride_h();
      def.filter_w = o->filter_width();
      def.filter_h = o->filter_height();
      for (auto [v, what] : {std::pair{def.stride_w, "stride_w"}, {def.stride_h, "stride_h"},
                             {def.filter_w, "filter_width"}, {def.filter_h, "filter_height"}}) {
        if (auto r = check_positive(v, what); !r) return r;
      }
      return fused(o->fused_activation_function());
    }
    case OpKind::FullyConnected: {
      const auto* o = op.builtin_options_as_FullyConnectedOptions();
      // Unlike convolution, this operator may lack its options table. The OpDef defaults then
      // stand: no activation and keep_num_dims false.
      if (!o) return {};
      if (o->weights_format() != fb::FullyConnectedOptionsWeightsFormat::DEFAULT)
        return err(fmt::format("{}: shuffled weights are not supported", where));
      def.keep_num_dims = o->keep_num_dims();
      return fused(o->fused_activation_function());
    }
    case OpKind::Concatenation: {
      const auto* o = op.builtin_options_as_ConcatenationOptions();
      if (!o) return {};
      // The axis may be negative, counting from the last dimension. It is kept as written, because
      // it is resolved and range-checked against the input's rank when the plan is built.
      def.axis = o->axis();
      return fused(o->fused_activation_function());
    }
    case OpKind::Add: {
      const auto* o = op.builtin_options_as_AddOptions();
      return o ? fused(o->fused_activation_function()) : Result<void>{};
    }
    case OpKind::Mul: {
      const auto* o = op.builtin_options_as_MulOptions();
      return o ? fused(o->fused_activation_function()) : Result<void>{};
    }
    case OpKind::Reshape: {
      const auto* o = op.builtin_options_as_ReshapeOptions();
      // has_new_shape tells a missing shape from an empty one. An empty target is legal and means
      // a scalar, so new_shape.empty() could not serve as the test.
      if (o && o->new_shape()) {
        def.has_new_shape = true;
        def.new_shape = to_vector(o->new_shape());
      }
      return {};
    }
    case OpKind::Mean: {
      const auto* o = op.builtin_options_as_ReducerOptions();
      if (o) def.keep_dims = o->keep_dims();
      return {};
    }
    case OpKind::Tanh:
    case OpKind::Logistic:
      return {};
  }
  return {};
}

// Multiplies the dimensions under a limit. Rank 0 gives 1, the count of a scalar, and a zero
// dimension gives 0. The limit is tested after each factor, so n is at most 2^24 before the next
// multiplication by an int and the product stays below 2^55.
Result<std::int64_t> element_count(const std::vector<int>& shape, const std::string& where) {
  if (shape.size() > kMaxRank)
    return err(fmt::format("{}: rank {} exceeds {}", where, shape.size(), kMaxRank));
  std::int64_t n = 1;
  for (int d : shape) {
    if (d < 0) return err(fmt::format("{}: negative dimension {}", where, d));
    n *= d;
    if (n > kMaxElements)
      return err(fmt::format("{}: more than {} elements", where, kMaxElements));
  }
  return n;
}

}  // namespace

std::string_view dtype_name(DType type) {
  return type == DType::Float32 ? "float32" : "int32";
}

std::string_view op_name(OpKind kind) {
  switch (kind) {
    case OpKind::Add: return "ADD";
    case OpKind::AveragePool2d: return "AVERAGE_POOL_2D";
    case OpKind::Concatenation: return "CONCATENATION";
    case OpKind::Conv2d: return "CONV_2D";
    case OpKind::FullyConnected: return "FULLY_CONNECTED";
    case OpKind::Logistic: return "LOGISTIC";
    case OpKind::MaxPool2d: return "MAX_POOL_2D";
    case OpKind::Mul: return "MUL";
    case OpKind::Reshape: return "RESHAPE";
    case OpKind::Tanh: return "TANH";
    case OpKind::Mean: return "MEAN";
  }
  return "?";
}

std::string shape_text(std::span<const int> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// Shows the signature rather than the shape, so free dimensions stay visible in error messages.
// The index is checked by at(), which throws for a bad one; a negative index turns into a huge
// size_t and throws too.
std::string Model::describe(int tensor) const {
  const TensorDef& t = tensors_.at(static_cast<std::size_t>(tensor));
  return fmt::format("{} ({}, shape {})", t.name, dtype_name(t.type), shape_text(t.signature));
}

// Runs in stages that lean on each other: identifier and size, flatbuffer verification, tensors,
// model inputs and outputs, then operators. Tensors come before everything that refers to them by
// index. The first failed check returns its error, and the half-filled Model is dropped.
Result<Model> Model::read(std::span<const std::uint8_t> bytes) {
  // The identifier sits at offset 4; anything shorter than root offset + identifier is not a model.
  if (bytes.size() < 8) return err(fmt::format("model too short: {} bytes", bytes.size()));
  if (std::memcmp(bytes.data() + 4, "TFL3", 4) != 0)
    return err("not a TFLite model: file identifier is not \"TFL3\"");
  // Flatbuffer offsets are 32 bits wide, so a buffer beyond the library's limit cannot be
  // addressed. It is refused before the verifier is built on it.
  if (bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE)
    return err(fmt::format("model too large: {} bytes", bytes.size()));
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), /*max_depth=*/64,
                                 /*max_tables=*/1000000);
  // The generated accessors follow offsets without checking them. No table may be read through
  // them before this call has succeeded.
  if (!fb::VerifyModelBuffer(verifier)) return err("malformed TFLite model: flatbuffer verification failed");

  const fb::Model* m = fb::GetModel(bytes.data());
  if (m->version() != kSchemaVersion)
    return err(fmt::format("unsupported TFLite schema version {} (expected {})", m->version(),
                           kSchemaVersion));
  // Optional fields read as null when absent even in a verified buffer, so a missing list is
  // reported as zero subgraphs.
  if (!m->subgraphs() || m->subgraphs()->size() != 1)
    return err(fmt::format("model has {} subgraphs; exactly one is supported",
                           m->subgraphs() ? m->subgraphs()->size() : 0));
  const fb::SubGraph* sg = m->subgraphs()->Get(0);
  if (!sg->tensors() || sg->tensors()->size() == 0) return err("model has no tensors");
  if (sg->tensors()->size() > kMaxTensors)
    return err(fmt::format("model has {} tensors; at most {} are supported", sg->tensors()->size(),
                           kMaxTensors));
  const auto* buffers = m->buffers();
  const std::size_t n_buffers = buffers ? buffers->size() : 0;

  Model model;
  // The limit of 100000 tensors checked above keeps this conversion within an int.
  const int n_tensors = static_cast<int>(sg->tensors()->size());
  model.tensors_.resize(static_cast<std::size_t>(n_tensors));
  for (int i = 0; i < n_tensors; ++i) {
    const fb::Tensor* t = sg->tensors()->Get(static_cast<flatbuffers::uoffset_t>(i));
    TensorDef& def = model.tensors_[static_cast<std::size_t>(i)];
    def.name = t->name() ? t->name()->str() : fmt::format("tensor{}", i);
    const std::string where = fmt::format("tensor {} \"{}\"", i, def.name);
    if (t->type() == fb::TensorType::FLOAT32) {
      def.type = DType::Float32;
    } else if (t->type() == fb::TensorType::INT32) {
      def.type = DType::Int32;
    } else {
      return err(fmt::format("{}: element type {} is not supported", where,
                             static_cast<int>(t->type())));
    }
    if (!t->shape()) return err(fmt::format("{}: no shape", where));
    def.shape = to_vector(t->shape());
    // The count is kept for the buffer check further down, where it fixes how many bytes constant
    // data must have.
    auto count = element_count(def.shape, where);
    if (!count) return err(count.error());
    if (t->is_variable()) return err(fmt::format("{}: variable tensors are not supported", where));
    // Writers may attach an empty quantization table to float tensors. Only a table with at least
    // one scale marks the tensor as quantised.
    if (t->quantization() && t->quantization()->scale() && t->quantization()->scale()->size() > 0)
      return err(fmt::format("{}: quantised tensors are not supported", where));
    def.signature = def.shape;
    if (t->shape_signature() && t->shape_signature()->size() > 0) {
      auto sig = to_vector(t->shape_signature());
      if (sig.size() != def.shape.size())
        return err(fmt::format("{}: shape signature {} does not match shape {}", where,
                               shape_text(sig), shape_text(def.shape)));
      // Each signature entry must be -1 or repeat the shape. For shape [1, 1, 1280, 3], the
      // signature [-1, 1, 1280, 3] passes and [-1, 1, 1280, 4] is refused.
      for (std::size_t d = 0; d < sig.size(); ++d) {
        if (sig[d] != -1 && sig[d] != def.shape[d])
          return err(fmt::format("{}: shape signature {} does not match shape {}", where,
                                 shape_text(sig), shape_text(def.shape)));
      }
      def.signature = std::move(sig);
    }
    // Index 0 passes even when the model has no buffer list at all. The tensor then gets a null
    // buffer below and counts as computed at run time.
    if (t->buffer() >= n_buffers && t->buffer() != 0)
      return err(fmt::format("{}: buffer index {} out of range ({} buffers)", where, t->buffer(),
                             n_buffers));
    const fb::Buffer* buf = n_buffers ? buffers->Get(t->buffer()) : nullptr;
    if (buf && (buf->offset() != 0 || buf->size() != 0))
      return err(fmt::format("{}: data outside the flatbuffer is not supported", where));
    // Data in the buffer is what makes a tensor constant. A missing or empty buffer leaves
    // `constant` false, and the value must then come from the caller or from an operator.
    if (buf && buf->data() && buf->data()->size() > 0) {
      // Both accepted element types take 4 bytes, so shape [2, 3] needs exactly 24. The exact
      // match is what keeps the memcpy below inside the source and the destination.
      const std::size_t want = static_cast<std::size_t>(count.value()) * 4;
      if (buf->data()->size() != want)
        return err(fmt::format("{}: buffer holds {} bytes, shape {} needs {}", where,
                               buf->data()->size(), shape_text(def.shape), want));
      def.constant = true;
      if (def.type == DType::Float32) {
        def.f32.resize(static_cast<std::size_t>(count.value()));
        // Copying with memcpy works for any alignment of the byte vector, whereas reading it
        // through a float pointer would not.
        std::memcpy(def.f32.data(), buf->data()->data(), want);
      } else {
        def.i32.resize(static_cast<std::size_t>(count.value()));
        std::memcpy(def.i32.data(), buf->data()->data(), want);
      }
    }
  }

  // Refuses -1 like any other index out of range, so a caller that allows an omitted input must
  // skip it before asking.
  auto tensor_index = [&](int idx, const std::string& where) -> Result<void> {
    if (idx < 0 || idx >= n_tensors)
      return err(fmt::format("{}: tensor index {} out of range ({} tensors)", where, idx, n_tensors));
    return {};
  };
  model.inputs_ = to_vector(sg->inputs());
  model.outputs_ = to_vector(sg->outputs());
  if (model.inputs_.empty()) return err("model has no inputs");
  if (model.outputs_.empty()) return err("model has no outputs");
  // The caller supplies these values on every run, which is why a tensor that already has data in
  // the model cannot be an input.
  for (int idx : model.inputs_) {
    if (auto r = tensor_index(idx, "model input"); !r) return err(r.error());
    const TensorDef& t = model.tensors_[static_cast<std::size_t>(idx)];
    if (t.constant || t.type != DType::Float32)
      return err(fmt::format("model input {} \"{}\" must be a float32 tensor without data", idx,
                             t.name));
  }
  // Unlike an input, an output may be a constant: only its index and element type are checked
  // here. Whether anything produces it is settled when the plan is built.
  for (int idx : model.outputs_) {
    if (auto r = tensor_index(idx, "model output"); !r) return err(r.error());
    if (model.tensors_[static_cast<std::size_t>(idx)].type != DType::Float32)
      return err(fmt::format("model output {} is not float32", idx));
  }

  const auto* codes = m->operator_codes();
  // A missing code list counts as zero entries. The index check in the loop then fails before
  // `codes` is dereferenced.
  const std::size_t n_codes = codes ? codes->size() : 0;
  const std::size_t n_ops = sg->operators() ? sg->operators()->size() : 0;
  if (n_ops > kMaxOps) return err(fmt::format("model has {} operators; at most {} are supported", n_ops, kMaxOps));
  for (std::size_t i = 0; i < n_ops; ++i) {
    const fb::Operator* op = sg->operators()->Get(static_cast<flatbuffers::uoffset_t>(i));
    std::string where = fmt::format("operator {}", i);
    if (op->opcode_index() >= n_codes)
      return err(fmt::format("{}: operator code index {} out of range ({} codes)", where,
                             op->opcode_index(), n_codes));
    const fb::OperatorCode* code = codes->Get(op->opcode_index());
    if (code->custom_code()) return err(fmt::format("{}: custom operators are not supported", where));
    // Older writers fill only the one-byte field; newer ones both. The larger is the real code.
    const int builtin = std::max(static_cast<int>(code->deprecated_builtin_code()),
                                 static_cast<int>(code->builtin_code()));
    const OpInfo* info = nullptr;
    // The codes in kOps are all different, so at most one entry matches and the loop needs no
    // early exit.
    for (const auto& candidate : kOps) {
      if (static_cast<int>(candidate.code) == builtin) info = &candidate;
    }
    if (!info) return err(fmt::format("{}: builtin operator {} is not supported", where, builtin));
    where = fmt::format("operator {} ({})", i, op_name(info->kind));
    // The upper bound differs by operator: version 5 is accepted for CONV_2D but refused for ADD,
    // which stops at 4.
    if (code->version() < 1 || code->version() > info->max_version)
      return err(fmt::format("{}: version {} is not supported (1 to {})", where, code->version(),
                             info->max_version));
    OpDef def;
    def.kind = info->kind;
    def.inputs = to_vector(op->inputs());
    def.outputs = to_vector(op->outputs());
    for (std::size_t k = 0; k < def.inputs.size(); ++k) {
      // Only the bias of a convolution or a fully connected layer may be omitted.
      const bool optional = k == 2 && (def.kind == OpKind::Conv2d || def.kind == OpKind::FullyConnected);
      if (def.inputs[k] == -1 && optional) continue;
      if (auto r = tensor_index(def.inputs[k], where); !r) return err(r.error());
    }
    // Only the indices are checked here. That an operator has exactly one output is enforced when
    // the plan is built.
    for (int idx : def.outputs) {
      if (auto r = tensor_index(idx, where); !r) return err(r.error());
    }
    // Runs after `where` has gained the operator's name, so that option errors carry both the
    // position and the name, as in "operator 3 (CONV_2D)".
    if (auto r = read_options(*op, def, where); !r) return err(r.error());
    model.ops_.push_back(std::move(def));
  }
  return model;
}

}  // namespace orvik::algo::nn
