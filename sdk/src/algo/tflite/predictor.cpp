// TensorFlow Lite C library backend: run-time resolution of the library and the
// load / predict sequences, releasing every handle it created on each failure path.
#include "algo/tflite/predictor.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"

namespace orvik::algo::tflite {

namespace {

constexpr const char* kTarget = "orvik_sdk::algo::tflite::predictor";

// The folder of the binary that holds this code (the extension module when loaded from Python).
std::string own_folder() {
  // Looks up the loaded object that contains this very function. An empty result makes
  // open_library skip the places beside the module.
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&own_folder), &info) == 0 || !info.dli_fname) return {};
  std::error_code ec;
  // The error_code overload reports a path failure through ec instead of throwing.
  auto path = std::filesystem::weakly_canonical(std::filesystem::path(info.dli_fname), ec);
  if (ec) return {};
  return path.parent_path().string();
}

// A given path is tried alone, with no fallback to the other places. Only an empty path starts the
// search, in which the first library that loads wins.
Result<void*> open_library(const std::string& path) {
  if (!path.empty()) {
    // RTLD_NOW resolves the library's undefined symbols here, so an unusable library fails at load
    // and not at a later call. RTLD_LOCAL keeps its symbols from serving libraries loaded
    // afterwards.
    if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    // dlerror clears its message when read, so it is called once and the result kept; a null falls
    // back to the path.
    const char* e = dlerror();
    return err(fmt::format("TensorFlow Lite C library not loaded: {}", e ? e : path));
  }
  // Beside the module (the build tree), then in the sibling <folder>.libs of the module's folder
  // (the installed wheel: site-packages/orvik_sdk.libs beside site-packages/orvik_sdk).
  std::string beside_error;
  const std::filesystem::path folder = own_folder();
  if (!folder.empty()) {
    const std::filesystem::path candidates[] = {
        folder / TFLITE_LIBRARY_NAME,
        folder.parent_path() / (folder.filename().string() + ".libs") / TFLITE_LIBRARY_NAME,
    };
    for (const auto& candidate : candidates) {
      std::error_code ec;
      // An absent candidate is passed over silently; one that exists but does not load leaves its
      // reason in beside_error for the final message.
      if (!std::filesystem::exists(candidate, ec)) continue;
      if (void* h = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
      const char* e = dlerror();
      beside_error += fmt::format("{}; ", e ? e : candidate.string());
    }
  }
  // A name without a slash makes dlopen use the dynamic linker's own search path.
  if (void* h = dlopen(TFLITE_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL)) return h;
  const char* e = dlerror();
  return err(fmt::format("TensorFlow Lite C library not loaded: {}{}", beside_error,
                         e ? e : TFLITE_LIBRARY_NAME));
}

}  // namespace

Result<std::shared_ptr<const CApi>> load_c_api(const std::string& path) {
  auto handle = open_library(path);
  if (!handle) return err(std::move(handle).error());
  void* h = handle.value();
  auto api = std::make_shared<CApi>();
  const char* missing = nullptr;
  // Casts each symbol to the type of the field it fills. Binding goes on after a miss, but only
  // the first missing name is kept for the error, and a table with a gap is never returned.
  auto bind = [&](auto& fn, const char* name) {
    void* sym = dlsym(h, name);
    if (!sym && !missing) missing = name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  bind(api->ModelCreate, "TfLiteModelCreate");
  bind(api->ModelDelete, "TfLiteModelDelete");
  bind(api->InterpreterOptionsCreate, "TfLiteInterpreterOptionsCreate");
  bind(api->InterpreterOptionsDelete, "TfLiteInterpreterOptionsDelete");
  bind(api->InterpreterOptionsSetNumThreads, "TfLiteInterpreterOptionsSetNumThreads");
  bind(api->InterpreterCreate, "TfLiteInterpreterCreate");
  bind(api->InterpreterDelete, "TfLiteInterpreterDelete");
  bind(api->InterpreterAllocateTensors, "TfLiteInterpreterAllocateTensors");
  bind(api->InterpreterGetInputTensor, "TfLiteInterpreterGetInputTensor");
  bind(api->InterpreterGetOutputTensor, "TfLiteInterpreterGetOutputTensor");
  bind(api->InterpreterInvoke, "TfLiteInterpreterInvoke");
  bind(api->TensorByteSize, "TfLiteTensorByteSize");
  bind(api->TensorCopyFromBuffer, "TfLiteTensorCopyFromBuffer");
  bind(api->TensorData, "TfLiteTensorData");
  // The library stays loaded: code it started (thread pools, static state) may outlive us.
  if (missing) return err(fmt::format("TensorFlow Lite C library lacks {}", missing));
  return std::shared_ptr<const CApi>(std::move(api));
}

// Builds the handles in the order they depend on each other: model, options, interpreter, then its
// tensors. The backend owns each handle as soon as it is stored, so a return at any step needs no
// clean-up of its own.
Result<std::unique_ptr<TfliteBackend>> TfliteBackend::load(std::shared_ptr<const CApi> api,
                                                           std::span<const std::uint8_t> model) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<TfliteBackend> b(new TfliteBackend());
  b->api_ = std::move(api);
  const CApi& c = *b->api_;
  // From here every early return releases what exists through the destructor, in the
  // order interpreter, options, model.
  b->model_ = c.ModelCreate(model.data(), model.size());
  if (!b->model_) return err("TfLiteModelCreate failed");
  b->options_ = c.InterpreterOptionsCreate();
  c.InterpreterOptionsSetNumThreads(b->options_, 1);
  b->interpreter_ = c.InterpreterCreate(b->model_, b->options_);
  if (!b->interpreter_) return err("TfLiteInterpreterCreate failed");
  // Tensor buffers exist only after this call, so it must come before the output size is read and
  // before predict copies input.
  const TfLiteStatus status = c.InterpreterAllocateTensors(b->interpreter_);
  if (status != kTfLiteOk)
    return err(fmt::format("TfLiteInterpreterAllocateTensors failed: {}", static_cast<int>(status)));
  const TfLiteTensor* out = c.InterpreterGetOutputTensor(b->interpreter_, 0);
  // The size is in bytes and a float takes 4, so an 8-byte output gives 2. Without an output
  // tensor the length is 0.
  b->output_len_ = out ? static_cast<unsigned>(c.TensorByteSize(out) / 4) : 0;
  log::info(kTarget, "  tflitec: model loaded, output_len={}", b->output_len_);
  return b;
}

// Handles may be null here because load can stop after any step. The table in api_ is a member, so
// it outlives these calls.
TfliteBackend::~TfliteBackend() {
  if (!api_) return;
  if (interpreter_) api_->InterpreterDelete(interpreter_);
  if (options_) api_->InterpreterOptionsDelete(options_);
  if (model_) api_->ModelDelete(model_);
}

// Copies the input into tensor 0, runs the model and copies output tensor 0 out. The interpreter
// has one set of tensors, so calls on one backend must not overlap.
Result<std::vector<float>> TfliteBackend::predict(std::span<const float> input) {
  const CApi& c = *api_;
  TfLiteTensor* in = c.InterpreterGetInputTensor(interpreter_, 0);
  // The library compares this byte count with the tensor's size and refuses a mismatch, so input
  // of the wrong length ends as an error before the model runs.
  TfLiteStatus status = c.TensorCopyFromBuffer(in, input.data(), input.size() * sizeof(float));
  if (status != kTfLiteOk)
    return err(fmt::format("TfLiteTensorCopyFromBuffer failed: {}", static_cast<int>(status)));
  status = c.InterpreterInvoke(interpreter_);
  if (status != kTfLiteOk)
    return err(fmt::format("TfLiteInterpreterInvoke failed: {}", static_cast<int>(status)));
  const TfLiteTensor* out = c.InterpreterGetOutputTensor(interpreter_, 0);
  const auto* data = static_cast<const float*>(c.TensorData(out));
  if (!data) return err("TfLiteTensorData returned null");
  // Returns a copy because the buffer belongs to the interpreter and the next run overwrites it.
  // The element count is the one measured in load.
  return std::vector<float>(data, data + output_len_);
}

}  // namespace orvik::algo::tflite
