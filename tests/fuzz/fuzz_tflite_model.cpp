// Fuzzes the built-in engine's model reader and planner, and runs the plan of small models:
// any byte string must give an error or a plan that runs within its own buffers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algo/nn/model.hpp"
#include "algo/nn/plan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvik::algo::nn;
  auto model = Model::read(std::span<const std::uint8_t>(data, size));
  if (!model.ok()) return 0;
  const Model& m = model.value();
  (void)m.describe(m.inputs()[0]);
  std::vector<std::vector<int>> shapes;
  for (int idx : m.inputs()) shapes.push_back(resolve_free_dims(m.tensors()[static_cast<std::size_t>(idx)].signature));
  auto plan = Plan::build(m, shapes);
  if (!plan.ok()) return 0;
  // Keep each input quick to run: the seeds are tiny models.
  if (plan.value().cost() > 2'000'000) return 0;
  std::vector<std::vector<float>> inputs;
  for (const auto& shape : shapes) {
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.5f;
    inputs.push_back(std::move(v));
  }
  std::vector<std::span<const float>> views(inputs.begin(), inputs.end());
  auto r = plan.value().run(views);
  if (!r.ok()) __builtin_trap();   // inputs of exactly the planned sizes must run
  for (std::size_t k = 0; k < plan.value().output_count(); ++k) {
    volatile float sink = 0;
    for (float v : plan.value().output(k)) sink = sink + v;
  }
  return 0;
}
