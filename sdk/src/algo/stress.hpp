// HRV stress score: a per-device ring of the last 40 accepted heartbeat intervals, their
// standard deviation mapped to 0-100, corrected by the device's latest meditation score.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvik::algo {

inline constexpr std::size_t STRESS_RING_LEN = 40;
inline constexpr float STRESS_RR_MIN_MS = 400.0f;
inline constexpr float STRESS_RR_MAX_MS = 1500.0f;
inline constexpr float STRESS_OUTLIER_MS = 150.0f;
inline constexpr std::uint32_t STRESS_DEFAULT_MIN_CONFIDENCE = 80;

struct StressState {
  std::array<float, STRESS_RING_LEN> rr_ring{};
  std::size_t write_index = 0;
  std::uint32_t min_confidence = STRESS_DEFAULT_MIN_CONFIDENCE;
  bool filled = false;
};

// Files the acceptable intervals of one report; returns the raw score after the last interval
// accepted with a full ring, or nothing when no such interval came.
std::optional<float> stress_add_intervals(StressState& state, std::span<const std::uint32_t> rr_ms);

// 118 * e^(0.045 * (20 - SDNN)) - 18 over the full ring, clamped to 0..100.
float stress_raw_score(const std::array<float, STRESS_RING_LEN>& ring);

// Pulls the raw score towards 100 below a meditation score of 50 and towards 0 above it.
float stress_final_score(float raw, std::optional<float> meditation);

// One HRV report of a device: updates its state under ENGINE and delivers a score, if one
// came, through STRESS_CALLBACK after ENGINE is released.
void update_stress(std::string_view device_id, std::span<const std::uint32_t> rr_ms, std::uint32_t confidence);

}  // namespace orvik::algo
