// FallbackBackend: loading the meditation model into the built-in inference engine.
#include "algo/predictor.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace orvik::algo {

namespace {
constexpr const char* kTarget = "orvik_sdk::algo::predictor";
}

// Passes a read or planning error back unchanged, so a backend exists only once its plan has been
// built.
Result<std::unique_ptr<FallbackBackend>> FallbackBackend::load(std::span<const std::uint8_t> bytes) {
  auto model = nn::Model::read(bytes);
  if (!model) return err(std::move(model).error());
  const nn::Model& m = model.value();
  for (std::size_t i = 0; i < m.inputs().size(); ++i)
    log::info(kTarget, "  model input[{}]: {}", i, m.describe(m.inputs()[i]));
  for (std::size_t i = 0; i < m.outputs().size(); ++i)
    log::info(kTarget, "  model output[{}]: {}", i, m.describe(m.outputs()[i]));

  // Plan::build wants one shape per model input, so this list follows the order of m.inputs().
  std::vector<std::vector<int>> shapes;
  for (int idx : m.inputs())
    shapes.push_back(nn::resolve_free_dims(m.tensors()[static_cast<std::size_t>(idx)].signature));
  // Copied rather than moved, because the build below still needs the full list.
  std::vector<int> input_shape = shapes.front();
  log::info(kTarget, "  resolved input shape: {}", nn::shape_text(input_shape));

  auto plan = nn::Plan::build(m, shapes);
  if (!plan) return err(std::move(plan).error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<FallbackBackend>(
      new FallbackBackend(std::move(input_shape), std::move(plan).value()));
}

Result<std::vector<float>> FallbackBackend::predict(std::span<const float> input) {
  // The product starts at 1 and covers each dimension: 1 x 1280 x 3 needs 3840 values. Any other
  // length is refused before the plan runs.
  std::size_t want = 1;
  for (int d : input_shape_) want *= static_cast<std::size_t>(d);
  if (input.size() != want)
    return err(fmt::format("input holds {} values, shape {} needs {}", input.size(),
                           nn::shape_text(input_shape_), want));
  const std::span<const float> inputs[] = {input};
  if (auto r = plan_.run(inputs); !r) return err(r.error());
  if (plan_.output_type(0) != nn::DType::Float32)
    return err(fmt::format("model output 0 is {}, not float32", nn::dtype_name(plan_.output_type(0))));
  // The span points into the plan's buffer and holds only until the next run, so the caller gets
  // its own copy.
  auto out = plan_.output(0);
  return std::vector<float>(out.begin(), out.end());
}

}  // namespace orvik::algo
