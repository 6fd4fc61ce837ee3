// The TensorFlow Lite C library backend: the library is resolved at run time, so a
// missing or broken library is a load failure that the backend choice falls through.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tensorflow/lite/c/c_api.h"

#include "algo/predictor.hpp"
#include "common/result.hpp"

namespace orvik::algo::tflite {

// The C library calls the backend makes. Filled from the library by load_c_api; tests may
// fill one with their own functions.
struct CApi {
  decltype(&::TfLiteModelCreate) ModelCreate = nullptr;
  decltype(&::TfLiteModelDelete) ModelDelete = nullptr;
  decltype(&::TfLiteInterpreterOptionsCreate) InterpreterOptionsCreate = nullptr;
  decltype(&::TfLiteInterpreterOptionsDelete) InterpreterOptionsDelete = nullptr;
  decltype(&::TfLiteInterpreterOptionsSetNumThreads) InterpreterOptionsSetNumThreads = nullptr;
  decltype(&::TfLiteInterpreterCreate) InterpreterCreate = nullptr;
  decltype(&::TfLiteInterpreterDelete) InterpreterDelete = nullptr;
  decltype(&::TfLiteInterpreterAllocateTensors) InterpreterAllocateTensors = nullptr;
  decltype(&::TfLiteInterpreterGetInputTensor) InterpreterGetInputTensor = nullptr;
  decltype(&::TfLiteInterpreterGetOutputTensor) InterpreterGetOutputTensor = nullptr;
  decltype(&::TfLiteInterpreterInvoke) InterpreterInvoke = nullptr;
  decltype(&::TfLiteTensorByteSize) TensorByteSize = nullptr;
  decltype(&::TfLiteTensorCopyFromBuffer) TensorCopyFromBuffer = nullptr;
  decltype(&::TfLiteTensorData) TensorData = nullptr;
};

inline constexpr const char* TFLITE_LIBRARY_NAME = "libtensorflowlite_c.so";

// Opens the library at `path`; an empty path searches the folder of the loaded module
// first, then the plain soname. A library once opened stays loaded for the process.
Result<std::shared_ptr<const CApi>> load_c_api(const std::string& path = {});

class TfliteBackend final : public MeditationPredictor {
 public:
  // `model` must stay valid for the life of the backend (the library reads it in place).
  static Result<std::unique_ptr<TfliteBackend>> load(std::shared_ptr<const CApi> api,
                                                     std::span<const std::uint8_t> model);
  ~TfliteBackend() override;
  TfliteBackend(const TfliteBackend&) = delete;
  TfliteBackend& operator=(const TfliteBackend&) = delete;

  Result<std::vector<float>> predict(std::span<const float> input) override;

  unsigned output_len() const { return output_len_; }

 private:
  TfliteBackend() = default;

  std::shared_ptr<const CApi> api_;
  TfLiteModel* model_ = nullptr;
  TfLiteInterpreterOptions* options_ = nullptr;
  TfLiteInterpreter* interpreter_ = nullptr;
  unsigned output_len_ = 0;
};

}  // namespace orvik::algo::tflite
