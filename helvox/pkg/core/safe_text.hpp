// Text from outside (network, devices, files) made safe for a terminal or a
// line-oriented log: it can neither start a new line nor carry a terminal
// escape sequence.
#pragma once

#include <string>
#include <string_view>

namespace helvox {

// `s` with every C0 control byte, DEL, C1 control (U+0080..U+009F), line or
// paragraph separator (U+2028, U+2029) and every byte that is not part of
// valid UTF-8 written as an escape: \n, \r, \t, \\ and \xNN / \u2028. Printable
// text, including valid UTF-8 beyond ASCII, stays as it is.
std::string EscapeControls(std::string_view s);

// EscapeControls between double quotes, with a quotation mark escaped as \".
std::string QuoteText(std::string_view s);

// At most `limit` bytes of `s` (never cutting a UTF-8 sequence in two); when
// shortened, followed by "...(N bytes)" with the full length.
std::string Truncate(std::string_view s, size_t limit);

}  // namespace helvox
