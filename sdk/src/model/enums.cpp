/*
 * Turns raw integers into members of the enum classes shown to Python, and lists those members by
 * number and name. Each conversion first cuts the 64-bit input to its low bits and only then tests
 * it for membership, falling back to the same default the value type has in the header. The
 * accepted numbers are written out in the conversions and not read from the tables, so a new
 * member has to be added in both places.
 */
#include "model/enums.hpp"

namespace orvik::model {

namespace {
constexpr EnumMember kConnectionState[] = {{0, "Disconnected"}, {1, "Connecting"}, {2, "Connected"}, {3, "Disconnecting"}};
constexpr EnumMember kMsgType[] = {{2, "Orvik"}, {15, "Varnel"}};
constexpr EnumMember kImuSr[] = {{25, "ImuSampleRate25hz"},   {50, "ImuSampleRate50hz"},
                                 {100, "ImuSampleRate100hz"}, {200, "ImuSampleRate200hz"},
                                 {400, "ImuSampleRate400hz"}, {800, "ImuSampleRate800hz"}};
constexpr EnumMember kEegFt[] = {{0, "None"}, {1, "EegFilter50hz"}, {2, "EegFilter60hz"}, {4, "EegFilterBandpass"}};
constexpr EnumMember kWearDetectionMode[] = {{0, "Off"}, {1, "PauseResume"}, {2, "PauseOnly"}};
constexpr EnumMember kAncMode[] = {{0, "Off"}, {1, "On"}, {2, "Transparency"}};
constexpr EnumMember kAncLevel[] = {{0, "None"}, {10, "Deep"}, {11, "Medium"}, {12, "Light"}};
// Numbers are not interchangeable with kKeyAction: 4 is NextTrack here but VolumeUp there.
constexpr EnumMember kVolumeKeyAction[] = {{0, "None"}, {4, "NextTrack"}, {5, "PrevTrack"}};
constexpr EnumMember kKeyAction[] = {{0, "None"},     {1, "PlayPause"},  {2, "NextTrack"},      {3, "PrevTrack"},
                                     {4, "VolumeUp"}, {5, "VolumeDown"}, {6, "VoiceAssistant"}, {7, "AncToggle"}};
constexpr EnumMember kContactQuality[] = {{0, "Unknown"}, {1, "Good"}, {2, "Poor"}, {3, "Off"}};

// Keeps the value modulo 256, so wide inputs wrap before the member test: 257 counts as 1 and -1
// as 255.
std::uint8_t low8(std::int64_t v) { return static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) & 0xFF); }
}  // namespace

MsgTypeValue msg_type_from(std::int64_t v) { return {static_cast<std::uint8_t>(low8(v) == 15 ? 15 : 2)}; }

ImuSrValue imu_sr_from(std::int64_t v) {
  // Sixteen bits are kept because 400 and 800 do not fit in a byte; 65586 still wraps to 50.
  const auto low = static_cast<std::uint16_t>(static_cast<std::uint64_t>(v) & 0xFFFF);
  switch (low) {
    case 50: case 100: case 200: case 400: case 800: return {low};
    // 25 is a member as well as the default, so it needs no case of its own.
    default: return {25};
  }
}

EegFtValue eeg_ft_from(std::int64_t v) {
  const auto low = low8(v);
  // Members do not combine as flags: 3 gives 0, not both filters.
  return {static_cast<std::uint8_t>(low == 1 || low == 2 || low == 4 ? low : 0)};
}

WearDetectionModeValue wear_detection_mode_from(std::int64_t v) {
  const auto low = low8(v);
  return {static_cast<std::uint8_t>(low == 1 || low == 2 ? low : 0)};
}

AncModeValue anc_mode_from(std::int64_t v) {
  const auto low = low8(v);
  return {static_cast<std::uint8_t>(low == 1 || low == 2 ? low : 0)};
}

AncLevelValue anc_level_from(std::int64_t v) {
  const auto low = low8(v);
  return {static_cast<std::uint8_t>(low >= 10 && low <= 12 ? low : 0)};
}

VolumeKeyActionValue volume_key_action_from(std::int64_t v) {
  const auto low = low8(v);
  return {static_cast<std::uint8_t>(low == 4 || low == 5 ? low : 0)};
}

KeyActionValue key_action_from(std::int64_t v) {
  // Tested on 32 bits, unlike the byte-wide conversions: 257 stays out of range and gives 0, where
  // low8 would have made it 1.
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & 0xFFFFFFFFu);
  return {static_cast<std::uint8_t>(low >= 1 && low <= 7 ? low : 0)};
}

std::span<const EnumMember> connection_state_members() { return kConnectionState; }
std::span<const EnumMember> msg_type_members() { return kMsgType; }
std::span<const EnumMember> imu_sr_members() { return kImuSr; }
std::span<const EnumMember> eeg_ft_members() { return kEegFt; }
std::span<const EnumMember> wear_detection_mode_members() { return kWearDetectionMode; }
std::span<const EnumMember> anc_mode_members() { return kAncMode; }
std::span<const EnumMember> anc_level_members() { return kAncLevel; }
std::span<const EnumMember> volume_key_action_members() { return kVolumeKeyAction; }
std::span<const EnumMember> key_action_members() { return kKeyAction; }
std::span<const EnumMember> contact_quality_members() { return kContactQuality; }

// Compares the full 64-bit value without wrapping, so a raw number should go through its
// conversion first.
std::string_view member_name(std::span<const EnumMember> members, std::int64_t value) {
  for (const auto& m : members)
    if (m.value == value) return m.name;
  return "?";
}

}  // namespace orvik::model
