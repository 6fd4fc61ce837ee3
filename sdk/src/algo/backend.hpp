// Backend choice for the meditation model: the TensorFlow Lite C library first,
// the built-in inference engine when the library cannot load or run the model.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "algo/predictor.hpp"
#include "common/result.hpp"

namespace orvik::algo {

namespace tflite {
struct CApi;
}

// The model name that the backend-choice log lines and the final error carry.
inline constexpr const char* MEDITATION_MODEL_NAME = "meditation";

// The embedded meditation model: static read-only data of the module, used in place.
std::span<const std::uint8_t> meditation_model_bytes();

// Where the loader looks for the model and the C library.
struct PredictorSource {
  // Model bytes. Empty means the embedded model. Bytes other than the embedded model
  // are copied, so the caller's buffer may go away after loading.
  std::span<const std::uint8_t> model{};
  // Path of the TensorFlow Lite C library. Empty means the default search: next to
  // the loaded module first, then the plain soname through the dynamic loader.
  std::string tflite_library{};
  // The C library's calls, already resolved; when set, `tflite_library` is not used.
  std::shared_ptr<const tflite::CApi> tflite_api{};
};

// Logs "Initializing meditation model", tries the C library, falls back to the
// built-in engine; fails only when both backends fail, with
// "No backend available for meditation model. Enable 'algo' or 'algo-tflitec' feature."
Result<std::unique_ptr<MeditationPredictor>> load_meditation_predictor();
Result<std::unique_ptr<MeditationPredictor>> load_meditation_predictor(const PredictorSource& source);

}  // namespace orvik::algo
