// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), as byte
// strings appear in the records' JSON form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace helvox::model {

void AppendBase64(std::string& out, std::string_view bytes);
std::string EncodeBase64(std::string_view bytes);

// Strict decoding: the length is a multiple of four, only alphabet characters
// and trailing padding, no white space, and the unused bits of the last group
// are zero. Returns nothing for any other text.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace helvox::model
