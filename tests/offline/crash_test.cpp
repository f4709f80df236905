// SIGKILL in the middle of a burst of online grants and offline decisions,
// fifty times over one SQLite file: the database opens every time, every
// decision that a child saw made is in the journal, and the counts agree with
// the journal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>

#include "pkg/health/health.hpp"
#include "pkg/offline/offline.hpp"
#include "tests/offline/fakes.hpp"
#include "tests/support/kill_child.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::offline {
namespace {

using namespace test;

constexpr int kRounds = 50;
constexpr int kCodes = 7;  // K0..K4 are granted online, K5 and K6 never

Settings CrashSettings(const testsupport::ScratchDir& dir) {
  Settings s;
  s.policy = Policy::Recent;
  s.max_entries = 1000000;  // every remembered code passes: counts only grow
  s.store = "sqlite:" + dir.Path("offline.db");
  s.key_file = dir.Path("offline.key");
  return s;
}

// The child: grants and decisions until it is killed; after each decision has
// returned it writes "<code> <granted>" on `report`.
[[noreturn]] void Burst(const Settings& s, int report) {
  auto store = OpenStore(s.store);
  auto key = LoadOrMakeKey(s.key_file);
  if (!store.ok() || !key.ok()) _exit(3);
  auto clock = std::make_shared<SteppingClock>(MorningOfTheTenth());
  Decider decider(s, Decider::Parts{.store = *store, .key = *key, .clock = clock, .probe = [] {}});
  (void)!write(report, "R\n", 2);
  for (unsigned i = 0;; ++i) {
    std::string online = "K" + std::to_string(i % 5);
    decider.Remember(1, online, Granted());
    std::string code = "K" + std::to_string((i * 3) % kCodes);
    auto d = decider.Decide(1, code);
    std::string line = code + (d.granted ? " 1\n" : " 0\n");
    (void)!write(report, line.data(), line.size());
  }
}

struct Seen {
  std::string code;
  bool granted;
};

// Starts a child, kills it after `after`; what it reported, and whether it got going.
std::vector<Seen> RunAndKill(const Settings& s, std::chrono::milliseconds after, bool* started) {
  auto killed = testsupport::RunAndKillAfterReady([&](int fd) { Burst(s, fd); }, after);
  *started = killed.started;
  std::vector<Seen> seen;
  for (const auto& line : killed.lines) {
    auto space = line.find(' ');
    if (space == std::string::npos || space + 2 != line.size()) continue;
    seen.push_back({line.substr(0, space), line[space + 1] == '1'});
  }
  return seen;
}

TEST(Crash, KilledFiftyTimesMidBurstLosesNoCommittedDecision) {
  health::ResetForTest();
  testsupport::ScratchDir dir;
  Settings s = CrashSettings(dir);
  std::mt19937 random(29);
  size_t journal_before = 0;
  size_t total_seen = 0;
  for (int round = 0; round < kRounds; ++round) {
    bool started = false;
    auto seen = RunAndKill(s, std::chrono::milliseconds(5 + random() % 60), &started);
    ASSERT_TRUE(started) << "round " << round << ": the child could not open the store";
    total_seen += seen.size();

    auto store = OpenStore(s.store);
    ASSERT_TRUE(store.ok()) << "round " << round << ": " << store.error().Message();
    auto journal = (*store)->Journal();
    ASSERT_TRUE(journal.ok());
    // Every decision the child saw returned is there, in order; at most one
    // more was committed before the kill.
    ASSERT_GE(journal->size(), journal_before + seen.size()) << "round " << round;
    ASSERT_LE(journal->size(), journal_before + seen.size() + 1) << "round " << round;
    auto key = LoadOrMakeKey(s.key_file);
    for (size_t i = 0; i < seen.size(); ++i) {
      const auto& e = (*journal)[journal_before + i];
      ASSERT_EQ(e.holder, HolderOf(*key, seen[i].code)) << "round " << round << " #" << i;
      ASSERT_EQ(e.granted, seen[i].granted) << "round " << round << " #" << i;
    }
    // Each holder's count is the number of its granted entries.
    std::map<std::string, int64_t> granted;
    for (const auto& e : *journal) granted[e.holder] += e.granted;
    for (const auto& [holder, n] : granted) {
      auto count = (*store)->FindCount(holder, "2026-03-10");
      ASSERT_TRUE(count.ok());
      ASSERT_EQ(count->has_value() ? (*count)->entries : 0, n) << "round " << round;
    }
    journal_before = journal->size();
  }
  EXPECT_GT(total_seen, static_cast<size_t>(kRounds)) << "the children made hardly any decisions";
}

}  // namespace
}  // namespace tarsel::offline
