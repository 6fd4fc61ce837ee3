/*
 * Uppercases UTF-8 text and finds character boundaries in it. The conversion decodes one character
 * at a time, handles ASCII by arithmetic, and looks the others up in a table whose rows can expand
 * one character into several. Bytes that do not decode are copied as they are, so malformed input
 * neither stops the conversion nor gets lost.
 */
#include "model/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace orvik::model {

namespace {

// One mapping: the source character and the first len entries of up, which replace it; len must
// not exceed 3.
struct UpperRow {
  char32_t cp;
  std::uint8_t len;
  char32_t up[3];
};

// Rows must be in ascending order of cp, because the lookup is a binary search.
constexpr UpperRow kUpper[] = {
#include "model/unicode_upper_table.inc"
};

// Encodes in one to four bytes by magnitude, six bits per trailing byte: U+00C9 becomes C3 89. It
// does not check the range, so the table has to hold valid characters.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one character at `i`; returns its length in bytes, 0 for an invalid sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t c;
  if (b0 < 0x80) { out = b0; return 1; }
  if ((b0 & 0xE0) == 0xC0) { len = 2; c = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; c = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; c = b0 & 0x07; }
  else return 0;
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // within bounds.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // Smallest character allowed for each length, indexed by len. It rejects overlong forms: C0 80
  // decodes to 0, which is below 0x80. Surrogates and values above 0x10FFFF are refused as well,
  // and out is left unwritten.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return len;
}

}  // namespace

std::string to_upper_full(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t len = decode(s, i, c);
    if (len == 0) {
      // Moves on by a single byte, so decoding resumes at the very next one and a valid character
      // right after a bad byte is still recognised.
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c));
    } else {
      auto it = std::lower_bound(std::begin(kUpper), std::end(kUpper), c,
                                 [](const UpperRow& r, char32_t v) { return r.cp < v; });
      if (it != std::end(kUpper) && it->cp == c) {
        for (std::uint8_t k = 0; k < it->len; ++k) put_utf8(out, it->up[k]);
      } else {
        // A character without a row keeps its original bytes.
        out.append(s.substr(i, len));
      }
    }
    i += len;
  }
  return out;
}

std::size_t next_char_boundary(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  // A position past the end is clamped to the size. In the two-byte text C3 A9, position 1 is a
  // continuation byte and moves to 2, while position 0 stays.
  return std::min(pos, s.size());
}

}  // namespace orvik::model
