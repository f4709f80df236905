// What this program is: version, vendor profile, build type and the source
// revision it was built from (filled in at build time).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarsel {

struct BuildInfo {
  std::string_view version;     // "0.1.0"
  std::string_view profile;     // the vendor profile built in: "pendrix"
  std::string_view build_type;  // "RelWithDebInfo", "+address" for sanitizer builds
  std::string_view revision;    // git describe of the source, "unknown" outside git
  // When the source was last committed (SOURCE_DATE_EPOCH when set), in
  // seconds since 1970; 0 when unknown. The program cannot have been built
  // before it.
  int64_t source_time = 0;
};

BuildInfo Build();

// The program's version text.
const char* Version();

// One line for `tarsel --version` and the start-up log:
// "tarsel 0.1.0 (profile pendrix, RelWithDebInfo, revision 1a2b3c4d5e6f)".
std::string VersionLine();

// Whether the system clock reads earlier than this program's source time: a
// board without a real-time clock whose time was never set (every
// certificate then looks not yet valid). False when the source time is unknown.
bool ClockBeforeBuild();

// Makes ClockBeforeBuild compare with `source_time` instead of the built-in
// one (0: back to the built-in one). For tests.
void SetSourceTimeForTest(int64_t source_time);

}  // namespace tarsel
