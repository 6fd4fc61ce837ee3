/*
 * Exposes the analytics engine to Python: small body functions check or convert their arguments,
 * call the engine, and report refusals as Python errors. Work that may take long runs with the GIL
 * given up, on C++ copies of the arguments, so other Python threads keep going. Results do not
 * come back through the feed calls; they reach Python through closures that the setters store in
 * the engine, one per kind of score. Two tables at the end bind the bodies to their Python
 * signatures and docstrings.
 */
#include "python/algo.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "algo/engine.hpp"
#include "log/log.hpp"

namespace orvik::python {

namespace {

namespace algo = orvik::algo;


// ---- analytics entry points ------------------------------------------------------------

void algo_initialize_body() {
  // The model loader is passed in as a function, and the engine calls it while this thread is
  // without the GIL, so nothing in it may touch Python objects.
  without_gil([] { algo::algo_initialize(algo::load_meditation_model); });
}

void algo_shutdown_body() {
  // Without the GIL here, a Python callback running on another thread can still finish if the
  // shutdown has to wait.
  without_gil([] { algo::algo_shutdown(); });
}

PyResult<void> load_emotion_model_body(std::string path) {
  // Reading and parsing happen before ENGINE is taken, all of it without the GIL.
  auto refused = without_gil([&] { return algo::load_emotion_model(path); });
  // A set value means the model was refused; its text becomes the message of a ValueError. An
  // empty one is success.
  if (refused) return value_error(refused->display());
  return {};
}

bool is_emotion_available_body() {
  return without_gil([] { return algo::is_emotion_available(); });
}

// One entry of `channel_status`; the engine itself reads only the voltages and the rate.
struct ChannelStatusEntry {
  bool leadoff = false;
  float impedance = 0.0f;
  std::uint32_t quality = 1;  // Good
};

// Converts the optional Python list while the GIL is held. A null reference or None gives an empty
// list, which counts as success. The whole list is loaded before anything is copied, so one bad
// entry yields the Python error and no partial result.
PyResult<std::vector<ChannelStatusEntry>> channel_status_entries(const Ref& status) {
  std::vector<ChannelStatusEntry> out;
  if (!status || status.is_none()) return out;
  std::vector<ExactTuple<bool, float>> items;
  if (!FromPy<std::vector<ExactTuple<bool, float>>>::load(status.get(), items)) return python_error();
  out.reserve(items.size());
  // Only the first two fields come from the tuple, so quality keeps its default: (True, 5.0)
  // becomes leadoff true, impedance 5.0, quality 1.
  for (const auto& item : items) out.push_back({std::get<0>(item.items), std::get<1>(item.items)});
  return out;
}

PyResult<void> eeg_engine_feed_data_body(std::string device_id, std::vector<float> eeg_voltages,
                                         std::size_t num_channels, Ref channel_status, std::uint32_t sample_rate,
                                         std::uint32_t seq_num, std::uint32_t timestamp_ms, std::uint32_t filter) {
  // Must come before the GIL is given up, because it reads Python objects. A malformed list
  // therefore raises before any sample reaches the engine.
  auto status = channel_status_entries(channel_status);
  if (!status) return err(std::move(status).error());
  // The lambda uses only C++ values owned by this function, so no Python object is touched without
  // the GIL. The references it captures are valid because the lambda runs before this function
  // returns.
  without_gil([&] {
    algo::engine_feed_eeg(device_id, algo::EegInput{eeg_voltages, sample_rate}, num_channels);
  });
  return {};
}

PyResult<void> eeg_engine_feed_emotion_window_body(std::string device_id, std::vector<float> eeg_window) {
  // The length must match exactly; one value too few or too many raises a ValueError giving both
  // numbers, and the engine is not called.
  if (eeg_window.size() != algo::EMOTION_WINDOW_VALUES) {
    return value_error(fmt::format("expected {} channel-major Emotion samples, got {}", algo::EMOTION_WINDOW_VALUES,
                                   eeg_window.size()));
  }
  without_gil([&] {
    // Building a fixed-size span from a pointer and a count requires the count to equal its
    // extent, and nothing here verifies the memory behind it. The size check above is what makes
    // this valid, so keep it first. The span only views the vector and must not outlive this call.
    algo::eeg_engine_feed_emotion_window(device_id,
                                         std::span<const float, algo::EMOTION_WINDOW_VALUES>(eeg_window.data(),
                                                                                            algo::EMOTION_WINDOW_VALUES));
  });
  return {};
}

PyResult<void> set_meditation_filter_mode_body(std::uint32_t mode) {
  const auto m = algo::meditation_filter_mode_from(mode);
  // A number that maps to no mode is refused before the setter runs, so the mode in force stays as
  // it was.
  if (!m) return value_error(fmt::format("invalid meditation filter mode: {}", mode));
  without_gil([&] { algo::set_meditation_filter_mode(*m); });
  return {};
}

// ---- callback closures -----------------------------------------------------------------

void set_meditation_callback_body(Ref callback) {
  if (callback.is_none()) {
    // None does not empty the slot: it stores a closure that does nothing, which replaces the
    // Python callback held before. The other setters below do the same.
    algo::register_meditation_callback([](const std::string&, float, float, float) {});
    return;
  }
  // The closure takes over the Python reference, so the callable stays alive as long as the
  // closure does. The scores are passed on in the order meditation, calmness, awareness, which the
  // docstring in the table promises.
  algo::register_meditation_callback([cb = std::move(callback)](const std::string& id, float m, float c, float a) {
    call_callback("meditation_callback", cb, id, m, c, a);
  });
}

void set_emotion_callback_body(Ref callback) {
  if (callback.is_none()) {
    algo::register_emotion_callback([](const std::string&, float, float) {});
    return;
  }
  // Passes valence before arousal; both are plain floats, so a swap would compile without
  // complaint.
  algo::register_emotion_callback([cb = std::move(callback)](const std::string& id, float v, float a) {
    call_callback("emotion_callback", cb, id, v, a);
  });
}

void set_emotion_quality_callback_body(Ref callback) {
  if (callback.is_none()) {
    algo::register_emotion_quality_callback([](const std::string&, std::uint32_t, std::uint64_t, bool) {});
    return;
  }
  // The narrowing wraps modulo 2^32: a count of 4294967297 reaches Python as 1, while counts up to
  // 4294967295 arrive unchanged.
  algo::register_emotion_quality_callback(
      [cb = std::move(callback)](const std::string& id, std::uint32_t mask, std::uint64_t count, bool unavailable) {
        // The count is passed on as an unsigned 32-bit value (its low bits).
        call_callback("emotion_quality_callback", cb, id, mask, static_cast<std::uint32_t>(count), unavailable);
      });
}

void set_stress_callback_body(Ref callback) {
  if (callback.is_none()) {
    algo::register_stress_callback([](const std::string&, float) {});
    return;
  }
  algo::register_stress_callback(
      [cb = std::move(callback)](const std::string& id, float s) { call_callback("stress_callback", cb, id, s); });
}

void set_attention_callback_body(Ref callback) {
  if (callback.is_none()) {
    algo::register_attention_callback([](const std::string&, float) {});
    return;
  }
  algo::register_attention_callback(
      [cb = std::move(callback)](const std::string& id, float a) { call_callback("attention_callback", cb, id, a); });
}

// The closures above are released wherever the slot drops them; Ref takes the GIL itself.
// Setters store with the GIL held, but the slot releases the previous closure outside its
// mutex, so a closure whose release needs the GIL never waits under an SDK lock.

constexpr const char* ALGO_INITIALIZE_DOC =
    "Initialize the algo engine (loads EEG models and enables HRV stress).\n"
    "\n"
    "Call once before setting algo callbacks. Safe to call multiple times.\n"
    "\n"
    "Example:\n"
    "    >>> import orvik_sdk\n"
    "    >>> orvik_sdk.algo_initialize()\n";

// By the figures in this text, the example packet holds 224 / 7 = 32 samples per channel, so 1280
// / 32 = 40 such calls fill one window. At 256 Hz that is 1280 / 256 = 5 seconds of signal.
constexpr const char* FEED_DATA_DOC =
    "Feed raw multi-channel EEG data to the algo engine.\n"
    "\n"
    "The engine accumulates a 1280-sample window per channel,\n"
    "then runs all loaded ML models and fires registered callbacks.\n"
    "\n"
    "Args:\n"
    "    device_id: Device identifier string\n"
    "    eeg_voltages: Flat list of interleaved EEG voltages (µV):\n"
    "        `[s0_ch0, s0_ch1, ..., s0_ch5, s1_ch0, ...]`\n"
    "        Total length = num_channels × samples_per_packet\n"
    "    num_channels: Number of EEG channels (7 recommended for meditation inference)\n"
    "    channel_status: Optional list of (leadoff: bool, impedance: float) tuples, one per channel.\n"
    "        Pass `None` if unavailable.\n"
    "    sample_rate: Sample rate in Hz (256 required for meditation inference)\n"
    "    seq_num: Packet sequence number (for continuity / drop detection)\n"
    "    timestamp_ms: Device-side timestamp in milliseconds\n"
    "    filter: Filter setting (0 = no filter)\n"
    "\n"
    "Example:\n"
    "    >>> import math, orvik_sdk\n"
    "    >>> orvik_sdk.algo_initialize()\n"
    "    >>> orvik_sdk.set_attention_callback(lambda device_id, attention: print(device_id, attention))\n"
    "    >>> voltages = [10.0 * math.sin(i / 7) for i in range(224)]  # 32 samples x 7 channels\n"
    "    >>> orvik_sdk.eeg_engine_feed_data(\"device-1\", voltages, 7, None, 256, 0, 0, 0)\n";

// The numbers are documented by hand here, while the engine's own conversion decides which ones
// are accepted; a new mode needs both changed.
constexpr const char* FILTER_MODE_DOC =
    "Set meditation preprocessing mode.\n"
    "\n"
    "Modes: 0 = disabled, 1 = Marvane causal Butterworth (default),\n"
    "2 = zero-phase Butterworth SOS (`sosfiltfilt`).\n";

}  // namespace

// Each entry ties a Python signature to the body that serves it. The names in the signature follow
// the body's parameter order, so adding, removing or moving a parameter means editing both.
FunctionTable analytics_functions() {
  return {
      function<"algo_initialize()", algo_initialize_body>(ALGO_INITIALIZE_DOC),
      function<"algo_shutdown()", algo_shutdown_body>("Shut down EEG algo engine, releasing model resources."),
      function<"load_emotion_model(path)", load_emotion_model_body>(
          "Load or replace the current 5-channel AM/REF Emotion V2 model."),
      function<"is_emotion_available()", is_emotion_available_body>(
          "Return whether a compatible Emotion V2 model is loaded."),
      function<"eeg_engine_feed_data(device_id, eeg_voltages, num_channels, channel_status, sample_rate, seq_num, "
               "timestamp_ms, filter)",
               eeg_engine_feed_data_body>(FEED_DATA_DOC),
      function<"eeg_engine_feed_emotion_window(device_id, eeg_window)", eeg_engine_feed_emotion_window_body>(
          "Feed one channel-major 5-channel, 1536-sample window to Emotion V2."),
      function<"set_meditation_filter_mode(mode)", set_meditation_filter_mode_body>(FILTER_MODE_DOC),
  };
}

// Keeps the callback setters in a table of their own. The argument lists in these docstrings are
// what users write their callables against, so they must stay in step with the values each closure
// above passes, in number and in order.
FunctionTable analytics_callback_functions() {
  return {
      function<"set_meditation_callback(callback)", set_meditation_callback_body>(
          "Register the meditation callback.\n\n"
          "Called as callback(device_id: str, meditation: float, calmness: float, awareness: float),\n"
          "each score from 0 to 100, once per evaluated meditation window. None removes it."),
      function<"set_emotion_callback(callback)", set_emotion_callback_body>(
          "Register the emotion callback.\n\n"
          "Called as callback(device_id: str, valence: float, arousal: float), each from 0 to 100,\n"
          "once per accepted emotion window. None removes it."),
      function<"set_emotion_quality_callback(callback)", set_emotion_quality_callback_body>(
          "Register the emotion quality callback.\n\n"
          "Called as callback(device_id: str, reason_mask: int, consecutive_rejections: int, unavailable: bool)\n"
          "once per emotion window refused by quality control. None removes it."),
      function<"set_stress_callback(callback)", set_stress_callback_body>(
          "Register the stress callback.\n\n"
          "Called as callback(device_id: str, stress: float), the HRV stress score from 0 to 100.\n"
          "None removes it."),
      function<"set_attention_callback(callback)", set_attention_callback_body>(
          "Register the attention callback.\n\n"
          "Called as callback(device_id: str, attention: float), from 0 to 100. None removes it."),
  };
}

}  // namespace orvik::python
