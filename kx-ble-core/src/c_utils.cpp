/*
 * Converts peripheral ids between text and sixteen raw bytes. Parsing strips an optional urn:uuid:
 * prefix and then braces, picks the layout from the remaining length and checks each character, so
 * malformed text gives an error and not a partial id.
 */
#include "kx-ble-core/src/c_utils.hpp"

#include <cctype>

#include <fmt/format.h>

#include "common/byte_text.hpp"

namespace kx_ble_core::c_utils {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

orvik::Result<PeripheralId> parse_peripheral_id(std::string_view text) {
  std::string_view s = text;
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.size() >= kUrn.size()) {
    bool urn = true;
    for (std::size_t i = 0; i < kUrn.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(s[i])) != kUrn[i]) urn = false;
    if (urn) s.remove_prefix(kUrn.size());
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);

  bool hyphenated;
  if (s.size() == 36) hyphenated = true;
  else if (s.size() == 32) hyphenated = false;
  else return orvik::err(fmt::format("invalid UUID length {} in \"{}\": expected 32 hex digits, optionally hyphenated", s.size(), text));

  PeripheralId id{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return orvik::err(fmt::format("invalid group separator at {} in UUID \"{}\"", i, text));
      continue;
    }
    int v = hex_value(s[i]);
    if (v < 0) return orvik::err(fmt::format("invalid character '{}' at {} in UUID \"{}\"", s[i], i, text));
    // The first digit of a pair fills the high half and the second is ORed into the low half: for
    // "a5", 10 << 4 gives 0xA0, then 5 makes it 0xA5. Both accepted lengths leave exactly 32
    // digits, so the index stays within 0 to 15.
    id[nibble / 2] = static_cast<std::uint8_t>(id[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return id;
}

std::string to_hyphenated_lower(const PeripheralId& u) { return orvik::uuid_text(u); }

}  // namespace kx_ble_core::c_utils
