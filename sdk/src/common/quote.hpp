// Debug-style quoting of text for log lines and debug forms: the text between double quotes,
// with quotes, backslashes and control characters escaped, so outside text cannot forge a line.
#pragma once

#include <string>
#include <string_view>

namespace orvik {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace orvik
