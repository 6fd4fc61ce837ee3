// The built-in inference engine's view of a TFLite flatbuffer model: one subgraph of
// float32 operators, read and checked once so that planning never meets a bad index.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace orvik::algo::nn {

enum class DType { Float32, Int32 };

std::string_view dtype_name(DType type);

enum class OpKind {
  Add,
  AveragePool2d,
  Concatenation,
  Conv2d,
  FullyConnected,
  Logistic,
  MaxPool2d,
  Mul,
  Reshape,
  Tanh,
  Mean,
};

std::string_view op_name(OpKind kind);

enum class Activation { None, Relu, ReluN1To1, Relu6, Tanh };
enum class Padding { Same, Valid };

struct TensorDef {
  std::string name;
  DType type = DType::Float32;
  std::vector<int> shape;
  // The shape with free dimensions as -1; equal to `shape` when the model marks none free.
  std::vector<int> signature;
  // Constant data (copied out of the model), empty for tensors computed at run time.
  std::vector<float> f32;
  std::vector<std::int32_t> i32;
  bool constant = false;
};

// Options of every operator kind; each kind reads its own fields.
struct OpDef {
  OpKind kind;
  std::vector<int> inputs;   // -1 marks an omitted optional input
  std::vector<int> outputs;
  Activation activation = Activation::None;
  Padding padding = Padding::Valid;
  int stride_w = 1, stride_h = 1;
  int dilation_w = 1, dilation_h = 1;
  int filter_w = 1, filter_h = 1;
  int axis = 0;
  bool keep_dims = false;      // MEAN
  bool keep_num_dims = false;  // FULLY_CONNECTED
  std::vector<int> new_shape;  // RESHAPE from its options
  bool has_new_shape = false;
};

class Model {
 public:
  // Reads and checks the flatbuffer; the bytes are not referenced afterwards.
  static Result<Model> read(std::span<const std::uint8_t> bytes);

  const std::vector<TensorDef>& tensors() const { return tensors_; }
  const std::vector<OpDef>& ops() const { return ops_; }
  const std::vector<int>& inputs() const { return inputs_; }
  const std::vector<int>& outputs() const { return outputs_; }

  // "name (float32, shape [-1, 1, 1280, 3])": free dimensions shown as -1.
  std::string describe(int tensor) const;

 private:
  std::vector<TensorDef> tensors_;
  std::vector<OpDef> ops_;
  std::vector<int> inputs_;
  std::vector<int> outputs_;
};

// "[1, 1, 1280, 3]"
std::string shape_text(std::span<const int> shape);

}  // namespace orvik::algo::nn
