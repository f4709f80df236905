// What this program is: version, vendor profile, build type and the source
// revision it was built from (filled in at build time).
#pragma once

#include <string>
#include <string_view>

namespace tarsel {

struct BuildInfo {
  std::string_view version;     // "0.1.0"
  std::string_view profile;     // the vendor profile built in: "pendrix"
  std::string_view build_type;  // "RelWithDebInfo", "+address" for sanitizer builds
  std::string_view revision;    // git describe of the source, "unknown" outside git
};

BuildInfo Build();

// The program's version text.
const char* Version();

// One line for `tarsel --version` and the start-up log:
// "tarsel 0.1.0 (profile pendrix, RelWithDebInfo, revision 1a2b3c4d5e6f)".
std::string VersionLine();

}  // namespace tarsel
