// Shared fixtures of the meditation model tests: model files, random inputs, and a run of
// the real TensorFlow Lite C library over any model, for comparison with the built-in engine.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/nn/model.hpp"
#include "algo/nn/plan.hpp"
#include "algo/tflite/predictor.hpp"

namespace orvik::testing {

// Feeds one model and one set of inputs to two engines, the real TensorFlow Lite C library and the
// built-in plan, so that their first outputs can be compared. Both runners take a flat float array
// per model input, in input order, and return output 0 as a flat vector that goes straight into
// expect_close. random_inputs and plan_of resolve free dimensions through the same function, which
// keeps array lengths in step with the plan's shapes.
inline std::string tflite_data(const std::string& name) {
  return std::string(ORVIK_SOURCE_DIR) + "/tests/data/tflite/" + name + ".tflite";
}

// A path that can't be opened fails the calling test yet still returns, with an empty vector.
inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// `scale` is the standard deviation and not a bound, so values beyond it do occur.
inline std::vector<float> random_values(std::size_t n, unsigned seed, float scale = 2.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

inline std::shared_ptr<const algo::tflite::CApi> real_c_api() {
  // The static keeps the first result for the whole process, so a failed load is also kept and
  // later callers get null at once.
  static auto api = [] {
    auto r = algo::tflite::load_c_api(ORVIK_TFLITE_LIB);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : nullptr;
  }();
  return api;
}

// Runs `bytes` with the C library on `inputs` (one array per model input); output 0.
inline std::vector<float> run_c_library(const std::vector<std::uint8_t>& bytes,
                                        const std::vector<std::vector<float>>& inputs) {
  auto api = real_c_api();
  std::vector<float> out;
  if (!api) return out;
  // The library doesn't copy the buffer, so `bytes` has to stay alive until ModelDelete.
  TfLiteModel* model = api->ModelCreate(bytes.data(), bytes.size());
  EXPECT_NE(model, nullptr);
  if (!model) return out;
  TfLiteInterpreterOptions* options = api->InterpreterOptionsCreate();
  api->InterpreterOptionsSetNumThreads(options, 1);
  TfLiteInterpreter* it = api->InterpreterCreate(model, options);
  EXPECT_NE(it, nullptr);
  if (it) {
    // Input tensors have no memory to copy into before this call.
    EXPECT_EQ(api->InterpreterAllocateTensors(it), kTfLiteOk);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      TfLiteTensor* t = api->InterpreterGetInputTensor(it, static_cast<int32_t>(k));
      EXPECT_EQ(api->TensorCopyFromBuffer(t, inputs[k].data(), inputs[k].size() * 4), kTfLiteOk);
    }
    EXPECT_EQ(api->InterpreterInvoke(it), kTfLiteOk);
    const TfLiteTensor* o = api->InterpreterGetOutputTensor(it, 0);
    const auto* d = static_cast<const float*>(api->TensorData(o));
    // Copied before InterpreterDelete, since `d` points into the interpreter's memory; 40 bytes
    // give 10 floats.
    out.assign(d, d + api->TensorByteSize(o) / 4);
    api->InterpreterDelete(it);
  }
  api->InterpreterOptionsDelete(options);
  api->ModelDelete(model);
  return out;
}

// Random inputs for every model input at its resolved shape.
inline std::vector<std::vector<float>> random_inputs(const algo::nn::Model& m, unsigned seed) {
  std::vector<std::vector<float>> ins;
  for (int idx : m.inputs()) {
    // Starting at 1 gives an empty dimension list one value; {1, 3, 4} gives 12.
    std::size_t n = 1;
    for (int d : algo::nn::resolve_free_dims(m.tensors()[static_cast<std::size_t>(idx)].signature))
      n *= static_cast<std::size_t>(d);
    // Seed 7 with two inputs draws them from seeds 7 and 8.
    ins.push_back(random_values(n, seed++));
  }
  return ins;
}

inline std::vector<float> run_engine(algo::nn::Plan& plan, const std::vector<std::vector<float>>& inputs) {
  // The spans borrow `inputs`; no values are copied here.
  std::vector<std::span<const float>> views(inputs.begin(), inputs.end());
  auto r = plan.run(views);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  auto o = plan.output(0);
  return {o.begin(), o.end()};
}

inline algo::nn::Plan plan_of(const algo::nn::Model& m) {
  std::vector<std::vector<int>> shapes;
  for (int idx : m.inputs())
    shapes.push_back(algo::nn::resolve_free_dims(m.tensors()[static_cast<std::size_t>(idx)].signature));
  auto p = algo::nn::Plan::build(m, shapes);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  return p.ok() ? std::move(p).value() : algo::nn::Plan();
}

// Agreement within 1e-5, relative for values beyond 1 in magnitude.
inline void expect_close(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Wanting 250 allows 0.0025 of error, wanting 0.01 allows 0.00001.
    const float tol = 1e-5f * std::max(1.0f, std::abs(want[i]));
    EXPECT_NEAR(got[i], want[i], tol) << "value " << i;
  }
}

}  // namespace orvik::testing
