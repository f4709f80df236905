// The offline decision: what is remembered from the events service's answers
// and what the terminal decides by itself from it, on the real SQLite store
// (and the in-memory one) with a clock the tests move.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "helvox/pkg/core/thread.hpp"
#include "pkg/health/health.hpp"
#include "pkg/journal/journal.hpp"
#include "pkg/offline/offline.hpp"
#include "tests/offline/fakes.hpp"
#include "tests/support/log_recorder.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::offline {
namespace {

using namespace test;
using testsupport::ScopedLogRecorder;
using testsupport::ScratchDir;

// The side numbers passed to Decide and Remember; the log names them "entry" and "exit".
constexpr int kEntry = 1, kExit = 2;

class DeciderTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    health::ResetForTest();
    settings_.policy = Policy::Recent;
    // Only the exact word "memory" picks the in-memory store; another parameter value would mean
    // SQLite.
    settings_.store = GetParam() == "memory" ? "memory" : "sqlite:" + dir_.Path("offline.db");
    settings_.key_file = dir_.Path("offline.key");
    Reopen();
  }

  // A new decider on the same store file, as after a restart.
  void Reopen() {
    decider_.reset();
    if (!store_ || GetParam() != "memory") {
      auto store = OpenStore(settings_.store);
      ASSERT_TRUE(store.ok()) << store.error().Message();
      store_ = *store;
    }
    auto key = LoadOrMakeKey(settings_.key_file);
    ASSERT_TRUE(key.ok());
    decider_ = std::make_unique<Decider>(
        settings_, Decider::Parts{.store = store_,
                                  .key = *key,
                                  .clock = clock_,
                                  .probe = [this] { ++probes_; },
                                  .steady = [c = clock_] { return c->Steady(); }});
  }

  // The events service answered `answer` for `code`; the change is written.
  void Answered(const std::string& code, const model::AccessResponse& answer, int side = kEntry) {
    // Flush makes the test wait for the write. It returns true even when the store refused that
    // write, as the full-disk test relies on. A failed assertion leaves only this helper, not the
    // calling test.
    decider_->Remember(side, code, answer);
    ASSERT_TRUE(decider_->Flush());
  }

  ScratchDir dir_;
  Settings settings_;
  // Shared with the decider, so advancing it here moves the decider's time as well.
  std::shared_ptr<SteppingClock> clock_ = std::make_shared<SteppingClock>(MorningOfTheTenth());
  std::shared_ptr<Store> store_;
  std::unique_ptr<Decider> decider_;
  std::atomic<int> probes_{0};
};

// No limit is set here, so the default applies: one entry per day. Moving the clock by 24 hours
// starts a new count while the remembered grant is still inside its 72-hour window.
TEST_P(DeciderTest, AGrantedCodeIsGrantedOfflineOncePerDayWithTheRememberedOutput) {
  Answered("OK-1", Granted("2"));
  auto first = decider_->Decide(kEntry, "OK-1");
  EXPECT_TRUE(first.granted) << first.reason;
  EXPECT_EQ(first.output, "2");
  auto second = decider_->Decide(kEntry, "OK-1");
  EXPECT_FALSE(second.granted);
  EXPECT_EQ(second.reason, "reached the maximum number of entries");

  clock_->Advance(24h);  // the next local day
  EXPECT_TRUE(decider_->Decide(kEntry, "OK-1").granted) << "a new day, a new count";
}

// The day's limit holds whatever happens at the exit: exits are never
// limited and give no entry back.
TEST_P(DeciderTest, ExitsNeitherAreLimitedNorGiveAnEntryBack) {
  Answered("OK-1", Granted());
  std::string seen;
  for (int side : {kEntry, kExit, kEntry, kExit, kEntry, kExit}) {
    auto d = decider_->Decide(side, "OK-1");
    seen += d.granted ? "G" : "R";
    if (!d.granted) {
      EXPECT_EQ(d.reason, "reached the maximum number of entries");
    }
  }
  EXPECT_EQ(seen, "GGRGRG");
  clock_->Advance(24h);
  EXPECT_TRUE(decider_->Decide(kEntry, "OK-1").granted) << "a new day allows one entry again";
  EXPECT_FALSE(decider_->Decide(kEntry, "OK-1").granted);
}

TEST_P(DeciderTest, RefusedOfflineWhatTheServiceWouldNotVouchFor) {
  helvox::model::User expiring;
  expiring.enabled = true;
  // Taken from the test's clock, not the system's, because the decider measures the end date
  // against the former.
  auto in_an_hour = std::chrono::duration_cast<std::chrono::seconds>(
      (clock_->Now().instant + 1h).time_since_epoch());
  expiring.date_end = helvox::model::Timestamp{.seconds = in_an_hour.count(), .nanos = 0};
  model::AccessResponse with_user = Granted();
  with_user.User = expiring;

  Answered("REVOKED", Granted());
  // The later refusal must wipe the earlier grant, so the code ends up as "not remembered", just
  // like one that was never seen.
  Answered("REVOKED", Refused());  // the service said no since
  // The answer is a grant, but with output "3" it must not be remembered, whereas output "2" is in
  // the test above.
  Answered("INVALID-OUTPUT", Granted("3"));
  Answered("OLD", Granted());
  Answered("EXPIRES", with_user);
  // The clock now stands at 71.5 hours. The grants from the start are still young enough, but the
  // user record ended at hour 1, so EXPIRES is refused for that reason and not for its age.
  clock_->Advance(72h - 30min);  // within the window, the user record has ended
  Answered("FRESH", Granted());

  struct Case {
    const char* code;
    const char* reason;
  };
  const Case cases[] = {
      {"NEVER-SEEN", "not remembered"},
      {"REVOKED", "not remembered"},
      {"INVALID-OUTPUT", "not remembered"},
      {"EXPIRES", "user is expired"},
  };
  for (const auto& c : cases) {
    auto d = decider_->Decide(kEntry, c.code);
    EXPECT_FALSE(d.granted) << c.code;
    EXPECT_EQ(d.reason, c.reason) << c.code;
  }
  EXPECT_TRUE(decider_->Decide(kEntry, "OLD").granted) << "still within the window";
  // At 72.5 hours OLD has passed the window, while FRESH, remembered at 71.5 hours, is one hour
  // old and still passes.
  clock_->Advance(1h);
  auto old = decider_->Decide(kEntry, "OLD");
  EXPECT_FALSE(old.granted);
  EXPECT_EQ(old.reason, "remembered grant older than 72h");
  EXPECT_TRUE(decider_->Decide(kExit, "FRESH").granted);
}

// A board without a real-time clock that restarts during an outage may come
// up weeks in the past. The grant stays usable for at most the window from
// the clock's high-water mark (here: a restart every day, the clock 30 days
// behind), and the clock going back is logged and shown.
TEST_P(DeciderTest, AClockThatWentBackKeepsNoGrantAlive) {
  Answered("OK-1", Granted());
  // Remembered under a clock that was ahead then: stamped after the mark.
  auto key = LoadOrMakeKey(settings_.key_file);
  ASSERT_FALSE(store_->Remember({.holder = HolderOf(*key, "FUTURE"),
                                 .at = clock_->Now().instant + 2h,
                                 .output = "1"}));
  auto restart = [&](std::chrono::system_clock::duration set_by) {
    decider_.reset();  // the clean stop saves the mark
    clock_->Set(set_by);
    clock_->Reboot();
    Reopen();
  };
  ScopedLogRecorder log;
  restart(-30 * 24h);
  auto back = log->WithMessage("clock went back");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].level, helvox::log::Level::Error);
  EXPECT_TRUE(health::Get().clock_back);
  auto future = decider_->Decide(kExit, "FUTURE");
  EXPECT_FALSE(future.granted);
  EXPECT_EQ(future.reason, "remembered grant is newer than the clock");

  EXPECT_FALSE(decider_->Remembers("FUTURE"));
  std::string granted;
  for (int day = 0; day < 20; ++day) {
    EXPECT_EQ(decider_->Remembers("OK-1"), day < 3) << "day " << day;
    auto d = decider_->Decide(kEntry, "OK-1");
    granted += d.granted ? "G" : "R";
    if (!d.granted) {  // too old, and once pruned for its age, gone
      EXPECT_TRUE(d.reason == "remembered grant older than 72h" || d.reason == "not remembered")
          << "day " << day << ": " << d.reason;
    }
    clock_->Advance(24h);
    restart(0h);
  }
  EXPECT_EQ(granted, "GGGRRRRRRRRRRRRRRRRR") << "the window allows three days";
  EXPECT_EQ(log->WithMessage("clock went back").size(), 21u) << "said at every start";
}

// A start with the clock far ahead prunes no journal entry by an age that the
// clock cannot vouch for: the mark follows it by at most the window.
TEST_P(DeciderTest, AClockFarAheadAtStartKeepsTheJournal) {
  Answered("OK-1", Granted());
  for (int side : {kEntry, kExit, kEntry}) (void)decider_->Decide(side, "OK-1");
  ASSERT_EQ(store_->Journal()->size(), 3u);
  ScopedLogRecorder log;
  decider_.reset();
  clock_->Set(100 * 24h);
  clock_->Reboot();
  Reopen();
  EXPECT_EQ(store_->Journal()->size(), 3u) << "pruned by a clock 100 days ahead";
  EXPECT_EQ(log->WithMessage("clock ahead of its high-water mark by more than the window").size(),
            1u);
  EXPECT_FALSE(health::Get().clock_back);
  auto d = decider_->Decide(kEntry, "OK-1");
  EXPECT_FALSE(d.granted) << "by the clock, the grant is too old";
  EXPECT_EQ(d.reason, "remembered grant older than 72h");
}

TEST_P(DeciderTest, CountsAndJournalSurviveARestart) {
  settings_.max_entries = 2;
  Reopen();
  Answered("OK-1", Granted());
  EXPECT_TRUE(decider_->Decide(kEntry, "OK-1").granted);
  Reopen();  // the in-memory store object is kept across
  EXPECT_TRUE(decider_->Decide(kEntry, "OK-1").granted) << "the second of two";
  Reopen();
  EXPECT_FALSE(decider_->Decide(kEntry, "OK-1").granted) << "a restart does not reset the count";
  EXPECT_TRUE(decider_->Decide(kExit, "OK-1").granted) << "exits have no limit";
  EXPECT_FALSE(decider_->Decide(kEntry, "OK-1").granted) << "an exit gives no entry back";

  auto journal = store_->Journal();
  ASSERT_EQ(journal->size(), 5u);
  std::string granted;
  for (const auto& e : *journal) granted += e.granted ? "G" : "R";
  EXPECT_EQ(granted, "GGRGR");
  EXPECT_EQ((*journal)[3].side, kExit);
}

// The events journal's sink: what was recorded, and on which thread.
struct RecordingSink : journal::Sink {
  void Record(journal::Event e) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    threads.push_back(std::this_thread::get_id());
  }
  std::mutex mu;
  std::vector<journal::Event> events;
  std::vector<std::thread::id> threads;
};

TEST_P(DeciderTest, EveryDecisionIsJournalledLoggedCountedAndProbes) {
  auto sink = std::make_shared<RecordingSink>();
  auto before = journal::Install(sink);
  ScopedLogRecorder log;
  Answered("OK-1", Granted());
  health::RecordExchange("access", helvox::Error::New("can't send request: refused"));
  (void)decider_->Decide(kEntry, "OK-1");
  (void)decider_->Decide(kExit, "NEVER-SEEN");

  auto entries = log->WithMessage("offline decision");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, helvox::log::Level::Warn);
  EXPECT_EQ(entries[0].Get("door"), "entry");
  EXPECT_EQ(entries[0].Get("granted"), "true");
  EXPECT_EQ(entries[1].Get("door"), "exit");
  EXPECT_EQ(entries[1].Get("reason"), "not remembered");
  EXPECT_EQ(health::EventsOutage().offline_decisions, 2);
  auto journal = store_->Journal();
  ASSERT_EQ(journal->size(), 2u);
  EXPECT_EQ(journal->back().reason, "not remembered");
  for (int i = 0; i < 500 && probes_ == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(probes_, 1) << "a decision starts a probe of the events service";

  // Each decision is an event of the events journal too, recorded by the
  // store's worker rather than on the way to the door.
  ASSERT_TRUE(decider_->Flush());
  journal::Install(before);
  std::lock_guard lock(sink->mu);
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(sink->events[0].type, "offline_decision");
  EXPECT_EQ(sink->events[0].door, "entry");
  EXPECT_EQ(sink->events[1].door, "exit");
  EXPECT_EQ(sink->events[1].seal, "NEVER-SEEN") << "the code goes to the journal to be sealed";
  for (auto id : sink->threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_P(DeciderTest, AFullDiskLogsTheFailureAndTheDecisionStands) {
  decider_.reset();  // its end closes the store: open it again
  if (GetParam() != "memory") store_ = *OpenStore(settings_.store);
  auto full = std::make_shared<FullDiskStore>(store_);
  auto key = LoadOrMakeKey(settings_.key_file);
  decider_ = std::make_unique<Decider>(
      settings_, Decider::Parts{.store = full, .key = *key, .clock = clock_, .probe = [] {}});
  Answered("OK-1", Granted());
  full->full = true;
  ScopedLogRecorder log;
  Answered("OK-2", Granted());
  EXPECT_EQ(log->WithMessage("can't remember a grant").size(), 1u);

  EXPECT_TRUE(decider_->Decide(kEntry, "OK-1").granted);
  EXPECT_EQ(log->WithMessage("can't write the offline journal").size(), 1u);
  auto again = decider_->Decide(kEntry, "OK-1");
  EXPECT_FALSE(again.granted) << "the count is kept in memory while it cannot be written";
}

// A clean stop writes what is still queued, also while another connection
// holds the database for a moment (a grant given just before SIGTERM), and
// closes the store.
TEST_P(DeciderTest, TheStopWritesWhatIsQueuedEvenWhileTheDatabaseIsBusy) {
  sqlite3* other = nullptr;
  std::thread holder;
  if (GetParam() == "sqlite") {
    ASSERT_EQ(sqlite3_open(dir_.Path("offline.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    holder = std::thread([other] {
      std::this_thread::sleep_for(300ms);
      sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
  }
  decider_->Remember(kEntry, "OK-1", Granted());
  EXPECT_TRUE(decider_->Close(1s)) << "drained within the bound";
  if (holder.joinable()) holder.join();
  sqlite3_close(other);
  Reopen();
  auto d = decider_->Decide(kEntry, "OK-1");
  EXPECT_TRUE(d.granted) << d.reason;
}

TEST_P(DeciderTest, UnreachableOnlyWhileTheLastExchangeFailedRecently) {
  // Kept to one second because the test has to wait it out in real time.
  settings_.unreachable_for = std::chrono::seconds(1);
  Reopen();
  EXPECT_FALSE(decider_->KnownUnreachable());
  health::RecordExchange("status", helvox::Error::New("can't send request: refused"));
  EXPECT_TRUE(decider_->KnownUnreachable());
  EXPECT_NE(decider_->NotAsked().Message().find("events service unreachable since "),
            std::string::npos);
  // A real sleep: this period does not follow the test's clock, which is not moved in this test.
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(decider_->KnownUnreachable()) << "after the period the service is asked again";
  health::RecordExchange("status", helvox::Error::New("refused"));
  // A default-constructed Error stands for success. The failure just before it makes the host
  // unreachable again, so the result below is due to the success and not to the time that has
  // passed.
  health::RecordExchange("status", helvox::Error());
  EXPECT_FALSE(decider_->KnownUnreachable()) << "a success ends the outage";
}

INSTANTIATE_TEST_SUITE_P(Stores, DeciderTest, ::testing::Values("sqlite", "memory"));

TEST(Decider, DenyIsInert) {
  health::ResetForTest();
  ScratchDir dir;
  Settings s;
  s.store = "sqlite:" + dir.Path("offline.db");
  auto store = OpenStore(s.store);
  // The policy is left at its default, and no key or clock is passed, since a decider that is
  // switched off must work without them. The probe fails the test if it is called.
  Decider deny(s, Decider::Parts{.store = *store, .probe = [] { FAIL() << "no probe"; }});
  // With the policy on, this failure would make KnownUnreachable true; here it must stay false.
  health::RecordExchange("access", helvox::Error::New("refused"));
  EXPECT_FALSE(deny.Enabled());
  EXPECT_FALSE(deny.KnownUnreachable());
  deny.Remember(1, "OK-1", Granted());
  auto d = deny.Decide(1, "OK-1");
  EXPECT_FALSE(d.granted);
  // Neither the remembered grant nor the refused decision may leave anything in the store.
  EXPECT_TRUE((*store)->Journal()->empty());
  EXPECT_EQ((*store)->Measure()->grants, 0);
}

// Threads the system cannot make leave offline decisions off, with the reason
// in the log and the health report.
TEST(Decider, ThreadsThatCannotBeMadeDisableItWithTheReason) {
  health::ResetForTest();
  ScratchDir dir;
  Settings s;
  s.policy = Policy::Recent;
  s.store = "sqlite:" + dir.Path("offline.db");
  s.key_file = dir.Path("offline.key");
  SetSettings(s);
  ScopedLogRecorder log;
  helvox::FailThreadsForTest(1);
  Start();
  helvox::FailThreadsForTest(0);
  EXPECT_FALSE(Current()->Enabled());
  EXPECT_FALSE(Current()->KnownUnreachable());
  const std::string why = "can't start thread offline-store: Resource temporarily unavailable";
  auto disabled = log->WithMessage("offline decisions disabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(*disabled[0].Get("error"), why);
  EXPECT_EQ(health::Get().offline_error, why);
  Install(nullptr);
  SetSettings(Settings{});
}

TEST(Decider, TheDatabaseHoldsNoCodeInTheClear) {
  health::ResetForTest();
  ScratchDir dir;
  Settings s;
  s.policy = Policy::Recent;
  s.store = "sqlite:" + dir.Path("offline.db");
  helvox::model::User user;
  user.enabled = true;
  user.code = "CODE-IN-USER";
  user.name = "Ada";
  helvox::model::Tag tag;
  tag.number = "CODE-IN-TAG";
  user.credentials = helvox::model::Credentials{};
  user.credentials->tags.push_back(tag);
  model::AccessResponse answer = Granted();
  answer.User = user;
  // The first two are codes presented at the door, one granted and one refused. The other two
  // occur only inside the user record that came with the answer.
  const std::vector<std::string> codes = {"SECRET-QR-0001", "SECRET-QR-0002", "CODE-IN-USER",
                                          "CODE-IN-TAG"};
  {
    // The decider lives in its own block, and the test keeps no other reference to the store, so
    // both are released before the files are read.
    Decider d(s, Decider::Parts{.store = *OpenStore(s.store),
                                .key = *LoadOrMakeKey(dir.Path("offline.key")),
                                .probe = [] {}});
    d.Remember(1, codes[0], answer);
    d.Remember(2, codes[1], Refused());
    ASSERT_TRUE(d.Flush());
    EXPECT_TRUE(d.Decide(1, codes[0]).granted);
    (void)d.Decide(2, codes[1]);
  }
  std::string bytes;
  // SQLite can hold recent writes in the -wal file, so that is searched too. If it no longer
  // exists, the stream reads nothing and adds no bytes.
  for (const char* f : {"offline.db", "offline.db-wal"}) {
    std::ifstream in(dir.Path(f), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes += ss.str();
  }
  // Guards the searches below, which would pass for no reason if the files were missing or nearly
  // empty.
  ASSERT_GT(bytes.size(), 4096u);
  for (const auto& code : codes) {
    EXPECT_EQ(bytes.find(code), std::string::npos) << code << " is in the database file";
  }
  EXPECT_EQ(bytes.find("Ada"), std::string::npos) << "only what the validity check reads is kept";
}

}  // namespace
}  // namespace tarsel::offline
