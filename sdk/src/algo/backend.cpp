// Backend choice for the meditation model: the TensorFlow Lite C library first, the
// built-in engine when the library cannot be loaded or refuses the model.
#include "algo/backend.hpp"

#include <vector>

#include "algo/tflite/predictor.hpp"
#include "log/log.hpp"

namespace orvik::algo {

namespace {

constexpr const char* kMeditationTarget = "orvik_sdk::algo::meditation";
constexpr const char* kBackendTarget = "orvik_sdk::algo::backend";

// A TFLite backend over bytes that are not static data: it keeps its own copy alive.
class OwningTfliteBackend final : public MeditationPredictor {
 public:
  // Takes over both pointers; the backend must already have been loaded from exactly these bytes.
  OwningTfliteBackend(std::unique_ptr<std::vector<std::uint8_t>> bytes,
                      std::unique_ptr<tflite::TfliteBackend> backend)
      : bytes_(std::move(bytes)), backend_(std::move(backend)) {}
  Result<std::vector<float>> predict(std::span<const float> input) override {
    return backend_->predict(input);
  }

 private:
  // Declared first so that it is destroyed after the handles that read it.
  std::unique_ptr<std::vector<std::uint8_t>> bytes_;
  std::unique_ptr<tflite::TfliteBackend> backend_;
};

// Gets the C calls, either from the source or by loading the library, and builds a backend on
// them. A failure comes back as an error, which lets the caller go on to its fallback.
Result<std::unique_ptr<MeditationPredictor>> load_tflitec(const PredictorSource& source,
                                                          std::span<const std::uint8_t> model,
                                                          bool embedded) {
  std::shared_ptr<const tflite::CApi> api = source.tflite_api;
  if (!api) {
    auto loaded = tflite::load_c_api(source.tflite_library);
    if (!loaded) return err(std::move(loaded).error());
    api = std::move(loaded).value();
  }
  // The embedded model is static data, so the backend can read it in place for as long as it
  // lives.
  if (embedded) {
    auto b = tflite::TfliteBackend::load(std::move(api), model);
    if (!b) return err(std::move(b).error());
    return std::unique_ptr<MeditationPredictor>(std::move(b).value());
  }
  // The backend is loaded from this copy and not from the caller's buffer. Moving the pointer into
  // the wrapper later leaves the bytes at the same address.
  auto copy = std::make_unique<std::vector<std::uint8_t>>(model.begin(), model.end());
  auto b = tflite::TfliteBackend::load(std::move(api), *copy);
  if (!b) return err(std::move(b).error());
  return std::unique_ptr<MeditationPredictor>(
      std::make_unique<OwningTfliteBackend>(std::move(copy), std::move(b).value()));
}

}  // namespace

Result<std::unique_ptr<MeditationPredictor>> load_meditation_predictor() {
  return load_meditation_predictor(PredictorSource{});
}

Result<std::unique_ptr<MeditationPredictor>> load_meditation_predictor(const PredictorSource& source) {
  log::info(kMeditationTarget, "Initializing meditation model");
  // Empty model bytes select the embedded model; the flag goes along because the span alone no
  // longer tells whether a copy is needed.
  const bool embedded = source.model.empty();
  const std::span<const std::uint8_t> model = embedded ? meditation_model_bytes() : source.model;

  auto tflitec = load_tflitec(source, model, embedded);
  if (tflitec) {
    log::info(kBackendTarget, "  {}: using tflitec backend (Google TFLite C API)", MEDITATION_MODEL_NAME);
    return std::move(tflitec).value();
  }
  log::warn(kBackendTarget, "  {}: tflitec failed ({}), trying fallback...", MEDITATION_MODEL_NAME,
            tflitec.error());

  // Works on the same bytes as the first attempt, so both backends answer for one model.
  auto fallback = FallbackBackend::load(model);
  if (fallback) {
    log::info(kBackendTarget, "  {}: using fallback inference engine backend", MEDITATION_MODEL_NAME);
    return std::unique_ptr<MeditationPredictor>(std::move(fallback).value());
  }
  log::warn(kBackendTarget, "  {}: fallback inference engine failed ({})", MEDITATION_MODEL_NAME,
            fallback.error());
  // The text is the same whatever went wrong; the causes of both failures appear only in the two
  // warnings above.
  return err(fmt::format("No backend available for {} model. Enable 'algo' or 'algo-tflitec' feature.",
                         MEDITATION_MODEL_NAME));
}

}  // namespace orvik::algo
