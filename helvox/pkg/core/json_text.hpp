#pragma once

#include <string>
#include <string_view>

namespace helvox {

// Appends `s` as a quoted JSON string: quotation mark, backslash and control
// characters escaped, <, > and & as \u003c, \u003e and \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, and every byte that is not part of valid UTF-8
// replaced by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

std::string QuoteJSON(std::string_view s);

}  // namespace helvox
