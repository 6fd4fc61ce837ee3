/*
 * Samples from a packet go into per-device rings, and each window that falls due is scored by the
 * meditation or emotion model. All of this runs under one mutex, which also guards the installed
 * models and the device table. Outcomes gather in a local list and reach the registered callbacks
 * only after the mutex is released, so a callback may call back into the engine. Packets are
 * ignored until initialisation has run, while an emotion model can be installed before or after
 * it. Shutdown drops the models and every device's progress, so both must be supplied again
 * afterwards.
 */
#include "algo/engine.hpp"

#include "common/bounded_file.hpp"
#include "log/log.hpp"

namespace orvik::algo {

// The engine and the slots are never destroyed: threads may still feed while the process
// exits, and the slots may hold callables that must not be released after the interpreter.
Engine& ENGINE() {
  // C++ makes the first initialisation of a function-local static thread-safe, so concurrent first
  // callers get the same object. Only the pointer is static, so no destructor runs at exit.
  static Engine* engine = new Engine();
  return *engine;
}

MeditationCallbackSlot& MEDITATION_CALLBACK() {
  static MeditationCallbackSlot* slot = new MeditationCallbackSlot();
  return *slot;
}
EmotionCallbackSlot& EMOTION_CALLBACK() {
  static EmotionCallbackSlot* slot = new EmotionCallbackSlot();
  return *slot;
}
EmotionQualityCallbackSlot& EMOTION_QUALITY_CALLBACK() {
  static EmotionQualityCallbackSlot* slot = new EmotionQualityCallbackSlot();
  return *slot;
}
StressCallbackSlot& STRESS_CALLBACK() {
  static StressCallbackSlot* slot = new StressCallbackSlot();
  return *slot;
}
AttentionCallbackSlot& ATTENTION_CALLBACK() {
  static AttentionCallbackSlot* slot = new AttentionCallbackSlot();
  return *slot;
}

// Registration touches only the slot and never takes the engine mutex, so it does not wait for a
// running analysis.
void register_meditation_callback(MeditationCallbackSlot::Fn fn) { MEDITATION_CALLBACK().store(std::move(fn)); }
void register_emotion_callback(EmotionCallbackSlot::Fn fn) { EMOTION_CALLBACK().store(std::move(fn)); }
void register_emotion_quality_callback(EmotionQualityCallbackSlot::Fn fn) {
  EMOTION_QUALITY_CALLBACK().store(std::move(fn));
}
void register_stress_callback(StressCallbackSlot::Fn fn) { STRESS_CALLBACK().store(std::move(fn)); }
void register_attention_callback(AttentionCallbackSlot::Fn fn) { ATTENTION_CALLBACK().store(std::move(fn)); }

namespace {

// An outcome holding neither scores nor a rejection adds nothing, so a failed inference reaches no
// callback. The id is copied because the view belongs to the caller.
void queue_emotion_outcome(std::string_view device_id, EmotionOutcome&& outcome, EngineResults& results) {
  if (auto* s = std::get_if<EmotionScores>(&outcome)) {
    results.emplace_back(EmotionResult{std::string(device_id), *s});
  } else if (auto* q = std::get_if<EmotionQualityRejection>(&outcome)) {
    results.emplace_back(EmotionQualityResult{std::string(device_id), *q});
  }
}

// The ring keeps its old samples, which is harmless: with the filled flag down, all 1536 positions
// are overwritten before the next window is copied out.
void reset_emotion_windowing(DeviceAnalysisState& dev) {
  dev.emotion_pos = 0;
  dev.emotion_step = 0;
  dev.emotion_filled = false;
}

// Files the packet's samples into the emotion ring; returns the windows that fell due.
std::vector<std::vector<float>> emotion_windowing(DeviceAnalysisState& dev, std::string_view device_id,
                                                  std::span<const float> v, std::size_t num_channels,
                                                  std::size_t samples) {
  // One packet can complete several windows: 3072 samples into an empty ring give windows after
  // samples 1536, 2304 and 3072. Each is copied at once because later samples of the same packet
  // overwrite the ring.
  std::vector<std::vector<float>> windows;
  if (num_channels != EMOTION_MODEL_CHANNELS && num_channels != EMOTION_DEVICE_CHANNELS) {
    // Dropping the partial window keeps samples from before and after a rejected packet out of the
    // same window.
    reset_emotion_windowing(dev);
    log::warn(ENGINE_TARGET, "Emotion input rejected for '{}': {}", device_id,
              fmt::format("emotion requires {} model channels or {} device channels, got {}", EMOTION_MODEL_CHANNELS,
                          EMOTION_DEVICE_CHANNELS, num_channels));
    return windows;
  }
  const bool direct = num_channels == EMOTION_MODEL_CHANNELS;
  float* ring = dev.emotion_ring.data();
  for (std::size_t s = 0; s < samples; ++s) {
    const float* sample = v.data() + s * num_channels;
    for (std::size_t i = 0; i < EMOTION_MODEL_CHANNELS; ++i) {
      // With 7 device channels the map picks the source, so model channel 1 reads device channel 2
      // and model channel 4 reads device channel 6.
      ring[i * EMOTION_WINDOW_SAMPLES + dev.emotion_pos] = sample[direct ? i : EMOTION_DEVICE_CHANNEL_MAP[i]];
    }
    // The position advances before the checks below, so in a full ring it already points at the
    // oldest sample, where the copy has to start. On the second window, 768 samples after the
    // first, it is 768.
    dev.emotion_pos = (dev.emotion_pos + 1) % EMOTION_WINDOW_SAMPLES;
    if (dev.emotion_filled) {
      if (++dev.emotion_step == EMOTION_STEP_SAMPLES) {
        windows.push_back(emotion_window_copy(EmotionWindowView(dev.emotion_ring), dev.emotion_pos));
        dev.emotion_step = 0;
      }
    } else if (dev.emotion_pos == 0) {
      // Wrapping to 0 while unfilled means exactly 1536 samples have arrived since the reset. The
      // ring is then already in time order, hence the start of 0.
      dev.emotion_filled = true;
      dev.emotion_step = 0;
      windows.push_back(emotion_window_copy(EmotionWindowView(dev.emotion_ring), 0));
    }
  }
  return windows;
}

void meditation_windowing(DeviceAnalysisState& dev, std::span<const float> v, std::size_t num_channels,
                          std::size_t samples) {
  // Surplus channels are ignored and absent ones are written as zero. A 5-channel packet therefore
  // clears channels 5 and 6 at each position instead of leaving samples from an earlier lap there.
  const std::size_t used = std::min(num_channels, MEDITATION_CHANNELS);
  float* ring = dev.meditation_ring.data();
  for (std::size_t s = 0; s < samples; ++s) {
    const float* sample = v.data() + s * num_channels;
    const std::size_t pos = dev.meditation_pos;
    for (std::size_t c = 0; c < used; ++c) ring[c * MEDITATION_SAMPLES + pos] = sample[c];
    for (std::size_t c = used; c < MEDITATION_CHANNELS; ++c) ring[c * MEDITATION_SAMPLES + pos] = 0.0f;
    dev.meditation_new += 1;
    if (++dev.meditation_pos == MEDITATION_SAMPLES) {
      dev.meditation_pos = 0;
      dev.meditation_filled = true;
    }
  }
}

}  // namespace

// The write position is the oldest sample only once the ring has filled, so callers check the
// filled flag first. At position 256, samples 256 to 1279 are copied first, then 0 to 255.
void meditation_window_copy(const DeviceAnalysisState& dev, std::span<float, MEDITATION_WINDOW_LEN> out) {
  const std::size_t start = dev.meditation_pos;
  for (std::size_t c = 0; c < MEDITATION_CHANNELS; ++c) {
    const float* ring = dev.meditation_ring.data() + c * MEDITATION_SAMPLES;
    float* dst = out.data() + c * MEDITATION_SAMPLES;
    std::copy(ring + start, ring + MEDITATION_SAMPLES, dst);
    std::copy(ring, ring + start, dst + (MEDITATION_SAMPLES - start));
  }
}

void engine_feed_eeg_locked(EngineState& st, std::string_view device_id, const EegInput& data,
                            std::size_t num_channels, EngineResults& results) {
  if (!st.initialised) return;
  // A rate of 0 is accepted as unspecified. Any other mismatch drops the packet for both analyses
  // before device state is created or changed.
  if (data.sample_rate_hz != ENGINE_SAMPLE_RATE_HZ && data.sample_rate_hz != 0) {
    log::warn(ENGINE_TARGET, "Meditation inference requires {} Hz EEG, got {} Hz for '{}'", ENGINE_SAMPLE_RATE_HZ,
              data.sample_rate_hz, device_id);
    return;
  }
  const std::size_t n_values = data.eeg_voltages.size();
  // The zero test must come first, since it guards the remainder and the division below.
  if (num_channels == 0 || n_values % num_channels != 0) {
    log::warn(ENGINE_TARGET, "EEG packet has invalid dimensions for '{}': {} values, {} channels", device_id,
              n_values, num_channels);
    return;
  }
  const std::size_t samples = n_values / num_channels;

  auto it = st.devices.find(std::string(device_id));
  if (it == st.devices.end()) {
    it = st.devices.emplace(std::string(device_id), std::make_unique<DeviceAnalysisState>()).first;
  }
  DeviceAnalysisState& dev = *it->second;

  std::vector<std::vector<float>> emotion_windows;
  // Without an emotion model the emotion ring is not fed at all; installing one restarts the
  // windowing, so no window spans that gap.
  if (st.emotion) emotion_windows = emotion_windowing(dev, device_id, data.eeg_voltages, num_channels, samples);

  meditation_windowing(dev, data.eeg_voltages, num_channels, samples);

  // The counter also runs while the ring fills, so the first window is due with the packet that
  // fills it. It is cleared, not reduced by 256: with 100-sample packets a later run comes every
  // 300 samples, and a long packet still gives one run.
  if (dev.meditation_filled && dev.meditation_new >= MEDITATION_HOP_SAMPLES) {
    dev.meditation_new = 0;
    if (st.meditation) {
      std::array<float, MEDITATION_WINDOW_LEN> window;
      meditation_window_copy(dev, window);
      auto scores = evaluate_meditation(*st.meditation, window);
      if (scores) {
        // Updated only on success, so after a failed prediction the device's previous score
        // remains.
        st.last_meditation.insert_or_assign(std::string(device_id), scores->meditation);
        results.emplace_back(MeditationResult{std::string(device_id), scores.value()});
      } else {
        log::warn(ENGINE_TARGET, "Meditation prediction error: {}", scores.error());
      }
    }
  }

  // Running these after meditation puts a packet's meditation result ahead of its emotion results.
  // The model is still present here because the mutex has been held since the windows were cut.
  for (auto& w : emotion_windows) {
    auto outcome = run_emotion_window(&*st.emotion, device_id, EmotionWindowView(w.data(), EMOTION_WINDOW_VALUES));
    queue_emotion_outcome(device_id, std::move(outcome), results);
    // Swapping with an empty vector frees the window's 30,720 bytes immediately, whereas clear()
    // would keep the capacity.
    std::vector<float>().swap(w);
  }
}

// Call this without the engine mutex held: it is not recursive, so a callback asking for emotion
// availability would otherwise lock it twice.
void deliver_engine_results(EngineResults& results) {
  for (auto& r : results) {
    if (auto* m = std::get_if<MeditationResult>(&r)) {
      MEDITATION_CALLBACK().call(m->device_id, m->scores.meditation, m->scores.calmness, m->scores.awareness);
    } else if (auto* e = std::get_if<EmotionResult>(&r)) {
      EMOTION_CALLBACK().call(e->device_id, e->scores.valence, e->scores.arousal);
    } else if (auto* q = std::get_if<EmotionQualityResult>(&r)) {
      EMOTION_QUALITY_CALLBACK().call(q->device_id, q->rejection.mask, q->rejection.consecutive_rejections,
                                      q->rejection.unavailable);
    }
  }
  results.clear();
}

void engine_feed_eeg(std::string_view device_id, const EegInput& data, std::size_t num_channels) {
  EngineResults results;
  {
    Engine& engine = ENGINE();
    std::lock_guard lock(engine.mutex);
    engine_feed_eeg_locked(engine.state, device_id, data, num_channels, results);
  }
  deliver_engine_results(results);
}

// The loader runs with the engine mutex held, so feeds wait for it and it must not call engine
// functions that lock. A failed load still leaves the engine initialised, and another attempt
// needs a shutdown first.
void algo_initialize(const MeditationModelLoader& load_model) {
  Engine& engine = ENGINE();
  std::lock_guard lock(engine.mutex);
  EngineState& st = engine.state;
  if (st.initialised) {
    log::debug(ENGINE_TARGET, "Algo engine already initialized");
    return;
  }
  log::info(ENGINE_TARGET, "Initializing algo engine...");
  st.reserved_model.reset();
  auto loaded = load_model();
  if (loaded) {
    log::info(ENGINE_TARGET, "  ✓ Meditation model loaded");
    st.meditation.emplace(std::move(loaded).value());
  } else {
    log::warn(ENGINE_TARGET, "  ✗ Meditation model failed: {}", loaded.error());
    st.meditation.reset();
  }
  if (st.emotion) {
    log::info(ENGINE_TARGET, "  ✓ Emotion V2 model loaded");
  } else {
    log::info(ENGINE_TARGET, "  - Emotion disabled until a V2 model path is provided");
  }
  st.stress_ready = true;
  log::info(ENGINE_TARGET, "  ✓ HRV stress algorithm initialized");
  // With stress and meditation ready but no emotion model, this logs 2 of 4.
  const int ready = int(st.stress_ready) + int(st.reserved_model.has_value()) + int(st.meditation.has_value()) +
                    int(st.emotion.has_value());
  st.initialised = true;
  log::info(ENGINE_TARGET, "Algo engine initialized ({}/4 algorithms ready, EEG channel={})", ready, 0);
}

void algo_shutdown() {
  // Released after ENGINE: the predictor and the emotion forests can be large.
  std::optional<MeditationState> meditation;
  std::optional<EmotionRuntime> emotion;
  std::optional<ReservedModel> reserved;
  Engine& engine = ENGINE();
  std::lock_guard lock(engine.mutex);
  EngineState& st = engine.state;
  // An emotion model installed before initialisation survives a shutdown call made at that point.
  if (!st.initialised) return;
  // Counted before the maps are cleared; a device present in both counts twice.
  const std::size_t n = st.devices.size() + st.stress_devices.size();
  reserved.swap(st.reserved_model);
  meditation.swap(st.meditation);
  emotion.swap(st.emotion);
  st.stress_ready = false;
  st.devices.clear();
  st.stress_devices.clear();
  st.last_meditation.clear();
  st.initialised = false;
  log::info(ENGINE_TARGET, "Algo engine shut down ({} device state(s) cleared)", n);
}

namespace {

Result<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path) {
  auto data = read_regular_file(path, EMOTION_MAX_FILE_BYTES);
  if (data) return std::move(data).value();
  const FileReadFailure& f = data.error();
  if (f.kind == FileReadFailure::Kind::TooLarge)
    return err(fmt::format("file is {} bytes, more than the {} bytes a model may have", f.size, EMOTION_MAX_FILE_BYTES));
  return err(f.text);
}

}  // namespace

// Reading and parsing happen before any lock, so feeds continue during a slow load and each early
// return leaves the engine untouched.
std::optional<EmotionModelError> load_emotion_model(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return EmotionModelError::read_failure(bytes.error());
  auto model = load_emotion_forest(bytes.value());
  if (!model) return std::move(model).error();
  if (!model->has_qc) return EmotionModelError::no_v2_qc();
  install_emotion_model(std::move(model).value());
  return std::nullopt;
}

void install_emotion_model(EmotionForestModel model) {
  // Declared before the lock guard, so the old model is destroyed after the mutex is released. The
  // first swap below empties the engine's slot, and the second fills it with the new model and an
  // empty device history.
  std::optional<EmotionRuntime> previous;
  std::optional<EmotionRuntime> next(EmotionRuntime{std::move(model), {}});
  Engine& engine = ENGINE();
  std::lock_guard lock(engine.mutex);
  EngineState& st = engine.state;
  previous.swap(st.emotion);
  st.emotion.swap(next);
  for (auto& [id, dev] : st.devices) reset_emotion_windowing(*dev);
  log::info(ENGINE_TARGET, "✓ Emotion V2 model loaded");
}

// Tells whether a model is installed, not whether the engine is initialised.
bool is_emotion_available() {
  Engine& engine = ENGINE();
  std::lock_guard lock(engine.mutex);
  return engine.state.emotion.has_value();
}

// Bypasses the rings and their counters, but uses the same runtime as packet feeding, so both
// paths share a device's quality and score history.
void eeg_engine_feed_emotion_window(std::string_view device_id, std::span<const float, EMOTION_WINDOW_VALUES> window) {
  EngineResults results;
  {
    Engine& engine = ENGINE();
    std::lock_guard lock(engine.mutex);
    EngineState& st = engine.state;
    if (st.initialised && st.emotion) {
      auto outcome = run_emotion_window(&*st.emotion, device_id, window);
      queue_emotion_outcome(device_id, std::move(outcome), results);
    }
  }
  deliver_engine_results(results);
}

void set_meditation_filter_mode(MeditationFilterMode mode) {
  Engine& engine = ENGINE();
  std::lock_guard lock(engine.mutex);
  // The mode is stored inside the loaded meditation state, so without a model the request is
  // dropped, and a shutdown discards the setting.
  if (!engine.state.meditation) return;
  engine.state.meditation->filter_mode = mode;
  log::info(ENGINE_TARGET, "Meditation filter mode set to {}", meditation_filter_mode_name(mode));
}

}  // namespace orvik::algo
