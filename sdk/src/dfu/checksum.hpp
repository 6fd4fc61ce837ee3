// Digests of firmware images: MD5 and SHA-256 as lower-case hex, and the standard
// reflected CRC-32 (check value 0xCBF43926 over "123456789").
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvik::dfu {

std::string md5_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::span<const std::uint8_t> data);
std::uint32_t crc32(std::span<const std::uint8_t> data);

}  // namespace orvik::dfu
