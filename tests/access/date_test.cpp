// The daily rule: the given date, written in its own zone, must be today's
// local date. Midnight, zones east and west of UTC and dates given in
// another zone than the local one.
#include <gtest/gtest.h>

#include <string>

#include "pkg/access/access.hpp"
#include "tests/access/fixture.hpp"
#include "tests/support/log_recorder.hpp"
#include "tests/support/scoped_time_zone.hpp"

namespace tarsel::access::test {
namespace {

using helvox::Error;
using std::chrono::seconds;
using testsupport::ScopedTimeZone;

// One row: the rules run with `now` as their clock and get `given` as the argument. `today` and
// `given_day` are the two dates the logged error has to name, each read in its own zone.
struct DateCase {
  const char* name;
  Time now;    // the local clock
  Time given;  // the date argument
  const char* today;
  const char* given_day;  // empty: the date test passes
};

// Offsets are east of UTC, as Wall takes them, and have no daylight saving. 14h and -10h lie
// exactly 24 hours apart, so one instant has the same time of day in both zones but dates one day
// apart.
constexpr auto kCET = 1h;
constexpr auto kEST = -5h;
constexpr auto kNepal = 5h + 45min;
constexpr auto kKiribati = 14h;
constexpr auto kHawaii = -10h;

// Instants and dates are varied apart from each other. In the first row 00:30 at UTC+1 and 23:30
// UTC are one instant, yet the dates read the 10th and the 9th, so the call is refused. In the
// 45-minute row, 00:10 less 5:45 gives 18:25 on the day before.
const DateCase kDateCases[] = {
    {"same instant written in UTC is still yesterday there",
     Wall(2026, 3, 10, 0, 30, 0, kCET), Wall(2026, 3, 9, 23, 30, 0, 0h), "2026-03-10",
     "2026-03-09"},
    {"local midnight is today", Wall(2026, 3, 10, 0, 0, 0, kCET),
     Wall(2026, 3, 10, 0, 0, 0, kCET), "2026-03-10", ""},
    {"one second before local midnight is yesterday", Wall(2026, 3, 10, 0, 0, 0, kCET),
     Wall(2026, 3, 9, 23, 59, 59, kCET), "2026-03-10", "2026-03-09"},
    {"late evening against this morning", Wall(2026, 3, 10, 23, 59, 59, kCET),
     Wall(2026, 3, 10, 0, 0, 0, kCET), "2026-03-10", ""},
    {"west of UTC: the same instant in UTC is already tomorrow",
     Wall(2026, 3, 10, 23, 30, 0, kEST), Wall(2026, 3, 11, 4, 30, 0, 0h), "2026-03-10",
     "2026-03-11"},
    {"west of UTC: a UTC instant of the next day that is still today here",
     Wall(2026, 3, 10, 23, 30, 0, kEST), Wall(2026, 3, 10, 23, 0, 0, kEST), "2026-03-10", ""},
    {"a zone with a 45-minute offset", Wall(2026, 3, 10, 0, 10, 0, kNepal),
     Wall(2026, 3, 9, 18, 25, 0, 0h), "2026-03-10", "2026-03-09"},
    // 31 hours apart, yet both on the 10th where each is written.
    {"a different UTC day, the same date in its own zone", Wall(2026, 3, 10, 1, 0, 0, kKiribati),
     Wall(2026, 3, 10, 8, 0, 0, kHawaii), "2026-03-10", ""},
    {"the same instant, a different date in its own zone", Wall(2026, 3, 10, 1, 0, 0, kKiribati),
     Wall(2026, 3, 9, 1, 0, 0, kHawaii), "2026-03-10", "2026-03-09"},
    {"new year across the date line", Wall(2027, 1, 1, 0, 0, 1, kKiribati),
     Wall(2026, 12, 31, 10, 0, 1, 0h), "2027-01-01", "2026-12-31"},
};

TEST(DateTest, EnterUsesTheGivenDatesOwnZone) {
  for (const auto& c : kDateCases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedLogRecorder recorder(helvox::log::Level::Info);
    // New rules for each row: the holder is "h" throughout, so a shared object would carry the
    // count and the first call's values into the next row.
    access rules(std::make_shared<FixedClock>(c.now));
    Error err = rules.Enter("h", c.given, 5, false, true);
    if (std::string(c.given_day).empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(rules.Find("h")->Entries, 1);
      continue;
    }
    EXPECT_EQ(err, ErrDateOutOfRange) << err.Message();
    // The refused call still leaves a record behind, with nothing counted.
    EXPECT_EQ(rules.Find("h")->Entries, 0);
    auto logged = recorder->WithMessage("date out of range");
    // Has to stop the test on failure, because the next check indexes the first entry.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].Get("error"), std::string("date is not valid should be ") + c.today +
                                          ", not " + c.given_day);
  }
}

// Exit returns the fixed error, while Register returns the text with both dates itself. Both pairs
// of calls use the same instant twice, so only the offset decides between refusal and success.
TEST(DateTest, ExitAndRegisterApplyTheSameTest) {
  // 00:30 at UTC+1; the given instant is the same, written in UTC.
  const Time now = Wall(2026, 3, 10, 0, 30, 0, kCET);
  const Time utc = Wall(2026, 3, 9, 23, 30, 0, 0h);
  const Time local = Wall(2026, 3, 10, 0, 30, 0, kCET);
  access rules(std::make_shared<FixedClock>(now));
  EXPECT_EQ(rules.Exit("h", utc, 1, false, true), ErrDateOutOfRange);
  EXPECT_FALSE(rules.Exit("h", local, 1, false, true));
  EXPECT_EQ(rules.Register("r", utc, 1, false).Message(),
            "date is not valid should be 2026-03-10, not 2026-03-09");
  EXPECT_FALSE(rules.Register("r", local, 1, false));
}

// Both texts use the time's own offset, and an offset of 0 is written as Z. Half a second before
// 1970 must give 23:59:59 on 31 December; cutting toward zero would give midnight on 1 January
// 1970.
TEST(DateTest, TimeTexts) {
  struct {
    Time t;
    const char* date;
    const char* rfc3339;
  } cases[] = {
      {Wall(2026, 3, 10, 9, 30, 5, 1h), "2026-03-10", "2026-03-10T09:30:05+01:00"},
      {Wall(2026, 3, 10, 23, 59, 59, -(9h + 30min)), "2026-03-10", "2026-03-10T23:59:59-09:30"},
      {Wall(2024, 2, 29, 0, 0, 0, 0h), "2024-02-29", "2024-02-29T00:00:00Z"},
      // Before 1970: whole seconds round down, not toward zero.
      {In(std::chrono::system_clock::time_point{} - 500ms, 0s), "1969-12-31",
       "1969-12-31T23:59:59Z"},
      {Wall(1700, 3, 1, 6, 7, 8, -3h), "1700-03-01", "1700-03-01T06:07:08-03:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateText(c.t), c.date);
    EXPECT_EQ(FormatTime(c.t), c.rfc3339);
  }
}

TEST(DateTest, SystemClockIsInTheLocalZone) {
  // POSIX zone strings count hours west of UTC as positive, so "EST5" means -5h and "NPT-5:45"
  // means +5:45. None of them names a daylight-saving rule, so the expected offset holds on any
  // date the test runs.
  struct {
    const char* tz;
    seconds offset;
  } zones[] = {{"UTC0", 0s}, {"EST5", -5h}, {"NPT-5:45", 5h + 45min}, {"LINT-14", 14h}};
  for (const auto& z : zones) {
    SCOPED_TRACE(z.tz);
    // Must be in place before Now and Local are called, since both are expected to follow this
    // row's zone.
    ScopedTimeZone tz(z.tz);
    auto before = std::chrono::system_clock::now();
    Time now = SystemClock()->Now();
    EXPECT_EQ(now.offset, z.offset);
    // `before` is taken first, so the clock may not read earlier. This also means that Now must
    // keep the fraction of a second. The 5s below is slack for a slow machine.
    EXPECT_GE(now.instant, before);
    EXPECT_LE(now.instant - before, 5s);
    EXPECT_EQ(Local(Wall(2026, 3, 10, 12, 0, 0, 0h).instant).offset, z.offset);
  }
}

}  // namespace
}  // namespace tarsel::access::test
