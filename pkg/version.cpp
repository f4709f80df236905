/*
 * Formats the build details as text and tells whether the system clock reads earlier than the
 * source time, which a process-wide atomic replaces when it is not 0.
 */
#include "pkg/version.hpp"

#include <atomic>

namespace tarsel {

const char* Version() { return Build().version.data(); }

std::string VersionLine() {
  BuildInfo b = Build();
  return "tarsel " + std::string(b.version) + " (profile " + std::string(b.profile) + ", " +
         std::string(b.build_type) + ", revision " + std::string(b.revision) + ")";
}

namespace {
std::atomic<int64_t> g_source_time_for_test{0};
}  // namespace

bool ClockBeforeBuild() {
  int64_t source_time = g_source_time_for_test.load();
  if (source_time == 0) source_time = Build().source_time;
  // Covers 0 from both places, and a negative override too.
  if (source_time <= 0) return false;
  return std::chrono::system_clock::now() < std::chrono::system_clock::from_time_t(source_time);
}

void SetSourceTimeForTest(int64_t source_time) { g_source_time_for_test = source_time; }

}  // namespace tarsel
