// Text forms of bytes and 128-bit UUIDs for log lines and debug forms, one source for all layers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace orvik {

// "[0a, ff, 01]"
std::string hex_list(std::span<const std::uint8_t> bytes);
// "[10, 255, 1]"
std::string dec_list(std::span<const std::uint8_t> bytes);
// "4de5a20c-0001-ae20-bf63-0242ac130002"
std::string uuid_text(const std::array<std::uint8_t, 16>& u);

}  // namespace orvik
