// The journal of `tarsel run` in one process: the stop marker makes
// service_start say how the previous run ended, and the recorder installed by
// Start is the one that Record reaches.
#include "pkg/journal/service.hpp"

#include <gtest/gtest.h>

#include "pkg/version.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::journal {
namespace {

TEST(Lifecycle, TheStartSaysWhetherThePreviousRunStoppedCleanly) {
  testsupport::ScratchDir dir;
  Settings s;
  s.store = "sqlite:" + dir.Path("data/journal.db");
  s.marker = dir.Path("data/journal.db.stopped");
  SetSettings(s);
  Start();  // the first start: nothing ran before
  Record({"reader_lost", "exit", {}});
  Stop();
  Start();
  Stop();
  dir.Write("data/journal.db.stopped", "running\n");  // what a killed run leaves
  Start();
  Stop();
  Record({"after_stop", "", {}});  // goes nowhere

  auto store = OpenJournal(s.store, /*read_only=*/true);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto kept = (*store)->After(0, 100);
  std::vector<std::string> seen;
  for (const auto& e : *kept) seen.push_back(e.type + (e.members.empty() ? "" : " " + e.members));
  auto start = [](const char* previous) {
    return std::string("service_start \"version\":\"") + Version() + "\",\"previousStop\":\"" +
           previous + "\"";
  };
  EXPECT_EQ(seen,
            (std::vector<std::string>{start("clean"), "reader_lost", "service_stop", start("clean"),
                                      "service_stop", start("unclean"), "service_stop"}));
  EXPECT_EQ((*kept)[1].door, "exit");
}

TEST(ClockWatch, AStepBackOfMoreThanASecondIsSeenAndNothingElse) {
  using namespace std::chrono_literals;
  const TimePoint wall = std::chrono::system_clock::from_time_t(1767535171);
  const auto mono = std::chrono::steady_clock::time_point(100s);
  struct Case {
    const char* name;
    std::chrono::milliseconds wall_moved, mono_moved;
    bool back;
  } cases[] = {
      {"both a second on", 1000ms, 1000ms, false},
      {"forward an hour (a set clock)", 3600s, 1000ms, false},
      {"late look, clocks agree", 5000ms, 5000ms, false},
      {"back less than a second", 200ms, 1000ms, false},
      {"back an hour", -3600s, 1000ms, true},
      {"stood still for two seconds", 0ms, 2001ms, true},
  };
  for (const auto& c : cases) {
    auto from = WentBack(wall, mono, wall + c.wall_moved, mono + c.mono_moved);
    EXPECT_EQ(from.has_value(), c.back) << c.name;
    if (from) {
      EXPECT_EQ(*from, wall + c.mono_moved) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarsel::journal
