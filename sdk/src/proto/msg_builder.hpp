// Frames on the wire: "MRVN" 02 20 01, payload length (u16 LE), source module,
// destination module, 00, the payload, then CRC-16/MODBUS (u16 LE) of all before it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/byte_text.hpp"
#include "common/result.hpp"

namespace orvik::proto {

inline constexpr std::uint8_t MODULE_APP = 0;
inline constexpr std::uint8_t MODULE_MCU = 1;
inline constexpr std::size_t HEADER_LEN = 12;
inline constexpr std::size_t CRC_LEN = 2;
inline constexpr std::size_t MAX_PAYLOAD_LEN = 0xFFFF;

// The message family of a frame.
enum class BuilderType : std::uint8_t { Orvik = 2, Varnel = 15 };

// "Orvik" for 2, "Varnel" for every other value.
std::string_view builder_type_name(BuilderType t);

struct MsgBuilder {
  std::vector<std::uint8_t> header_prefix;  // "MRVN" 0x02 0x20 0x01
  BuilderType builder_type = BuilderType::Orvik;
  std::uint8_t header_version = 2;
  std::uint8_t header_v2_extra = 0;
};

// The process-wide builder settings, created on first use (thread-safe) and read-only after.
const MsgBuilder& MSG_BUILDER();

// The seven prefix bytes every frame starts with.
inline constexpr std::array<std::uint8_t, 7> HEADER_PREFIX = {'M', 'R', 'V', 'N', 0x02, 0x20, 0x01};

std::uint16_t crc16(std::span<const std::uint8_t> data);

// One frame around `payload`. A payload that the 16-bit length field cannot describe is
// refused rather than framed with a wrong length.
Result<std::vector<std::uint8_t>> encode_frame(std::span<const std::uint8_t> payload, std::uint8_t src_module,
                                               std::uint8_t dst_module);

// Byte strings as "[0a, ff, 01]" and "[10, 255, 1]" (common/byte_text.hpp).
using ::orvik::dec_list;
using ::orvik::hex_list;

}  // namespace orvik::proto

template <>
struct fmt::formatter<orvik::proto::BuilderType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(orvik::proto::BuilderType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(orvik::proto::builder_type_name(t), ctx);
  }
};
