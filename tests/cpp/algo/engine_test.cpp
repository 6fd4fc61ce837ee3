/*
 * Drives the process-wide algorithm engine through its public functions and checks callbacks,
 * captured log lines and the state read under the engine's mutex. Packets go in through feed or
 * engine_feed_eeg, and heartbeat intervals through update_stress. A FakePredictor takes the place
 * of the meditation model and shares a log of its inputs and queued answers with the test, while
 * emotion tests load the example model from the source tree. Callbacks capture locals of a test by
 * reference, so the fixture has to unregister them before another test feeds data.
 */
#include "algo/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "fake_predictor.hpp"

namespace {

namespace algo = orvik::algo;
using orvik::testing::FakePredictor;
using orvik::testing::FakePredictorLog;

constexpr const char* TARGET = "orvik_sdk::algo::engine";
const std::string EMOTION_MODEL = std::string(ORVIK_SOURCE_DIR) + "/tools/emotion_model/emotion_v2.bin";

// Every test starts from an uninitialised engine with empty slots, and leaves it so.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    algo::algo_shutdown();
    {
      auto& e = algo::ENGINE();
      std::lock_guard lock(e.mutex);
      // A model can be loaded without initialising the engine, so the emotion state is cleared
      // here in addition to the shutdown. The inner braces release the mutex before the callbacks
      // are unregistered.
      e.state.emotion.reset();
    }
    algo::register_meditation_callback(nullptr);
    algo::register_emotion_callback(nullptr);
    algo::register_emotion_quality_callback(nullptr);
    algo::register_stress_callback(nullptr);
    orvik::testing::capture_logs();
  }

  void init_fake() {
    // The initialiser holds its own shared pointer to `fake`, so the predictor writes to the same
    // log the test reads, and the log lives as long as either of them.
    algo::algo_initialize([log = fake]() -> orvik::Result<algo::MeditationState> {
      algo::MeditationState s;
      s.predictor = std::make_unique<FakePredictor>(log);
      return s;
    });
  }

  // `samples` samples of `channels` channels; sample s of channel c is c * 1000 + counter.
  void feed(const std::string& dev, std::size_t samples, std::size_t channels = 7, std::uint32_t rate = 256) {
    // Samples are interleaved: all channels of one sample lie next to each other.
    std::vector<float> v(samples * channels);
    // The counter runs on across calls and devices. Only its value modulo 1000 is added, so a fed
    // number shows both its channel (thousands) and its place in the stream.
    for (std::size_t s = 0; s < samples; ++s, ++counter_)
      for (std::size_t c = 0; c < channels; ++c) v[s * channels + c] = static_cast<float>(c * 1000 + counter_ % 1000);
    algo::engine_feed_eeg(dev, algo::EegInput{v, rate}, channels);
  }

  template <typename F>
  static auto with_state(F&& f) {
    // The callable runs with the engine mutex held, so it must not call algo functions that take
    // it. The plain auto return type hands back a copy, so no reference into the state outlives
    // the lock.
    auto& e = algo::ENGINE();
    std::lock_guard lock(e.mutex);
    return f(e.state);
  }

  std::shared_ptr<FakePredictorLog> fake = std::make_shared<FakePredictorLog>();
  std::size_t counter_ = 0;
};

TEST_F(Engine, FeedBeforeInitialiseChangesNothing) {
  // 2000 samples are more than a full meditation window, so the absence of any state is not just
  // due to too little data.
  feed("dev", 2000);
  EXPECT_EQ(with_state([](auto& s) { return s.devices.size(); }), 0u);
  EXPECT_TRUE(orvik::testing::captured_messages(TARGET).empty());
}

TEST_F(Engine, InitialiseLogsAndCountsReadyAlgorithms) {
  init_fake();
  EXPECT_EQ(orvik::testing::captured_messages(TARGET),
            (std::vector<std::string>{"Initializing algo engine...", "  ✓ Meditation model loaded",
                                      "  - Emotion disabled until a V2 model path is provided",
                                      "  ✓ HRV stress algorithm initialized",
                                      "Algo engine initialized (2/4 algorithms ready, EEG channel=0)"}));
  // The mode differs from the initial one, so a second call that rebuilt the meditation state
  // would be noticed.
  algo::set_meditation_filter_mode(algo::MeditationFilterMode::SosFiltFilt);
  orvik::testing::clear_logs();
  init_fake();  // a second call leaves everything, the filter mode included
  EXPECT_EQ(orvik::testing::captured_messages(TARGET), (std::vector<std::string>{"Algo engine already initialized"}));
  EXPECT_EQ(with_state([](auto& s) { return s.meditation->filter_mode; }), algo::MeditationFilterMode::SosFiltFilt);
}

TEST_F(Engine, FailedMeditationModelStillInitialises) {
  algo::algo_initialize([]() -> orvik::Result<algo::MeditationState> { return orvik::err("no backend"); });
  EXPECT_TRUE(orvik::testing::logged("  ✗ Meditation model failed: no backend", TARGET));
  EXPECT_TRUE(orvik::testing::logged("Algo engine initialized (1/4 algorithms ready, EEG channel=0)", TARGET));
  // Due windows are consumed silently.
  feed("dev", 1280 + 512);
  EXPECT_TRUE(with_state([](auto& s) { return s.initialised && s.last_meditation.empty() && s.devices.size() == 1; }));
  EXPECT_FALSE(orvik::testing::logged("Meditation prediction error: no backend"));
}

struct RateCase {
  std::uint32_t rate;
  bool accepted;
};
class EngineRate : public Engine, public ::testing::WithParamInterface<RateCase> {};

TEST_P(EngineRate, OnlyUnstatedOr256Hz) {
  init_fake();
  orvik::testing::clear_logs();
  feed("dev", 32, 7, GetParam().rate);
  // A refused packet must not even create the device entry, which makes the entry the sign of
  // acceptance.
  const bool created = with_state([](auto& s) { return s.devices.count("dev") == 1; });
  EXPECT_EQ(created, GetParam().accepted);
  // The log line and acceptance exclude each other: it must appear for 250 and 512 Hz and stay
  // away for 0 and 256.
  EXPECT_EQ(orvik::testing::logged("Meditation inference requires 256 Hz EEG, got " + std::to_string(GetParam().rate) +
                                       " Hz for 'dev'",
                                   TARGET),
            !GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineRate,
                         ::testing::Values(RateCase{0, true}, RateCase{256, true}, RateCase{250, false},
                                           RateCase{512, false}));

struct ShapeCase {
  std::size_t values, channels;
};
class EngineShape : public Engine, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(EngineShape, InvalidDimensionsAreLoggedAndDropped) {
  init_fake();
  orvik::testing::clear_logs();
  const auto& c = GetParam();
  std::vector<float> v(c.values, 1.0f);
  algo::engine_feed_eeg("dev", algo::EegInput{v, 256}, c.channels);
  EXPECT_TRUE(orvik::testing::logged("EEG packet has invalid dimensions for 'dev': " + std::to_string(c.values) +
                                         " values, " + std::to_string(c.channels) + " channels",
                                     TARGET));
  EXPECT_EQ(with_state([](auto& s) { return s.devices.size(); }), 0u);
}

// 224 values would fit seven channels, but a channel count of 0 cannot divide them. 225 is one
// more than 32 * 7 and 10 is not a multiple of 3, so both leave an incomplete sample. The third
// case is an empty packet.
INSTANTIATE_TEST_SUITE_P(Cases, EngineShape,
                         ::testing::Values(ShapeCase{224, 0}, ShapeCase{225, 7}, ShapeCase{0, 0}, ShapeCase{10, 3}));

TEST_F(Engine, MeditationOnFortiethPacketThenEveryEighth) {
  init_fake();
  std::vector<std::pair<std::string, float>> got;
  algo::register_meditation_callback([&](const std::string& d, float m, float, float) { got.emplace_back(d, m); });
  std::vector<int> due;
  // 40 packets of 32 samples make the first window of 1280, and every 8 more make a step of 256.
  // The callback runs inside feed, so a change in the size of `got` ties a result to its packet.
  for (int p = 1; p <= 64; ++p) {
    const auto before = got.size();
    feed("dev", 32);
    if (got.size() != before) due.push_back(p);
  }
  EXPECT_EQ(due, (std::vector<int>{40, 48, 56, 64}));
  EXPECT_EQ(got.front(), (std::pair<std::string, float>{"dev", 50.0f}));
  EXPECT_EQ(with_state([](auto& s) { return s.last_meditation.at("dev"); }), 50.0f);
}

TEST_F(Engine, MeditationWindowIsOldestFirstPerChannel) {
  init_fake();
  // With the filter off, the predictor receives the fed numbers unchanged, and they can be
  // compared exactly.
  with_state([](auto& s) {
    s.meditation->filter_mode = algo::MeditationFilterMode::Disabled;
    return 0;
  });
  feed("dev", 1000);
  feed("dev", 1000);  // due: the ring has wrapped, write position 720
  ASSERT_EQ(fake->inputs.size(), 1u);
  const auto& in = fake->inputs[0];
  // The window ends at sample 1999 and starts at 720; values carry the sample counter mod 1000.
  for (std::size_t t = 0; t < 1280; ++t) {
    const float n = static_cast<float>((720 + t) % 1000);
    // The predictor takes three values per time step, from channels 6, 2 and 0 in that order; the
    // thousands of each number prove which channel it came from.
    ASSERT_EQ(in[3 * t + 0], 6000.0f + n);
    ASSERT_EQ(in[3 * t + 1], 2000.0f + n);
    ASSERT_EQ(in[3 * t + 2], 0.0f + n);
  }
}

TEST_F(Engine, SixChannelPacketsFillChannelSixWithZero) {
  init_fake();
  with_state([](auto& s) {
    s.meditation->filter_mode = algo::MeditationFilterMode::Disabled;
    return 0;
  });
  feed("dev", 1280, 6);
  ASSERT_EQ(fake->inputs.size(), 1u);
  // Slot 0 of each time step is channel 6, which a six-channel packet does not have.
  for (std::size_t t = 0; t < 1280; ++t) ASSERT_EQ(fake->inputs[0][3 * t], 0.0f);
  // Values of channels beyond the seventh are ignored.
  feed("dev", 256, 9);
  ASSERT_EQ(fake->inputs.size(), 2u);
}

TEST_F(Engine, OneLongPacketGivesOneMeditationEvaluation) {
  init_fake();
  int calls = 0;
  algo::register_meditation_callback([&](const std::string&, float, float, float) { ++calls; });
  // The packet covers the first window and five further steps, but meditation is evaluated once
  // per packet. Emotion differs: there each window inside a long packet gives a result.
  feed("dev", 1280 + 256 * 5);
  EXPECT_EQ(calls, 1);
}

TEST_F(Engine, PredictionErrorIsLoggedAndNothingStored) {
  fake->answers = {orvik::err("TfLiteInterpreterInvoke failed: 3")};
  init_fake();
  int calls = 0;
  algo::register_meditation_callback([&](const std::string&, float, float, float) { ++calls; });
  feed("dev", 1280);
  EXPECT_TRUE(orvik::testing::logged("Meditation prediction error: TfLiteInterpreterInvoke failed: 3", TARGET));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(with_state([](auto& s) { return s.last_meditation.empty(); }));
}

TEST_F(Engine, SmoothersAreSharedAcrossDevices) {
  // The fake hands out its answers in order, one per evaluation, so device A gets 0.2 and B gets
  // 0.8.
  fake->answers = {std::vector<float>{0.2f, 0.0f}, std::vector<float>{0.8f, 0.0f}};
  init_fake();
  std::vector<std::pair<std::string, float>> calm;
  algo::register_meditation_callback([&](const std::string& d, float, float c, float) { calm.emplace_back(d, c); });
  feed("A", 1280);
  feed("B", 1280);
  ASSERT_EQ(calm.size(), 2u);
  EXPECT_EQ(calm[0], (std::pair<std::string, float>{"A", 20.0f}));
  EXPECT_EQ(calm[1], (std::pair<std::string, float>{"B", 50.0f}));  // mean of A's 20 and B's 80
}

TEST_F(Engine, EmotionWindowsOn48thPacketThenEvery24th) {
  // load_emotion_model returns an error or nothing, so an empty optional means success. Loading
  // first lets the initialisation count emotion among the ready algorithms.
  ASSERT_FALSE(algo::load_emotion_model(EMOTION_MODEL).has_value());
  init_fake();
  EXPECT_TRUE(orvik::testing::logged("  ✓ Emotion V2 model loaded", TARGET));
  EXPECT_TRUE(orvik::testing::logged("Algo engine initialized (3/4 algorithms ready, EEG channel=0)", TARGET));
  std::vector<int> due;
  int packet = 0;
  // A window ends in either a score or a quality rejection. Both callbacks record the packet, so
  // the schedule is tested whatever the model makes of the data.
  algo::register_emotion_callback([&](const std::string&, float, float) { due.push_back(packet); });
  algo::register_emotion_quality_callback([&](const std::string&, std::uint32_t, std::uint64_t, bool) {
    due.push_back(packet);
  });
  // 48 packets of 32 samples make the first window of 1536, and 24 more make the step of 768. The
  // callbacks read `packet` by reference, so it must be the loop variable itself.
  for (packet = 1; packet <= 96; ++packet) feed("dev", 32);
  EXPECT_EQ(due, (std::vector<int>{48, 72, 96}));
}

TEST_F(Engine, LongPacketYieldsEveryEmotionWindowInOrder) {
  ASSERT_FALSE(algo::load_emotion_model(EMOTION_MODEL).has_value());
  init_fake();
  int results = 0;
  algo::register_emotion_callback([&](const std::string&, float, float) { ++results; });
  algo::register_emotion_quality_callback([&](const std::string&, std::uint32_t, std::uint64_t, bool) { ++results; });
  // 3840 samples hold windows ending at 1536, 2304, 3072 and 3840. Five channels are the model's
  // own layout and are accepted as well as the seven of the device.
  feed("dev", 1536 + 768 * 3, 5);
  EXPECT_EQ(results, 4);
}

TEST_F(Engine, WrongChannelCountRestartsEmotionWindowing) {
  ASSERT_FALSE(algo::load_emotion_model(EMOTION_MODEL).has_value());
  init_fake();
  int results = 0;
  algo::register_emotion_callback([&](const std::string&, float, float) { ++results; });
  algo::register_emotion_quality_callback([&](const std::string&, std::uint32_t, std::uint64_t, bool) { ++results; });
  // This stops 36 samples short of a window.
  feed("dev", 1500, 7);
  orvik::testing::clear_logs();
  feed("dev", 32, 6);
  EXPECT_TRUE(orvik::testing::logged(
      "Emotion input rejected for 'dev': emotion requires 5 model channels or 7 device channels, got 6", TARGET));
  feed("dev", 100, 7);  // would have completed the first window without the restart
  EXPECT_EQ(results, 0);
  // 100 + 1436 is exactly 1536, so the one result proves that counting began again at zero after
  // the bad packet.
  feed("dev", 1436, 7);
  EXPECT_EQ(results, 1);
}

TEST_F(Engine, ShutdownCountsDeviceAndStressStates) {
  init_fake();
  feed("dev", 32);
  const std::uint32_t rr[1] = {800};
  // The same name now has an EEG state and a stress state, and shutdown counts them separately,
  // hence 2.
  algo::update_stress("dev", rr, 90);
  orvik::testing::clear_logs();
  algo::algo_shutdown();
  EXPECT_EQ(orvik::testing::captured_messages(TARGET),
            (std::vector<std::string>{"Algo engine shut down (2 device state(s) cleared)"}));
  EXPECT_TRUE(with_state([](auto& s) {
    return !s.initialised && !s.stress_ready && !s.meditation && !s.emotion && s.devices.empty() &&
           s.stress_devices.empty() && s.last_meditation.empty();
  }));
  orvik::testing::clear_logs();
  algo::algo_shutdown();
  EXPECT_TRUE(orvik::testing::captured_messages(TARGET).empty());
}

TEST_F(Engine, CallbacksRunWithoutEngineLockAndMayReenter) {
  init_fake();
  int depth = 0, calls = 0;
  algo::register_meditation_callback([&](const std::string&, float, float, float) {
    ++calls;
    // Every one of these takes ENGINE or the slot's own mutex: a held lock would deadlock.
    algo::set_meditation_filter_mode(algo::MeditationFilterMode::Disabled);
    algo::register_stress_callback([](const std::string&, float) {});
    // The callable replaces itself while it is still running and uses its captures afterwards, so
    // the engine must keep the running one alive.
    algo::register_meditation_callback([&](const std::string&, float, float, float) { ++calls; });
    // The depth check limits the nesting to a single extra feed.
    if (depth++ == 0) feed("other", 1280);
  });
  feed("dev", 1280);
  EXPECT_EQ(calls, 2);  // the replacement callable answered the nested feed
  EXPECT_EQ(with_state([](auto& s) { return s.meditation->filter_mode; }), algo::MeditationFilterMode::Disabled);
}

TEST_F(Engine, FilterModeChangeNeedsAMeditationState) {
  // Without a meditation state the mode is not remembered for later: after initialisation the
  // engine still starts with Marvane.
  algo::set_meditation_filter_mode(algo::MeditationFilterMode::SosFiltFilt);
  EXPECT_FALSE(orvik::testing::logged("Meditation filter mode set to SosFiltFilt"));
  init_fake();
  EXPECT_EQ(with_state([](auto& s) { return s.meditation->filter_mode; }), algo::MeditationFilterMode::Marvane);
  algo::set_meditation_filter_mode(algo::MeditationFilterMode::SosFiltFilt);
  EXPECT_TRUE(orvik::testing::logged("Meditation filter mode set to SosFiltFilt", TARGET));
}

TEST_F(Engine, EmotionModelLoadErrorsKeepThePreviousModel) {
  EXPECT_FALSE(algo::is_emotion_available());
  auto missing = algo::load_emotion_model("/nonexistent/model.bin");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->display(), "failed to read forest model: No such file or directory");
  ASSERT_FALSE(algo::load_emotion_model(EMOTION_MODEL).has_value());
  EXPECT_TRUE(algo::is_emotion_available());
  EXPECT_TRUE(orvik::testing::logged("✓ Emotion V2 model loaded", TARGET));
  // This file can be read but is not a model, so the refusal comes from parsing, and the model
  // loaded before must remain in use.
  auto bad = algo::load_emotion_model(std::string(ORVIK_SOURCE_DIR) + "/CMakeLists.txt");
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(algo::is_emotion_available());
  // The explicit length keeps the NUL inside the string. Only the start of the message is checked,
  // because the reason after it is left open.
  auto nul = algo::load_emotion_model(std::string("a\0b", 3));
  ASSERT_TRUE(nul.has_value());
  EXPECT_EQ(nul->display().rfind("failed to read forest model: ", 0), 0u);
}

TEST_F(Engine, EmotionWindowFeedNeedsInitialisedEngineAndModel) {
  ASSERT_FALSE(algo::load_emotion_model(EMOTION_MODEL).has_value());
  int results = 0;
  algo::register_emotion_callback([&](const std::string&, float, float) { ++results; });
  algo::register_emotion_quality_callback([&](const std::string&, std::uint32_t, std::uint64_t, bool) { ++results; });
  std::vector<float> window(algo::EMOTION_WINDOW_VALUES);
  // A repeatable pattern between -50 and 50 keeps the window from being flat; index 1, for
  // example, gives 7919 % 101 - 50 = -9.
  for (std::size_t i = 0; i < window.size(); ++i) window[i] = static_cast<float>((i * 7919) % 101) - 50.0f;
  // This entry point takes a whole window and bypasses packet collection. The model is already
  // loaded, so only the missing initialisation holds the result back.
  algo::eeg_engine_feed_emotion_window("dev", std::span<const float, algo::EMOTION_WINDOW_VALUES>(window));
  EXPECT_EQ(results, 0);
  init_fake();
  algo::eeg_engine_feed_emotion_window("dev", std::span<const float, algo::EMOTION_WINDOW_VALUES>(window));
  EXPECT_EQ(results, 1);
}

TEST_F(Engine, StressNeedsInitialisationAndConfidence) {
  std::vector<std::pair<std::string, float>> got;
  algo::register_stress_callback([&](const std::string& d, float s) { got.emplace_back(d, s); });
  const std::vector<std::uint32_t> rr(40, 800);
  algo::update_stress("dev", rr, 90);
  EXPECT_TRUE(with_state([](auto& s) { return s.stress_devices.empty(); }));
  init_fake();
  // A confidence of 79 creates the device entry but stores no interval, so the write index stays
  // 0; 80 is already enough.
  algo::update_stress("dev", rr, 79);
  EXPECT_TRUE(with_state([](auto& s) { return s.stress_devices.at("dev").write_index == 0; }));
  EXPECT_TRUE(got.empty());
  algo::update_stress("dev", rr, 80);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<std::string, float>{"dev", 100.0f}));
}

TEST_F(Engine, StressIsCorrectedByTheDeviceMeditationScore) {
  fake->answers = {std::vector<float>{1.0f, 1.0f}};
  init_fake();
  // The meditation score has to be stored before the stress update that is corrected by it.
  feed("dev", 1280);  // meditation 100 for "dev"
  std::vector<float> got;
  algo::register_stress_callback([&](const std::string&, float s) { got.push_back(s); });
  const std::vector<std::uint32_t> rr(40, 800);
  algo::update_stress("dev", rr, 100);
  // This device has no meditation score, so the same intervals give the uncorrected 100.
  algo::update_stress("other", rr, 100);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FLOAT_EQ(got[0], 40.0f);  // d = 100, M = 100: adj = -100, s = 100 - 60
  EXPECT_FLOAT_EQ(got[1], 100.0f);
}

TEST_F(Engine, ConcurrentFeedsSerialise) {
  init_fake();
  // Callbacks run on the thread that feeds, so the counter must be atomic.
  std::atomic<int> calls{0};
  algo::register_meditation_callback([&](const std::string&, float, float, float) { ++calls; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads call the engine directly because feed changes counter_ without a lock. The index
    // t is copied, since the loop goes on while the thread runs.
    threads.emplace_back([t] {
      std::vector<float> v(32 * 7, 1.0f);
      for (int p = 0; p < 48; ++p) algo::engine_feed_eeg("dev" + std::to_string(t), algo::EegInput{v, 256}, 7);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls.load(), 4 * 2);  // packets 40 and 48 of each device
}

}  // namespace
