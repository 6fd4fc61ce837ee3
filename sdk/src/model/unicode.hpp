// Full Unicode upper-casing of UTF-8 text, the same mapping as Python's str.upper().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::model {

// Bytes that are not valid UTF-8 are copied unchanged.
std::string to_upper_full(std::string_view utf8);

// The smallest index >= `pos` that starts a character (or the end of the text).
std::size_t next_char_boundary(std::string_view utf8, std::size_t pos);

}  // namespace orvik::model
