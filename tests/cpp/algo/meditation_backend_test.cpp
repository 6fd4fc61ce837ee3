// Backend choice for the meditation model: the C library first, the built-in engine when
// the library is missing, broken or refuses the model; and both backends' predict errors.
#include <dlfcn.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "algo/backend.hpp"
#include "support/log_capture.hpp"
#include "tflite_fixtures.hpp"

namespace orvik::testing {
namespace {

using algo::PredictorSource;

// Log target of the recording wrappers. Since they write to the same log as the loader, one
// captured list shows library calls and messages in their true order, and filtering by this target
// leaves just the calls.
constexpr const char* kCalls = "test::tflite_calls";

// What the built-in engine logs after loading the embedded model. The open batch dimension, -1, is
// resolved to 1, so one input holds 1 * 1 * 1280 * 3 = 3840 values, the length used throughout
// these tests.
const std::vector<std::string> kFallbackLines = {
    "  model input[0]: eeg (float32, shape [-1, 1, 1280, 3])",
    "  model output[0]: calmness_awareness (float32, shape [-1, 2])",
    "  resolved input shape: [1, 1, 1280, 3]",
    "  meditation: using fallback inference engine backend",
};

// Expected output for the embedded model, computed apart from the backend under test.
std::vector<float> tflite_reference(const std::vector<float>& input) {
  const auto span = algo::meditation_model_bytes();
  return run_c_library(std::vector<std::uint8_t>(span.begin(), span.end()), {input});
}

// The empty model bytes select the embedded model. The whole message list is compared, so an extra
// line, such as a fallback warning, fails the test as surely as a missing one.
TEST(BackendChoice, WorkingLibraryIsUsedWithItsLogLinesInOrder) {
  capture_logs();
  auto p = algo::load_meditation_predictor(PredictorSource{{}, ORVIK_TFLITE_LIB});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(captured_messages(), (std::vector<std::string>{
                                     "Initializing meditation model",
                                     "  tflitec: model loaded, output_len=2",
                                     "  meditation: using tflitec backend (Google TFLite C API)"}));
  const auto logs = captured_logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].target, "orvik_sdk::algo::meditation");
  EXPECT_EQ(logs[1].target, "orvik_sdk::algo::tflite::predictor");
  EXPECT_EQ(logs[2].target, "orvik_sdk::algo::backend");
  // The log lines could be right with the wrong object behind them, so the concrete type is
  // checked too.
  EXPECT_NE(dynamic_cast<algo::tflite::TfliteBackend*>(p.value().get()), nullptr);

  const auto input = random_values(3840, 4, 20.0f);
  auto out = p.value()->predict(input);
  ASSERT_TRUE(out.ok()) << out.error();
  // Exact equality is required here, whereas the built-in engine is compared through expect_close.
  EXPECT_EQ(out.value(), tflite_reference(input));
}

// Without a path the library is looked for beside the binary that holds the SDK (the
// extension module; here the test program) before the dynamic loader's own search. Run in a
// fresh process: once loaded by path, the loader would also resolve the bare soname.
void default_search_in_fresh_process() {
  const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                      algo::tflite::TFLITE_LIBRARY_NAME;
  // A copy left by an interrupted run would spoil the first check and make copy_file below throw.
  // Removing a file that does not exist is not an error.
  std::filesystem::remove(beside);
  auto without = algo::load_meditation_predictor();
  // Proves that the loader's own search does not find the library on this machine; if it did, the
  // second half would pass even if the directory of the binary were never searched.
  if (!without.ok() || dynamic_cast<algo::tflite::TfliteBackend*>(without.value().get())) {
    std::fprintf(stderr, "the C library was found without the copy beside the binary\n");
    std::exit(1);
  }
  std::filesystem::copy_file(ORVIK_TFLITE_LIB, beside);
  auto with = algo::load_meditation_predictor();
  // Removed before the result is judged, so neither outcome leaves the copy behind. On Linux a
  // library that is already loaded stays mapped after its file is unlinked.
  std::filesystem::remove(beside);
  if (!with.ok() || !dynamic_cast<algo::tflite::TfliteBackend*>(with.value().get())) {
    std::fprintf(stderr, "the C library beside the binary was not used\n");
    std::exit(1);
  }
  // The parent test expects exit code 0; both failures above leave with 1.
  std::exit(0);
}

TEST(BackendChoiceDeathTest, DefaultSearchFindsTheLibraryBesideTheBinary) {
  // The threadsafe style starts the test program again for the child instead of only forking, so a
  // library loaded by an earlier test is not already present there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(default_search_in_fresh_process(), ::testing::ExitedWithCode(0), "");
}

// The path is a function, so the file is created or looked up while the test runs, not when the
// parameter list is built.
struct LibraryFault {
  const char* name;
  std::string (*path)();   // the library path to try
  const char* reason;      // part of the tflitec error
};

// Also used by WrongInputLength to force the built-in engine.
std::string missing_library() { return "/nonexistent/libtensorflowlite_c.so"; }

// The file exists under the expected name but is plain text, so opening it as a library fails for
// another reason than a missing path. The temporary stream is destroyed at the end of its
// statement, which flushes and closes the file before the path is used.
std::string broken_library() {
  const auto dir = std::filesystem::temp_directory_path() / "orvik_broken_tflite";
  std::filesystem::create_directories(dir);
  const auto path = dir / "libtensorflowlite_c.so";
  std::ofstream(path) << "this is not a shared library\n";
  return path.string();
}

// A real shared library that lacks the C API: zlib, which the test links anyway.
std::string library_without_symbols() {
  // dladdr reports which loaded object contains the address of zlibVersion, which gives the path
  // of zlib without assuming where it is installed.
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<const void*>(&zlibVersion), &info), 0);
  // Building a std::string from a null pointer is undefined, hence the check.
  return info.dli_fname ? info.dli_fname : "";
}

class LibraryFaults : public ::testing::TestWithParam<LibraryFault> {};

// Whatever is wrong with the library, loading must still succeed: one warning gives the reason,
// then the built-in engine logs its four lines, six messages in all. Its predictions must then
// agree with the C library's.
TEST_P(LibraryFaults, FallbackTakesOverAndAgreesWithTheLibrary) {
  capture_logs();
  const std::string path = GetParam().path();
  auto p = algo::load_meditation_predictor(PredictorSource{{}, path});
  ASSERT_TRUE(p.ok()) << p.error();
  auto msgs = captured_messages();
  ASSERT_EQ(msgs.size(), 2 + kFallbackLines.size()) << ::testing::PrintToString(msgs);
  EXPECT_EQ(msgs[0], "Initializing meditation model");
  // The warning is checked as a prefix, a reason and a suffix, because the text between them can
  // include details from the dynamic loader that differ between systems.
  EXPECT_EQ(msgs[1].rfind("  meditation: tflitec failed (", 0), 0u) << msgs[1];
  EXPECT_NE(msgs[1].find(GetParam().reason), std::string::npos) << msgs[1];
  EXPECT_TRUE(msgs[1].ends_with("), trying fallback...")) << msgs[1];
  EXPECT_EQ(std::vector<std::string>(msgs.begin() + 2, msgs.end()), kFallbackLines);
  EXPECT_EQ(captured_logs()[1].level, log::Level::Warn);
  EXPECT_EQ(captured_logs()[1].target, "orvik_sdk::algo::backend");
  EXPECT_EQ(captured_logs()[2].target, "orvik_sdk::algo::predictor");

  auto* fallback = dynamic_cast<algo::FallbackBackend*>(p.value().get());
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->input_shape(), (std::vector<int>{1, 1, 1280, 3}));
  // The second input goes through the same predictor, so values left over from the first run would
  // show up as a wrong result.
  for (unsigned seed : {1u, 2u}) {
    const auto input = random_values(3840, seed, 15.0f);
    auto out = p.value()->predict(input);
    ASSERT_TRUE(out.ok()) << out.error();
    expect_close(out.value(), tflite_reference(input));
  }
}

// The reason for the broken file stops after the colon because what follows depends on the
// temporary directory and the loader.
INSTANTIATE_TEST_SUITE_P(
    Library, LibraryFaults,
    ::testing::Values(
        LibraryFault{"missing", missing_library,
                     "TensorFlow Lite C library not loaded: /nonexistent/libtensorflowlite_c.so"},
        LibraryFault{"broken", broken_library, "TensorFlow Lite C library not loaded: "},
        LibraryFault{"without_symbols", library_without_symbols,
                     "TensorFlow Lite C library lacks TfLiteModelCreate"}),
    [](const auto& info) { return std::string(info.param.name); });

// Call-recording wrappers over the real library, with switches that make one call fail.
struct Switches {
  bool interpreter_create_null = false;
  TfLiteStatus invoke_status = kTfLiteOk;
  bool tensor_data_null = false;
};
// The wrappers are lambdas without captures, so they read their switches from this global. It has
// to be reset between tests, which RecordedCalls does.
Switches g_switch;

// Dereferences without a check; the RecordedCalls fixture first asserts that the library was
// loaded.
const algo::tflite::CApi& real() { return *real_c_api(); }

void note(const char* call) { log::info(kCalls, "{}", call); }

// Starts from a copy of the real table, so entries not replaced here go straight to the library.
// The delete wrappers record the call and then forward it, so the real handles are still released.
std::shared_ptr<const algo::tflite::CApi> recording_api() {
  auto api = std::make_shared<algo::tflite::CApi>(real());
  api->ModelDelete = [](TfLiteModel* m) { note("TfLiteModelDelete"); real().ModelDelete(m); };
  api->InterpreterOptionsDelete = [](TfLiteInterpreterOptions* o) {
    note("TfLiteInterpreterOptionsDelete");
    real().InterpreterOptionsDelete(o);
  };
  // The count is part of the message because the tests expect exactly one thread.
  api->InterpreterOptionsSetNumThreads = [](TfLiteInterpreterOptions* o, int32_t n) {
    log::info(kCalls, "TfLiteInterpreterOptionsSetNumThreads {}", n);
    real().InterpreterOptionsSetNumThreads(o, n);
  };
  // The call is recorded even when it is made to fail; in that case the library is not called, so
  // there is no interpreter to release.
  api->InterpreterCreate = [](const TfLiteModel* m, const TfLiteInterpreterOptions* o) -> TfLiteInterpreter* {
    note("TfLiteInterpreterCreate");
    return g_switch.interpreter_create_null ? nullptr : real().InterpreterCreate(m, o);
  };
  api->InterpreterDelete = [](TfLiteInterpreter* i) {
    note("TfLiteInterpreterDelete");
    real().InterpreterDelete(i);
  };
  // A status other than kTfLiteOk is returned without running the model. This wrapper and the next
  // record nothing, so they do not appear in the expected call lists.
  api->InterpreterInvoke = [](TfLiteInterpreter* i) {
    return g_switch.invoke_status != kTfLiteOk ? g_switch.invoke_status : real().InterpreterInvoke(i);
  };
  api->TensorData = [](const TfLiteTensor* t) -> void* {
    return g_switch.tensor_data_null ? nullptr : real().TensorData(t);
  };
  return api;
}

// Gives each test a loaded library, neutral switches and log capture.
class RecordedCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(real_c_api(), nullptr);
    g_switch = {};
    capture_logs();
  }
  // Also runs after a failed assertion, so a switch left on cannot make the next test fail.
  void TearDown() override { g_switch = {}; }
};

// With no interpreter there must be no TfLiteInterpreterDelete, yet the options and then the model
// are released, both before the warning that starts the fallback.
TEST_F(RecordedCalls, NullInterpreterReleasesOptionsAndModelBeforeTheFallback) {
  g_switch.interpreter_create_null = true;
  auto p = algo::load_meditation_predictor(PredictorSource{{}, {}, recording_api()});
  ASSERT_TRUE(p.ok()) << p.error();
  std::vector<std::string> want = {
      "Initializing meditation model",
      "TfLiteInterpreterOptionsSetNumThreads 1",
      "TfLiteInterpreterCreate",
      "TfLiteInterpreterOptionsDelete",
      "TfLiteModelDelete",
      "  meditation: tflitec failed (TfLiteInterpreterCreate failed), trying fallback...",
  };
  want.insert(want.end(), kFallbackLines.begin(), kFallbackLines.end());
  EXPECT_EQ(captured_messages(), want);
}

TEST_F(RecordedCalls, FailedAllocationReleasesAllThreeHandlesInOrder) {
  // The library 2.9 refuses a fused activation on a float concatenation when allocating;
  // the built-in engine runs it.
  const auto bytes = read_bytes(tflite_data("fallback_concat_fused_relu"));
  // The handles are released in the reverse order of their creation, and the 1 in the message is
  // the numeric value of kTfLiteError. The lines after it come from the built-in engine loading
  // the same bytes; joining two inputs of shape [1, 2, 3] on the last axis gives [1, 2, 6].
  auto p = algo::load_meditation_predictor(PredictorSource{bytes, {}, recording_api()});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(captured_messages(), (std::vector<std::string>{
                                     "Initializing meditation model",
                                     "TfLiteInterpreterOptionsSetNumThreads 1",
                                     "TfLiteInterpreterCreate",
                                     "TfLiteInterpreterDelete",
                                     "TfLiteInterpreterOptionsDelete",
                                     "TfLiteModelDelete",
                                     "  meditation: tflitec failed (TfLiteInterpreterAllocateTensors failed: 1), trying fallback...",
                                     "  model input[0]: x0 (float32, shape [1, 2, 3])",
                                     "  model input[1]: x1 (float32, shape [1, 2, 3])",
                                     "  model output[0]: y (float32, shape [1, 2, 6])",
                                     "  resolved input shape: [1, 2, 3]",
                                     "  meditation: using fallback inference engine backend"}));
}

TEST_F(RecordedCalls, ReleasingTheBackendDeletesInterpreterOptionsModel) {
  auto p = algo::load_meditation_predictor(PredictorSource{{}, {}, recording_api()});
  ASSERT_TRUE(p.ok()) << p.error();
  // Drops what loading logged, so the list below holds only calls made while the predictor is
  // destroyed.
  clear_logs();
  p.value().reset();
  EXPECT_EQ(captured_messages(kCalls),
            (std::vector<std::string>{"TfLiteInterpreterDelete", "TfLiteInterpreterOptionsDelete",
                                      "TfLiteModelDelete"}));
}

// Bytes other than the embedded model are the caller's: the backend must not read them
// after loading.
TEST_F(RecordedCalls, CallerBytesMayGoAwayAfterLoading) {
  const auto span = algo::meditation_model_bytes();
  // Kept on the heap behind a pointer so the test can really free the bytes while the predictor
  // lives on.
  auto bytes = std::make_unique<std::vector<std::uint8_t>>(span.begin(), span.end());
  auto p = algo::load_meditation_predictor(PredictorSource{*bytes, ORVIK_TFLITE_LIB});
  ASSERT_TRUE(p.ok()) << p.error();
  // Freed memory often keeps its old contents, so the bytes are overwritten first; a backend still
  // reading them would then give a wrong result or an error instead of passing by luck.
  std::fill(bytes->begin(), bytes->end(), 0xAB);
  bytes.reset();
  const auto input = random_values(3840, 8, 10.0f);
  auto out = p.value()->predict(input);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value(), tflite_reference(input));
}

struct RunFault {
  const char* name;
  Switches sw;
  const char* error;
};

// RecordedCalls already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would add a second Test base.
class PredictRunFaults : public RecordedCalls, public ::testing::WithParamInterface<RunFault> {};

TEST_P(PredictRunFaults, ErrorIsReturnedAndThePredictorStaysUsable) {
  auto p = algo::load_meditation_predictor(PredictorSource{{}, {}, recording_api()});
  ASSERT_TRUE(p.ok()) << p.error();
  const std::vector<float> input(3840, 1.0f);
  // Set only after loading, so the fault hits predict and the C backend is the one that was
  // chosen.
  g_switch = GetParam().sw;
  auto out = p.value()->predict(input);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), GetParam().error);
  // With the fault gone the same predictor must work again: one failed run may not spoil it, and
  // no reload is needed.
  g_switch = {};
  EXPECT_TRUE(p.value()->predict(input).ok());
}

// The braces follow the field order of Switches: null interpreter, invoke status, null tensor
// data. The number in the message is the status, 1 for kTfLiteError and 2 for
// kTfLiteDelegateError.
INSTANTIATE_TEST_SUITE_P(
    Run, PredictRunFaults,
    ::testing::Values(RunFault{"invoke", {false, kTfLiteError, false}, "TfLiteInterpreterInvoke failed: 1"},
                      RunFault{"invoke_delegate", {false, kTfLiteDelegateError, false},
                               "TfLiteInterpreterInvoke failed: 2"},
                      RunFault{"tensor_data", {false, kTfLiteOk, true}, "TfLiteTensorData returned null"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the built-in engine's message is stored, since it names the length; the C library's error
// is the same for each length.
struct WrongLength {
  std::size_t length;
  const char* fallback_error;
};

class WrongInputLength : public ::testing::TestWithParam<WrongLength> {};

TEST_P(WrongInputLength, BothBackendsRefuseIt) {
  const std::vector<float> input(GetParam().length, 0.5f);
  auto c = algo::load_meditation_predictor(PredictorSource{{}, ORVIK_TFLITE_LIB});
  ASSERT_TRUE(c.ok()) << c.error();
  auto out = c.value()->predict(input);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "TfLiteTensorCopyFromBuffer failed: 1");

  // The missing path forces the built-in engine, so the same input meets the second backend.
  auto f = algo::load_meditation_predictor(PredictorSource{{}, missing_library()});
  ASSERT_TRUE(f.ok()) << f.error();
  out = f.value()->predict(input);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), GetParam().fallback_error);
  // A refused input must leave the predictor usable for one of the right length.
  EXPECT_TRUE(f.value()->predict(std::vector<float>(3840, 0.5f)).ok());
}

// 3839 and 3841 lie one value either side of the required 3840, so neither short nor surplus input
// is quietly accepted.
INSTANTIATE_TEST_SUITE_P(
    Lengths, WrongInputLength,
    ::testing::Values(WrongLength{0, "input holds 0 values, shape [1, 1, 1280, 3] needs 3840"},
                      WrongLength{3839, "input holds 3839 values, shape [1, 1, 1280, 3] needs 3840"},
                      WrongLength{3841, "input holds 3841 values, shape [1, 1, 1280, 3] needs 3840"},
                      WrongLength{8960, "input holds 8960 values, shape [1, 1, 1280, 3] needs 3840"}));

// Bytes that are no model make both backends fail. The returned error is a general one, so the two
// separate reasons can be read only in the log, where each backend leaves its own line.
TEST(BackendChoice, NoBackendWhenNeitherCanLoadTheModel) {
  capture_logs();
  const std::vector<std::uint8_t> garbage(64, 0x11);
  auto p = algo::load_meditation_predictor(PredictorSource{garbage, ORVIK_TFLITE_LIB});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(),
            "No backend available for meditation model. Enable 'algo' or 'algo-tflitec' feature.");
  EXPECT_EQ(captured_messages(),
            (std::vector<std::string>{
                "Initializing meditation model",
                "  meditation: tflitec failed (TfLiteModelCreate failed), trying fallback...",
                "  meditation: fallback inference engine failed (not a TFLite model: file identifier "
                "is not \"TFL3\")"}));
  EXPECT_EQ(captured_logs().back().level, log::Level::Warn);
  EXPECT_EQ(captured_logs().back().target, "orvik_sdk::algo::backend");
}

}  // namespace
}  // namespace orvik::testing
