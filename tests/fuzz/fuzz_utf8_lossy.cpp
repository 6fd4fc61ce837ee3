// Device-information texts come from the peripheral as arbitrary bytes. Their text form must
// always be well-formed UTF-8, keep well-formed input unchanged, and replace at least one
// maximal subpart per ill-formed spot.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kx-ble-core/src/connect.hpp"

namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed there.
std::size_t valid_at(const std::uint8_t* s, std::size_t n, std::size_t i) {
  const std::uint8_t c = s[i];
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
  else return 0;
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool well_formed(const std::uint8_t* s, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    std::size_t len = valid_at(s, n, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::string text = kx_ble_core::connect::utf8_lossy(bytes);
  const auto* out = reinterpret_cast<const std::uint8_t*>(text.data());
  if (!well_formed(out, text.size())) std::abort();
  if (well_formed(data, size) && text != std::string(bytes.begin(), bytes.end())) std::abort();
  // Each replacement stands for at least one input byte.
  std::size_t replacements = 0;
  for (std::size_t at = text.find("\xEF\xBF\xBD"); at != std::string::npos; at = text.find("\xEF\xBF\xBD", at + 3))
    ++replacements;
  if (text.size() > size + 2 * replacements) std::abort();
  return 0;
}
