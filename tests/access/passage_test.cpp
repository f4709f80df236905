// Enter, Exit and Register on one holder: each case replays some calls on a
// fresh rules object, then checks what one more call returns, what the
// holder's record holds afterwards and the log entry that call wrote.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pkg/access/access.hpp"
#include "tests/access/fixture.hpp"
#include "tests/support/log_recorder.hpp"

namespace tarsel::access::test {
namespace {

using helvox::Error;
using testsupport::ScopedLogRecorder;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A date argument with the text the log writes for it.
struct Date {
  // What the rules receive. `text` is kept by hand beside it, so a change to one needs the same
  // change to the other.
  Time time;
  const char* text;
};

// "Today" for every case is 10 March 2026, 14:00 at UTC+1.
const Time kNow = Wall(2026, 3, 10, 14, 0, 0, 1h);
// The hour differs from kNow's 14:00 on purpose: a test that compared instants instead of dates
// would refuse it.
const Date kToday{Wall(2026, 3, 10, 9, 30, 0, 1h), "2026-03-10T09:30:00+01:00"};
const Date kYesterday{Wall(2026, 3, 9, 9, 30, 0, 1h), "2026-03-09T09:30:00+01:00"};
// Differs from kNow in year and in zone, for the calls where an admin may give any date and for
// checking that the first call's date is kept as written.
const Date kLastYear{Wall(2025, 3, 10, 9, 30, 0, -5h), "2025-03-10T09:30:00-05:00"};
// The text belongs to kNow and kYesterday together; moving either one changes it.
constexpr char kWrongDate[] = "date is not valid should be 2026-03-10, not 2026-03-09";
constexpr char kUid[] = "holder-7";

enum class Op { Enter, Exit, Register };

// A call held as data, so that a case can list its preparation and its tested call alike and Apply
// can replay both.
struct Call {
  Op op;
  Date date;
  int64_t total;
  bool admin;
  bool record;
};

// The defaults describe an ordinary holder whose passage is recorded, so a case spells out only
// what departs from that.
Call Enter(Date d, int64_t total, bool admin = false, bool record = true) {
  return {Op::Enter, d, total, admin, record};
}
Call Exit(Date d, int64_t total, bool admin = false, bool record = true) {
  return {Op::Exit, d, total, admin, record};
}
// Register has no such argument, so the last value only fills the field and Apply never passes it
// on.
Call Register(Date d, int64_t total, bool admin = false) {
  return {Op::Register, d, total, admin, false};
}

// Works through the Accesser interface, and with one holder, so all calls of a case meet the same
// record.
Error Apply(Accesser& rules, const Call& c) {
  switch (c.op) {
    case Op::Enter: return rules.Enter(kUid, c.date.time, c.total, c.admin, c.record);
    case Op::Exit: return rules.Exit(kUid, c.date.time, c.total, c.admin, c.record);
    case Op::Register: return rules.Register(kUid, c.date.time, c.total, c.admin);
  }
  // Reached only if `op` holds none of the enumerators. The error then fails the text check, as no
  // case expects this wording.
  return Error::New("unknown operation");
}

// One row of the table. `before` builds up the state, `call` is the one under test, and the
// remaining members describe the outcome of that call alone.
struct Case {
  std::string name;
  std::vector<Call> before;
  Call call;
  // Left empty for a success and also for Register's refusals, which are checked by `text` only.
  Error fixed;       // the fixed error the call returns, compared by identity
  std::string text;  // the text of the error it returns; empty: none
  int64_t entries;
  InOut inout;
  std::string message;  // the one entry the call writes; empty: none
  Fields tail;          // its fields after Uid, TotalEntries, Date and isAdmin
};

// The limit is reported in different words: this detail with the number goes into the log's error
// field, kAtLimit is both the returned error's text and the log message, and Register returns its
// own text without a number.
const std::string kLimit2 = "user has reached the maximum number of entries: 2";
const std::string kAtLimit = "reached the maximum number of entries";

// Built when the test runs, not during static initialisation, as the rows copy error objects from
// the access package. The row that skips the limit test runs with a limit of 1: Enter makes the
// count 1, the admin Register 2, Exit 1 again, and the last Enter passes to 2 because the previous
// passage was an exit.
std::vector<Case> Cases() {
  const Call e2 = Enter(kToday, 2);
  return {
      {"first Enter counts", {}, e2, {}, "", 1, INOUT_ENTRY, "User entered",
       {{"Entries", "1"}, {"InOut", "1"}}},
      {"second Enter reaches the limit", {e2}, e2, {}, "", 2, INOUT_ENTRY, "User entered",
       {{"Entries", "2"}, {"InOut", "1"}}},
      {"third Enter is refused at the limit", {e2, e2}, e2, ErrMaxEntriesReached, kAtLimit, 2,
       INOUT_ENTRY, kAtLimit, {{"error", kLimit2}}},
      {"Exit after the refusal", {e2, e2, e2}, Exit(kToday, 2), {}, "", 1, INOUT_EXIT,
       "User exited", {{"Entries", "1"}, {"InOut", "2"}}},
      {"Enter after an exit", {e2, e2, e2, Exit(kToday, 2)}, e2, {}, "", 2, INOUT_ENTRY,
       "User entered", {{"Entries", "2"}, {"InOut", "1"}}},
      {"Enter after an exit skips the limit test",
       {Enter(kToday, 1), Register(kToday, 1, true), Exit(kToday, 1)}, Enter(kToday, 1), {}, "",
       2, INOUT_ENTRY, "User entered", {{"Entries", "2"}, {"InOut", "1"}}},
      {"Enter with yesterday's date", {}, Enter(kYesterday, 2), ErrDateOutOfRange,
       "date out of range", 0, INOUT_NONE, "date out of range", {{"error", kWrongDate}}},
      {"admin Enter with any date", {}, Enter(kLastYear, 2, true), {}, "", 1, INOUT_ENTRY,
       "Admin entered", {{"Entries", "1"}, {"InOut", "1"}}},
      {"admin Enter past the limit", {e2, e2}, Enter(kYesterday, 2, true), {}, "", 3,
       INOUT_ENTRY, "Admin entered", {{"Entries", "3"}, {"InOut", "1"}}},
      {"Exit on a count of 0 keeps 0", {}, Exit(kToday, 2), {}, "", 0, INOUT_EXIT,
       "User exited", {{"Entries", "0"}, {"InOut", "2"}}},
      {"admin Exit on a count of 0 goes below 0", {}, Exit(kToday, 2, true), {}, "", -1,
       INOUT_EXIT, "Admin exited", {{"Entries", "-1"}, {"InOut", "2"}}},
      {"Exit with yesterday's date", {e2}, Exit(kYesterday, 2), ErrDateOutOfRange,
       "date out of range", 1, INOUT_ENTRY, "date out of range", {{"error", kWrongDate}}},
      {"Enter without recording changes nothing", {}, Enter(kToday, 2, false, false), {}, "", 0,
       INOUT_NONE, "", {}},
      {"Enter without recording still meets the limit", {e2, e2}, Enter(kToday, 2, false, false),
       ErrMaxEntriesReached, kAtLimit, 2, INOUT_ENTRY, kAtLimit, {{"error", kLimit2}}},
      {"Enter without recording still meets the date test", {}, Enter(kYesterday, 2, false, false),
       ErrDateOutOfRange, "date out of range", 0, INOUT_NONE, "date out of range",
       {{"error", kWrongDate}}},
      {"Exit without recording changes nothing", {e2}, Exit(kToday, 2, false, false), {}, "", 1,
       INOUT_ENTRY, "", {}},
      // The stored limit, date and admin flag are the first call's; the date
      // test and the admin branch take the current call's arguments.
      {"a known holder keeps its first values", {Enter(kLastYear, 1, true)}, Enter(kToday, 9),
       ErrMaxEntriesReached, kAtLimit, 1, INOUT_ENTRY, kAtLimit,
       {{"error", "user has reached the maximum number of entries: 1"}}},
      {"Register counts without an entry", {}, Register(kToday, 2), {}, "", 1, INOUT_NONE, "",
       {}},
      {"Register at the limit", {Register(kToday, 1)}, Register(kToday, 1), {},
       "user has reached the maximum number of entries", 1, INOUT_NONE, "", {}},
      {"Register with yesterday's date", {}, Register(kYesterday, 1), {}, kWrongDate, 0,
       INOUT_NONE, "", {}},
      {"admin Register with any date past the limit", {Register(kToday, 1)},
       Register(kYesterday, 1, true), {}, "", 2, INOUT_NONE, "", {}},
  };
}

// Uid, TotalEntries, Date and isAdmin come from the holder's first call.
Fields Head(const Case& c) {
  // The earliest call made the record, even when the tested call has other arguments. For the
  // known holder this gives a limit of 1, last year's date and isAdmin true, though the tested
  // call passes 9, today and false.
  const Call& first = c.before.empty() ? c.call : c.before.front();
  return {{"Uid", kUid},
          {"TotalEntries", std::to_string(first.total)},
          {"Date", first.date.text},
          {"isAdmin", first.admin ? "true" : "false"}};
}

// Keeps the order of the fields, so comparing the result also catches a swapped, missing or
// additional field.
Fields FieldsOf(const testsupport::LoggedEntry& e) {
  Fields out;
  for (const auto& f : e.fields) out.emplace_back(f.key, f.value);
  return out;
}

TEST(Passages, EdgeCases) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // The lowest level used here, so that a row expecting no entry would also notice one written
    // below Info.
    ScopedLogRecorder recorder(helvox::log::Level::Trace);
    access rules(std::make_shared<FixedClock>(kNow));
    // Results are dropped because some preparing calls are meant to be refused, such as the third
    // Enter before "Exit after the refusal".
    for (const Call& call : c.before) (void)Apply(rules, call);
    // Without this the entries of the preparing calls would count toward the single entry expected
    // below.
    recorder->Clear();

    Error err = Apply(rules, c.call);

    if (c.fixed) {
      EXPECT_EQ(err, c.fixed) << err.Message();
    }
    // Runs for every row: an empty text stands for success, so an unexpected error shows up here
    // even when `fixed` is empty.
    EXPECT_EQ(err.Message(), c.text);
    auto record = rules.Find(kUid);
    // A record is expected after every call, including a refused one and one made without
    // recording.
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Entries, c.entries);
    EXPECT_EQ(record->InOut, c.inout);
    auto entries = recorder->Entries();
    if (c.message.empty()) {
      // The streamed part is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(entries.empty()) << entries.front().message;
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, helvox::log::Level::Info);
    EXPECT_EQ(entries[0].message, c.message);
    Fields want = Head(c);
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(FieldsOf(entries[0]), want);
  }
}

// The limit of 1 is used up by "a" and must not touch "b". The last check shows that Find does not
// create a record for a holder it does not know.
TEST(Passages, HoldersAreCountedApart) {
  access rules(std::make_shared<FixedClock>(kNow));
  ASSERT_FALSE(rules.Enter("a", kToday.time, 1, false, true));
  EXPECT_FALSE(rules.Enter("b", kToday.time, 1, false, true));
  EXPECT_EQ(rules.Enter("a", kToday.time, 1, false, true), ErrMaxEntriesReached);
  EXPECT_EQ(rules.Find("a")->Entries, 1);
  EXPECT_EQ(rules.Find("b")->Entries, 1);
  EXPECT_FALSE(rules.Find("c").has_value());
}

// The first call is an Exit, so Enter is not what makes a record special. The second differs in
// limit, date and admin flag, and none of the three may replace the stored value.
TEST(Passages, RecordKeepsTheFirstCallsValues) {
  access rules(std::make_shared<FixedClock>(kNow));
  ASSERT_FALSE(rules.Exit("h", kLastYear.time, 5, true, true));
  ASSERT_FALSE(rules.Enter("h", kToday.time, 9, false, true));
  auto record = rules.Find("h");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Uid, "h");
  EXPECT_EQ(record->TotalEntries, 5);
  EXPECT_EQ(record->Date.instant, kLastYear.time.instant);
  // Checked apart from the instant, because the same instant in another zone can fall on another
  // date.
  EXPECT_EQ(record->Date.offset, kLastYear.time.offset);
  EXPECT_TRUE(record->isAdmin);
}

TEST(Passages, NothingIsLoggedBelowInfo) {
  ScopedLogRecorder recorder(helvox::log::Level::Warn);
  access rules(std::make_shared<FixedClock>(kNow));
  EXPECT_FALSE(rules.Enter("h", kToday.time, 1, false, true));
  // The count already stands at the limit of 1 here, so this also shows that the date is tested
  // before the limit.
  EXPECT_EQ(rules.Enter("h", kYesterday.time, 1, false, true), ErrDateOutOfRange);
  EXPECT_TRUE(recorder->Entries().empty());
  EXPECT_EQ(rules.Find("h")->Entries, 1) << "a held-back entry must not hold back the count";
}

}  // namespace
}  // namespace tarsel::access::test
