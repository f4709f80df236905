// SIGKILL during a burst of recording and delivery, fifty times over one
// SQLite file: the store opens every time, every event whose Record had
// returned is kept in order, and at the end everything reaches a TLS service
// that implements the route, each id always with the same content.
//
// The child is this test program again (exec, not a bare fork: the parent
// runs the server's threads), selected by JOURNAL_CRASH_CHILD.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "pkg/client/settings.hpp"
#include "pkg/journal/recorder.hpp"
#include "pkg/journal/uploader.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/journal_receiver.hpp"
#include "tests/support/kill_child.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::journal {
namespace {

using namespace std::chrono_literals;
constexpr int kRounds = 50;

// The child: records "seq" numbers from JOURNAL_CRASH_FIRST on, delivering
// meanwhile, and writes each number on standard output once Record returned.
TEST(CrashChild, RecordsAndDeliversUntilKilled) {
  const char* db = std::getenv("JOURNAL_CRASH_CHILD");
  if (!db) GTEST_SKIP() << "run by Crash.KilledFiftyTimesLosesNothingRecorded";
  ASSERT_FALSE(client::Configure({.events_url = std::getenv("JOURNAL_CRASH_URL"),
                                  .ca_file = std::getenv("JOURNAL_CRASH_CA"),
                                  .prepare = false}));
  auto store = OpenJournal(std::string("sqlite:") + db);
  if (!store.ok()) _exit(3);
  Recorder recorder({.store = *store});
  Uploader uploader({.store = *store,
                     .serial = [] { return std::string("crash"); },
                     .first_pause = 20ms,
                     .gather = 1ms});
  recorder.Record({"service_start", "", {}});
  (void)!write(1, "R\n", 2);
  for (int64_t seq = std::atoll(std::getenv("JOURNAL_CRASH_FIRST"));; ++seq) {
    recorder.Record({"burst", "entry", {{"seq", seq}}});
    uploader.Wake();
    std::string line = std::to_string(seq) + "\n";
    (void)!write(1, line.data(), line.size());
  }
}

// Runs a child, kills it `after` its start; the numbers it reported.
std::vector<int64_t> RunAndKill(const std::map<std::string, std::string>& env,
                                std::chrono::milliseconds after, bool* started) {
  auto killed = testsupport::RunAndKillAfterReady(
      [&](int fd) {
        dup2(fd, 1);
        close(fd);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        execl("/proc/self/exe", "crash-child", "--gtest_filter=CrashChild.*", nullptr);
      },
      after);
  *started = killed.started;
  std::vector<int64_t> seen;
  for (const auto& line : killed.lines) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
      seen.push_back(std::stoll(line));
    }
  }
  return seen;
}

// The "seq" numbers of the kept events, in id order; ids must form one run.
std::vector<int64_t> KeptNumbers(Store& store, int64_t* last_id) {
  auto kept = store.After(0, 1 << 30);
  std::vector<int64_t> out;
  int64_t previous = 0;
  for (const auto& e : *kept) {
    EXPECT_TRUE(previous == 0 || e.id == previous + 1) << "a gap after " << previous;
    previous = e.id;
    if (e.type == "burst") out.push_back(std::stoll(e.members.substr(e.members.find(':') + 1)));
  }
  *last_id = previous;
  return out;
}

TEST(Crash, KilledFiftyTimesLosesNothingRecorded) {
  testsupport::ScratchDir dir;
  testsupport::HttpsServer server;
  testsupport::JournalReceiver receiver;
  server.SetHandler("/events/events",
                    [&](const testsupport::Request& r) { return receiver.Handle(r); });
  ASSERT_FALSE(server.Start());
  std::string db = dir.Path("journal.db");
  std::mt19937 random(37);
  std::vector<int64_t> reported;
  int64_t next = 1;
  for (int round = 0; round < kRounds; ++round) {
    bool started = false;
    auto seen = RunAndKill({{"JOURNAL_CRASH_CHILD", db},
                            {"JOURNAL_CRASH_URL", server.url() + "/events"},
                            {"JOURNAL_CRASH_CA", server.ca_file()},
                            {"JOURNAL_CRASH_FIRST", std::to_string(next)}},
                           std::chrono::milliseconds(5 + random() % 60), &started);
    ASSERT_TRUE(started) << "round " << round << ": the child could not open the store";
    reported.insert(reported.end(), seen.begin(), seen.end());
    auto store = OpenJournal("sqlite:" + db);
    ASSERT_TRUE(store.ok()) << "round " << round << ": " << store.error().Message();
    int64_t last_id = 0;
    auto kept = KeptNumbers(**store, &last_id);
    // Every reported number is kept, in order; at most one more was committed unreported.
    ASSERT_GE(kept.size(), reported.size()) << "round " << round;
    ASSERT_LE(kept.size(), reported.size() + 1) << "round " << round;
    ASSERT_TRUE(std::equal(reported.begin(), reported.end(), kept.begin())) << "round " << round;
    next = (kept.empty() ? 0 : kept.back()) + 1;
    reported = kept;  // one committed before the kill counts as recorded
  }
  EXPECT_GT(reported.size(), static_cast<size_t>(kRounds))
      << "the children recorded hardly anything";

  EXPECT_GT(receiver.Arrived().size(), 0u) << "the children delivered nothing before their kills";
  std::printf("recorded %zu, delivered by the children %zu (repeats included)\n", reported.size(),
              receiver.Arrived().size());
  // What is still pending goes out now.
  ASSERT_FALSE(client::Configure(
      {.events_url = server.url() + "/events", .ca_file = server.ca_file(), .prepare = false}));
  auto store = OpenJournal("sqlite:" + db);
  ASSERT_TRUE(store.ok());
  int64_t last_id = 0;
  (void)KeptNumbers(**store, &last_id);
  {
    Uploader uploader({.store = *store, .serial = [] { return std::string("crash"); }});
    auto until = std::chrono::steady_clock::now() + 60s;
    while ((*store)->Summarize()->delivered_up_to < last_id &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_FALSE(client::Configure(client::Settings{}));
  auto kept = receiver.Kept();
  ASSERT_EQ(static_cast<int64_t>(kept.size()), last_id);
  std::map<int64_t, std::string> content;
  std::vector<int64_t> delivered;
  for (size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i].id, static_cast<int64_t>(i + 1)) << "in order, once each";
    content[kept[i].id] = kept[i].json;
    if (kept[i].type == "burst") {
      auto at = kept[i].json.find("\"seq\":");
      delivered.push_back(std::stoll(kept[i].json.substr(at + 6)));
    }
  }
  EXPECT_EQ(delivered, reported);
  for (const auto& a : receiver.Arrived()) {
    // Sent again after a kill: the same event (late may differ, it is not here).
    EXPECT_EQ(a.json, content[a.id]) << "id " << a.id << " reused";
  }
}

}  // namespace
}  // namespace tarsel::journal
