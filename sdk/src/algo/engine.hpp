// The analytics engine: one process-wide state shared by every analysis, the per-device sample
// windows that turn EEG packets into analysis windows, and the callback slots that carry results.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "algo/emotion_runtime.hpp"
#include "algo/meditation.hpp"
#include "algo/stress.hpp"
#include "common/result.hpp"
#include "runtime/callback_slot.hpp"

namespace orvik::algo {

inline constexpr const char* ENGINE_TARGET = "orvik_sdk::algo::engine";
inline constexpr std::uint32_t ENGINE_SAMPLE_RATE_HZ = 256;
inline constexpr std::size_t MEDITATION_HOP_SAMPLES = 256;
inline constexpr std::size_t EMOTION_MODEL_CHANNELS = 5;
inline constexpr std::size_t EMOTION_DEVICE_CHANNELS = 7;
// Device channels that feed the emotion channels (M1, A1, M2, A2, REF1) of a 7-channel packet.
inline constexpr std::size_t EMOTION_DEVICE_CHANNEL_MAP[EMOTION_MODEL_CHANNELS] = {0, 2, 3, 5, 6};

struct DeviceAnalysisState {
  std::array<float, MEDITATION_WINDOW_LEN> meditation_ring{};  // channel-major rings
  std::size_t meditation_pos = 0;
  std::size_t meditation_new = 0;
  bool meditation_filled = false;
  std::array<float, EMOTION_WINDOW_VALUES> emotion_ring{};
  std::size_t emotion_pos = 0;
  std::size_t emotion_step = 0;
  bool emotion_filled = false;
};

// A fourth analysis slot: nothing fills it yet, but it counts as ready when filled.
struct ReservedModel {
  std::vector<std::uint8_t> model_bytes;
  std::unique_ptr<MeditationPredictor> predictor;
};

struct EngineState {
  std::optional<EmotionRuntime> emotion;
  std::optional<ReservedModel> reserved_model;
  std::optional<MeditationState> meditation;
  // Devices are held by pointer: each carries ~66 KB of rings that must not move on rehash.
  std::unordered_map<std::string, std::unique_ptr<DeviceAnalysisState>> devices;
  std::unordered_map<std::string, StressState> stress_devices;
  std::unordered_map<std::string, float> last_meditation;
  std::uint32_t stress_parameter = STRESS_DEFAULT_MIN_CONFIDENCE;
  bool stress_ready = false;
  bool initialised = false;
};

struct Engine {
  std::mutex mutex;
  EngineState state;
};

// Created on first use, kept until the process ends.
Engine& ENGINE();

using MeditationCallbackSlot = runtime::CallbackSlot<void(const std::string&, float, float, float)>;
using EmotionCallbackSlot = runtime::CallbackSlot<void(const std::string&, float, float)>;
using EmotionQualityCallbackSlot = runtime::CallbackSlot<void(const std::string&, std::uint32_t, std::uint64_t, bool)>;
using StressCallbackSlot = runtime::CallbackSlot<void(const std::string&, float)>;
using AttentionCallbackSlot = runtime::CallbackSlot<void(const std::string&, float)>;

MeditationCallbackSlot& MEDITATION_CALLBACK();
EmotionCallbackSlot& EMOTION_CALLBACK();
EmotionQualityCallbackSlot& EMOTION_QUALITY_CALLBACK();
StressCallbackSlot& STRESS_CALLBACK();
AttentionCallbackSlot& ATTENTION_CALLBACK();

void register_meditation_callback(MeditationCallbackSlot::Fn fn);
void register_emotion_callback(EmotionCallbackSlot::Fn fn);
void register_emotion_quality_callback(EmotionQualityCallbackSlot::Fn fn);
void register_stress_callback(StressCallbackSlot::Fn fn);
void register_attention_callback(AttentionCallbackSlot::Fn fn);

// The two fields of an EEG record the engine reads: interleaved microvolt samples and the rate.
struct EegInput {
  std::span<const float> eeg_voltages;
  std::uint32_t sample_rate_hz = 0;
};

// Results are collected under ENGINE and delivered, in order, once it is released.
struct MeditationResult {
  std::string device_id;
  MeditationScores scores;
};
struct EmotionResult {
  std::string device_id;
  EmotionScores scores;
};
struct EmotionQualityResult {
  std::string device_id;
  EmotionQualityRejection rejection;
};
using EngineResult = std::variant<MeditationResult, EmotionResult, EmotionQualityResult>;
using EngineResults = std::vector<EngineResult>;

// Files one EEG packet of a device into its windows and runs the analyses that fall due.
// Problems are logged, never returned.
void engine_feed_eeg(std::string_view device_id, const EegInput& data, std::size_t num_channels);
// The part of engine_feed_eeg that runs under ENGINE: windowing and analyses, results appended.
void engine_feed_eeg_locked(EngineState& state, std::string_view device_id, const EegInput& data,
                            std::size_t num_channels, EngineResults& results);
void deliver_engine_results(EngineResults& results);

// The meditation window of a device: 7 channels of 1280 samples, each oldest first.
void meditation_window_copy(const DeviceAnalysisState& dev, std::span<float, MEDITATION_WINDOW_LEN> out);

// Entry points behind the module functions of the same names. Each locks ENGINE itself.
using MeditationModelLoader = std::function<Result<MeditationState>()>;
void algo_initialize(const MeditationModelLoader& load_model);
void algo_shutdown();
// Reads, parses and installs an emotion model; ENGINE is only locked to install it.
// Returns the reason when the file was refused (the loaded model, if any, stays).
std::optional<EmotionModelError> load_emotion_model(const std::string& path);
void install_emotion_model(EmotionForestModel model);
bool is_emotion_available();
void eeg_engine_feed_emotion_window(std::string_view device_id, std::span<const float, EMOTION_WINDOW_VALUES> window);
void set_meditation_filter_mode(MeditationFilterMode mode);

}  // namespace orvik::algo
