// The enum values exposed to Python as small classes: one record type per class, holding
// the member's number, with the constructor mappings (an unknown number gives the default
// member, never an error) and the member names.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace orvik::model {

struct EnumMember {
  std::int64_t value;
  std::string_view name;
};

// Numbering of the Python class: Disconnected 0, Connecting 1, Connected 2, Disconnecting 3.
struct ConnectionStateValue { std::uint8_t value = 0; };
struct MsgTypeValue { std::uint8_t value = 2; };
struct ImuSrValue { std::uint16_t value = 25; };
struct EegFtValue { std::uint8_t value = 0; };
struct WearDetectionModeValue { std::uint8_t value = 0; };
struct AncModeValue { std::uint8_t value = 0; };
struct AncLevelValue { std::uint8_t value = 0; };
struct VolumeKeyActionValue { std::uint8_t value = 0; };
struct KeyActionValue { std::uint8_t value = 0; };
struct ContactQualityValue { std::uint8_t value = 0; };

MsgTypeValue msg_type_from(std::int64_t v);
ImuSrValue imu_sr_from(std::int64_t v);
EegFtValue eeg_ft_from(std::int64_t v);
WearDetectionModeValue wear_detection_mode_from(std::int64_t v);
AncModeValue anc_mode_from(std::int64_t v);
AncLevelValue anc_level_from(std::int64_t v);
VolumeKeyActionValue volume_key_action_from(std::int64_t v);
KeyActionValue key_action_from(std::int64_t v);

// Members in declaration order.
std::span<const EnumMember> connection_state_members();
std::span<const EnumMember> msg_type_members();
std::span<const EnumMember> imu_sr_members();
std::span<const EnumMember> eeg_ft_members();
std::span<const EnumMember> wear_detection_mode_members();
std::span<const EnumMember> anc_mode_members();
std::span<const EnumMember> anc_level_members();
std::span<const EnumMember> volume_key_action_members();
std::span<const EnumMember> key_action_members();
std::span<const EnumMember> contact_quality_members();

// The member name of `value` in `members` ("?" when none has it).
std::string_view member_name(std::span<const EnumMember> members, std::int64_t value);

}  // namespace orvik::model
