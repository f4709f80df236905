// What the journal shows of itself: the health report's member "journal" in
// each state, and the metrics, linted by the real promtool where installed.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <fstream>

#include "pkg/health/health.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/server/api/status/health.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::journal {
namespace {

using namespace std::chrono_literals;

// Everything but the journal is the same for each case. The snapshot takes its own time, a moment
// after the caller worked out the age of the oldest pending event; the ages in the tests leave
// room for that.
health::Snapshot WithJournal(health::Journal j) {
  health::Snapshot s;
  s.now = std::chrono::system_clock::now();
  s.started = s.now - 1h;
  s.journal = std::move(j);
  return s;
}

TEST(Seeing, TheHealthReportNamesTheJournalsState) {
  auto now = std::chrono::system_clock::now();
  struct Case {
    const char* state;
    health::Journal journal;
  } cases[] = {
      {"ok", {.enabled = true, .capacity = 100, .pending = 2, .oldest_pending = now - 5s}},
      {"backlog", {.enabled = true, .capacity = 100, .pending = 2, .oldest_pending = now - 61s}},
      {"nearly full", {.enabled = true, .capacity = 100, .pending = 95, .nearly_full = true}},
      {"disabled", {.enabled = false, .error = "can't open the journal /x: unable to open"}},
  };
  // The first two cases differ only in the age of the oldest pending event, 5 s against 61 s, so
  // the age alone must turn "ok" into "backlog".
  for (auto& c : cases) {
    std::string text = server::api::status::HealthJSON(WithJournal(c.journal));
    rapidjson::Document doc;
    ASSERT_FALSE(doc.Parse(text.c_str()).HasParseError()) << text;
    const auto& j = doc["journal"];
    EXPECT_STREQ(j["state"].GetString(), c.state) << text;
    EXPECT_EQ(j["pending"].GetInt64(), c.journal.pending);
    // The member must be there in each state, as null when nothing is pending: rapidjson's
    // operator[] asserts on a missing name.
    EXPECT_EQ(j["oldest_pending"].IsNull(), !c.journal.oldest_pending.has_value());
    EXPECT_EQ(j["error"].GetString(), c.journal.error);
  }
}

TEST(Seeing, TheMetricsCountTheJournalAndPromtoolAcceptsThem) {
  auto snapshot = WithJournal({.enabled = true,
                               .capacity = 100,
                               .pending = 7,
                               .oldest_pending = std::chrono::system_clock::now() - 90s,
                               .recorded = {{"offline_decision", 5}, {"service_start", 1}},
                               .delivered = 3,
                               .dropped = 2});
  std::string text = metrics::Exposition(metrics::Counts{}, snapshot);
  // The line break at the end of each expected text keeps a value such as 5 from matching 50.
  for (const char* line :
       {"tarsel_journal_events_total{type=\"offline_decision\"} 5\n", "tarsel_journal_pending 7\n",
        "tarsel_journal_delivered_total 3\n", "tarsel_journal_dropped_total 2\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The leading line break skips the HELP and TYPE lines, where the name does not stand first. The
  // searched text is 39 characters long, so the number begins at age + 39.
  auto age = text.find("\ntarsel_journal_oldest_pending_seconds ");
  ASSERT_NE(age, std::string::npos);
  // The age is taken against the snapshot's own time, a little after the 90 s were set, hence a
  // tolerance.
  EXPECT_NEAR(std::stod(text.substr(age + 39)), 90, 5);

  // Placed after the checks that need no tool, so those run on every machine and only the lint is
  // skipped.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus, which scripts/setup "
                    "installs)";
  }
  testsupport::ScratchDir dir;
  std::string file = dir.Write("metrics.txt", text);
  FILE* p = popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads to the end before pclose, so promtool can't be cut off while still writing; its messages
  // then explain a failure.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
}

}  // namespace
}  // namespace tarsel::journal
