// Durations in the settings ("72h", "30m", "45s", "90d", bare seconds).
#include <gtest/gtest.h>

#include "pkg/config/settings.hpp"

namespace tarsel::config {
namespace {

using std::chrono::seconds;

TEST(ParseDuration, TakesEachUnitAndRefusesWhatTheClockCannotHold) {
  struct Case {
    const char* text;
    int64_t want;  // seconds; 0: refused
  };
  const Case cases[] = {
      {"45", 45},
      {"45s", 45},
      {"30m", 1800},
      {"72h", 259200},
      {"90d", 7776000},
      {"36600d", 36600LL * 86400},  // 100 years
      {"36601d", 0},
      {"1000000000000d", 0},  // would wrap when multiplied out
      {"9223372036854775807", 0},
      {"0", 0},
      {"-5s", 0},
      {"", 0},
      {"5 s", 0},
      {"5w", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    if (c.want == 0) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, seconds(c.want));
    }
  }
}

}  // namespace
}  // namespace tarsel::config
