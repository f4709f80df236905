// Today's date on the local clock, as log file names carry it.
#pragma once

#include <ctime>
#include <string>

namespace tarsel::testsupport {

// Today's local date as YYYY-MM-DD.
inline std::string Today() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace tarsel::testsupport
