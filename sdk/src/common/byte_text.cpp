/*
 * Formats bytes in the order they are stored, with the separator put before every element but the
 * first, so an empty span gives "[]".
 */
#include "common/byte_text.hpp"

#include <fmt/format.h>

#include <iterator>

namespace orvik {

std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two digits and a separator per byte plus the brackets: 3 bytes reserve 14 and use 12.
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
  }
  out += ']';
  return out;
}

std::string dec_list(std::span<const std::uint8_t> bytes) {
  std::string out;
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  out += ']';
  return out;
}

std::string uuid_text(const std::array<std::uint8_t, 16>& u) {
  // Dashes follow bytes 4, 6, 8 and 10.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                     u[15]);
}

}  // namespace orvik
