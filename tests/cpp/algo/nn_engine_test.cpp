// The built-in inference engine against the real TensorFlow Lite C library, and its
// refusal of models it cannot run.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "algo/backend.hpp"
#include "tflite_fixtures.hpp"

namespace orvik::testing {
namespace {

using algo::nn::Model;
using algo::nn::Plan;

class OperatorAgreement : public ::testing::TestWithParam<const char*> {};

// One plan serves all three seeds, so values left over from an earlier run would show up as a
// difference from the C library, which gets the same model bytes and inputs.
TEST_P(OperatorAgreement, EngineMatchesCLibraryOnRandomInputs) {
  const auto bytes = read_bytes(tflite_data(GetParam()));
  auto model = Model::read(bytes);
  ASSERT_TRUE(model.ok()) << model.error();
  Plan plan = plan_of(model.value());
  for (unsigned seed : {1u, 2u, 3u}) {
    const auto inputs = random_inputs(model.value(), seed * 100);
    const auto want = run_c_library(bytes, inputs);
    // Without reference values there is nothing to compare, so the test stops here.
    ASSERT_FALSE(want.empty());
    expect_close(run_engine(plan, inputs), want);
  }
}

// Each name selects a model file through tflite_data. The set varies padding, stride, dilation,
// fused activation, axis and constant operands, and ends with a model that chains operators.
INSTANTIATE_TEST_SUITE_P(
    TinyModels, OperatorAgreement,
    ::testing::Values("conv2d_valid", "conv2d_same_stride2_relu", "conv2d_same_even_kernel_relu6",
                      "conv2d_dilation_relu_n1_to_1", "conv2d_same_dilation_stride",
                      "conv2d_time_stride2", "max_pool_valid", "max_pool_same_relu",
                      "avg_pool_valid", "avg_pool_same_overlap_relu6", "concat_channels",
                      "concat_negative_axis", "concat_axis1", "add_same_shape",
                      "add_broadcast_relu6", "add_const_vector_relu", "mul_same_shape",
                      "mul_broadcast_relu_n1_to_1", "mul_scalar_const", "mean_hw_keep",
                      "mean_hw_drop", "mean_last_negative", "mean_first_keep", "fully_connected",
                      "fully_connected_batch_relu", "fully_connected_flatten_no_bias",
                      "fully_connected_keep_dims_relu6", "reshape_options",
                      "reshape_shape_tensor_infer", "tanh", "logistic", "chain"));

// The C library 2.9 skips a fused TANH on float convolutions; the engine applies what the
// model states, so its output is the library's passed through tanh.
TEST(FusedActivation, TanhIsAppliedAfterTheConvolution) {
  const auto bytes = read_bytes(tflite_data("conv2d_fused_tanh"));
  auto model = Model::read(bytes);
  ASSERT_TRUE(model.ok()) << model.error();
  Plan plan = plan_of(model.value());
  const auto inputs = random_inputs(model.value(), 9);
  auto raw = run_c_library(bytes, inputs);
  ASSERT_FALSE(raw.empty());
  // Tanh changes values in the range -1 to 1 as well, but a value beyond 1 also rules out
  // mistaking the result for a clamp that never acts.
  bool beyond_one = false;
  for (float& v : raw) {
    // The raw value has to be tested before the next line replaces it, since no tanh result
    // exceeds 1 in magnitude.
    beyond_one |= std::abs(v) > 1.0f;
    v = std::tanh(v);
  }
  EXPECT_TRUE(beyond_one) << "the case shows nothing unless some raw value leaves [-1, 1]";
  expect_close(run_engine(plan, inputs), raw);
}

// The inputs are joined in rows of three: -1, 2, -3 from the first, then 7, -8, 9 from the second,
// and so on. ReLU turns that into 0, 2, 0, 7, 0, 9. It only copies or zeroes values, so the
// comparison can be exact.
TEST(FusedActivation, ConcatenationAppliesRelu) {
  auto model = Model::read(read_bytes(tflite_data("fallback_concat_fused_relu")));
  ASSERT_TRUE(model.ok()) << model.error();
  Plan plan = plan_of(model.value());
  const std::vector<std::vector<float>> inputs = {{-1, 2, -3, 4, -5, 6}, {7, -8, 9, -10, 11, -12}};
  EXPECT_EQ(run_engine(plan, inputs), (std::vector<float>{0, 2, 0, 7, 0, 9, 4, 0, 6, 0, 11, 0}));
}

// Compares the engine with the C library on the model that ships in the program. Each input holds
// 3840 values, 1280 samples of three channels, and its scale grows from 5 to 25 with the seed.
TEST(EmbeddedModel, EngineMatchesCLibraryOnRandomWindows) {
  const auto span = algo::meditation_model_bytes();
  const std::vector<std::uint8_t> bytes(span.begin(), span.end());
  auto model = Model::read(bytes);
  ASSERT_TRUE(model.ok()) << model.error();
  Plan plan = plan_of(model.value());
  for (unsigned seed = 1; seed <= 5; ++seed) {
    // EEG-like amplitudes: tens of microvolts.
    const std::vector<std::vector<float>> inputs = {random_values(3840, seed, 5.0f * seed)};
    const auto want = run_c_library(bytes, inputs);
    ASSERT_EQ(want.size(), 2u);
    expect_close(run_engine(plan, inputs), want);
  }
}

TEST(EmbeddedModel, FileIdentifierAndInterface) {
  const auto bytes = algo::meditation_model_bytes();
  // The identifier takes bytes 4 to 7, so this check keeps the comparison below inside the data.
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(std::memcmp(bytes.data() + 4, "TFL3", 4), 0);
  auto model = Model::read(bytes);
  ASSERT_TRUE(model.ok()) << model.error();
  const auto& m = model.value();
  ASSERT_EQ(m.inputs().size(), 1u);
  ASSERT_EQ(m.outputs().size(), 1u);
  const auto& in = m.tensors()[static_cast<std::size_t>(m.inputs()[0])];
  const auto& out = m.tensors()[static_cast<std::size_t>(m.outputs()[0])];
  // The signature marks the batch as free with -1, while the shape holds the concrete size 1. The
  // remaining sizes give the 3840 values that the scoring code builds, sample by sample.
  EXPECT_EQ(in.signature, (std::vector<int>{-1, 1, 1280, 3}));
  EXPECT_EQ(in.shape, (std::vector<int>{1, 1, 1280, 3}));
  EXPECT_EQ(out.shape, (std::vector<int>{1, 2}));
  EXPECT_EQ(out.type, algo::nn::DType::Float32);
  // A final logistic keeps both outputs between 0 and 1.
  EXPECT_EQ(m.ops().back().kind, algo::nn::OpKind::Logistic);
}

// A run with other inputs sits between the two equal ones, so the plan must not carry values from
// one run to the next. The same plan repeats the same arithmetic, which is why equality is exact
// here and not within a tolerance.
TEST(Plan, RerunsGiveTheSameResultAndRejectWrongInputs) {
  auto model = Model::read(read_bytes(tflite_data("add_broadcast_relu6")));
  ASSERT_TRUE(model.ok()) << model.error();
  Plan plan = plan_of(model.value());
  const auto a = random_inputs(model.value(), 1);
  const auto b = random_inputs(model.value(), 50);
  const auto first = run_engine(plan, a);
  run_engine(plan, b);
  EXPECT_EQ(run_engine(plan, a), first);

  const std::vector<float> short_input(3);
  // The spans only refer to short_input and b, which must outlive the run. The first input is at
  // fault, with 3 values where 1 * 4 * 1 * 3 = 12 are needed, and the message names it by index.
  std::vector<std::span<const float>> wrong_size = {short_input, b[1]};
  auto r = plan.run(wrong_size);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "input 0 holds 3 values, shape [1, 4, 1, 3] needs 12");
  // The single input has the right size, so only the number of inputs can be refused.
  std::vector<std::span<const float>> one = {a[0]};
  r = plan.run(one);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "1 inputs given, the model takes 2");
}

// Intermediate tensors without a signature fix the batch at their declared size, so a free
// input dimension only takes other sizes where the whole graph marks it free.
TEST(Plan, InputShapesMustFitTheGraph) {
  auto model = Model::read(read_bytes(tflite_data("chain")));
  ASSERT_TRUE(model.ok()) << model.error();
  // Batch 3 fits the input, whose first dimension is free. The refusal comes from the first
  // operator, whose output is declared with batch 1.
  auto plan = Plan::build(model.value(), {{3, 4, 6, 2}});
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error(),
            "operator 0 (CONV_2D): computed shape [3, 4, 6, 3] differs from the declared [1, 4, 6, 3]");
  // Here a fixed dimension differs, 5 instead of 6, so the input itself is refused and the message
  // names no operator.
  auto fixed = Plan::build(model.value(), {{1, 4, 5, 2}});
  ASSERT_FALSE(fixed.ok());
  EXPECT_EQ(fixed.error(),
            "input shape [1, 4, 5, 2] does not fit model input x (float32, shape [-1, 4, 6, 2])");
}

// The error is compared as a whole, so rewording a message in the engine means changing it here
// too.
struct Refusal {
  const char* model;
  const char* error;
};

class RefusedModel : public ::testing::TestWithParam<Refusal> {};

// A model may be refused while it is read or while its plan is built, and the test takes the
// message from whichever step fails first. A model that passes both steps fails the test.
TEST_P(RefusedModel, LoadFailsWithItsReason) {
  const auto bytes = read_bytes(tflite_data(GetParam().model));
  auto model = Model::read(bytes);
  std::string error;
  if (!model.ok()) {
    error = model.error();
  } else {
    std::vector<std::vector<int>> shapes;
    for (int idx : model.value().inputs())
      shapes.push_back(algo::nn::resolve_free_dims(
          model.value().tensors()[static_cast<std::size_t>(idx)].signature));
    auto plan = Plan::build(model.value(), shapes);
    ASSERT_FALSE(plan.ok()) << GetParam().model << " was accepted";
    error = plan.error();
  }
  EXPECT_EQ(error, GetParam().error);
}

// The numbers in the messages follow from the models: a float32 tensor of shape [4, 6] needs 4 * 6
// * 4 = 96 bytes, and with 2 tensors the valid indices are 0 and 1, so 7 is out of range.
INSTANTIATE_TEST_SUITE_P(
    BadModels, RefusedModel,
    ::testing::Values(
        Refusal{"bad_unknown_operator", "operator 0: builtin operator 25 is not supported"},
        Refusal{"bad_tensor_index_out_of_range",
                "operator 0 (TANH): tensor index 7 out of range (2 tensors)"},
        Refusal{"bad_shapes_do_not_broadcast",
                "operator 0 (ADD): shapes [1, 3] and [1, 4] do not broadcast"},
        Refusal{"bad_buffer_too_small", "tensor 1 \"w\": buffer holds 40 bytes, shape [4, 6] needs 96"},
        Refusal{"bad_declared_shape_mismatch",
                "operator 0 (CONV_2D): computed shape [1, 3, 5, 4] differs from the declared [1, 3, 6, 4]"},
        Refusal{"bad_operator_version", "operator 0 (LOGISTIC): version 99 is not supported (1 to 3)"},
        Refusal{"bad_int32_activation", "model input 0 \"x\" must be a float32 tensor without data"},
        Refusal{"bad_output_never_written",
                "operator 0 (TANH): reads tensor 0 before it is computed"},
        Refusal{"bad_schema_version", "unsupported TFLite schema version 2 (expected 3)"},
        Refusal{"bad_huge_stride", "operator 0 (MAX_POOL_2D): width window or stride too large"}),
    [](const auto& info) { return std::string(info.param.model); });

TEST(RefusedBytes, WrongIdentifierAndTooShort) {
  auto bytes = read_bytes(tflite_data("tanh"));
  // Byte 4 is the first letter of the identifier; the rest of the model stays intact.
  bytes[4] = 'X';
  auto r = Model::read(bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "not a TFLite model: file identifier is not \"TFL3\"");
  // Three bytes end before the identifier starts, so the length has to be checked first.
  const std::uint8_t tiny[] = {1, 2, 3};
  r = Model::read(tiny);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "model too short: 3 bytes");
}

// Every proper prefix of a model is refused without reading past its end (ASan checks the
// reading; this checks the verdict).
TEST(RefusedBytes, EveryTruncationIsRefused) {
  const auto bytes = read_bytes(tflite_data("chain"));
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // The prefix is copied into a vector of its own. With a view into the full model, a read past
    // the end would land in valid memory and go unnoticed.
    std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(Model::read(prefix).ok()) << "prefix of " << n << " bytes";
  }
}

// Flipping single bytes anywhere must give either an error or a model that plans and runs.
TEST(RefusedBytes, CorruptedBytesNeverCrash) {
  const auto original = read_bytes(tflite_data("chain"));
  // The fixed seed repeats the same corruptions on each run, so a crash can be reproduced.
  std::mt19937 rng(5);
  int refused = 0;
  for (int round = 0; round < 2000; ++round) {
    auto bytes = original;
    // Up to three bytes change per round, as two picks may hit the same position or write the
    // value already there.
    for (int k = 0; k < 3; ++k) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
    auto model = Model::read(bytes);
    if (!model.ok()) {
      ++refused;
      continue;
    }
    std::vector<std::vector<int>> shapes;
    for (int idx : model.value().inputs())
      shapes.push_back(algo::nn::resolve_free_dims(
          model.value().tensors()[static_cast<std::size_t>(idx)].signature));
    auto plan = Plan::build(model.value(), shapes);
    if (!plan.ok()) {
      ++refused;
      continue;
    }
    // Corrupted sizes can still form a valid plan with a huge amount of work. Such a plan is not
    // run, and it does not count as refused.
    if (plan.value().cost() > 10'000'000) continue;
    // The output is not checked, since a corrupted model has no right answer; the run only has to
    // finish.
    run_engine(plan.value(), random_inputs(model.value(), static_cast<unsigned>(round)));
  }
  // Shows that at least some corruptions reached the engine's checks.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace orvik::testing
