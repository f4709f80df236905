// How a scanned code appears in the log. A code is a credential: a log folder
// handed to support must not hold working tickets. So by default every line
// that names a code carries its fingerprint, the first 8 hexadecimal digits
// of the SHA-256 of its bytes, which anybody holding the ticket can compute
// (printf '%s' CODE | sha256sum | cut -c1-8) and nobody can turn back into a
// ticket of enough entropy. The setting log.codes = "clear" brings the code
// itself back into the QR and request lines, for debugging a reader.
//
// Safe from any thread; SetCodesInClear runs at start-up.
#pragma once

#include <string>
#include <string_view>

namespace tarsel::model {

inline constexpr const char* kCodesKey = "log.codes";

// The first 8 hexadecimal digits (lower case) of the SHA-256 of `code`.
std::string CodeFingerprint(std::string_view code);

void SetCodesInClear(bool clear);
bool CodesInClear();

// `code` as a log line shows it: its fingerprint, or the code itself while
// codes are logged in clear.
std::string LoggedCode(std::string_view code);

}  // namespace tarsel::model
