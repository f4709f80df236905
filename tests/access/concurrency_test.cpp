// Calls for one holder from many threads: the read-test-update of a record
// must never interleave, so the limit holds however the calls race.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "pkg/access/access.hpp"
#include "tests/access/fixture.hpp"
#include "tests/support/log_recorder.hpp"

namespace tarsel::access::test {
namespace {

using helvox::Error;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 200;
const Time kNow = Wall(2026, 3, 10, 14, 0, 0, 1h);
const Time kToday = Wall(2026, 3, 10, 8, 0, 0, 1h);

// Starts `kThreads` threads at once, each running fn(thread index).
template <typename Fn>
void RunTogether(Fn fn) {
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      fn(t);
    });
  }
  for (auto& th : threads) th.join();
}

// Every thread makes its first call at the same moment with its own limit
// (1 to 8): one record is made, and its limit is the one every call meets.
TEST(Concurrency, EnterFromEightThreadsNeverPassesTheLimit) {
  testsupport::ScopedLogRecorder recorder(helvox::log::Level::Info);
  access rules(std::make_shared<FixedClock>(kNow));
  std::atomic<int> granted{0}, refused{0}, other{0};
  RunTogether([&](int t) {
    for (int i = 0; i < kCallsPerThread; ++i) {
      Error err = rules.Enter("holder", kToday, 3 * (t + 1), false, true);
      if (!err) {
        ++granted;
      } else if (err == ErrMaxEntriesReached) {
        ++refused;
      } else {
        ++other;
      }
    }
  });

  auto record = rules.Find("holder");
  ASSERT_TRUE(record.has_value());
  const int64_t limit = record->TotalEntries;
  EXPECT_TRUE(limit % 3 == 0 && limit >= 3 && limit <= 24) << limit;
  EXPECT_EQ(granted.load(), limit);
  EXPECT_EQ(record->Entries, limit);
  EXPECT_EQ(refused.load(), kThreads * kCallsPerThread - limit);
  EXPECT_EQ(other.load(), 0);
  for (const auto& e : recorder->Entries()) {
    ASSERT_EQ(e.Get("TotalEntries"), std::to_string(limit)) << "the first stored record wins";
  }
  EXPECT_EQ(recorder->WithMessage("User entered").size(), static_cast<size_t>(limit));
}

// Entries and exits racing on one holder: every count written after an
// entry stays within the limit, and no count goes below zero.
TEST(Concurrency, EnterAndExitRacingKeepTheCountInRange) {
  testsupport::ScopedLogRecorder recorder(helvox::log::Level::Info);
  access rules(std::make_shared<FixedClock>(kNow));
  constexpr int64_t kLimit = 4;
  RunTogether([&](int t) {
    for (int i = 0; i < kCallsPerThread; ++i) {
      if ((t + i) % 2 == 0) {
        (void)rules.Enter("holder", kToday, kLimit, false, true);
      } else {
        (void)rules.Exit("holder", kToday, kLimit, false, true);
      }
      if (i % 16 == 0) (void)rules.Find("holder");
      (void)rules.Enter("other-" + std::to_string(t), kToday, kLimit, false, true);
    }
  });

  auto entered = recorder->WithMessage("User entered");
  auto exited = recorder->WithMessage("User exited");
  ASSERT_FALSE(entered.empty());
  ASSERT_FALSE(exited.empty());
  for (const auto& e : entered) {
    if (e.Get("Uid") != "holder") continue;
    int64_t n = std::stoll(e.Get("Entries").value_or("-99"));
    ASSERT_TRUE(n >= 1 && n <= kLimit) << n;
  }
  for (const auto& e : exited) {
    int64_t n = std::stoll(e.Get("Entries").value_or("-99"));
    ASSERT_TRUE(n >= 0 && n < kLimit) << n;
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(rules.Find("other-" + std::to_string(t))->Entries, kLimit);
  }
}

}  // namespace
}  // namespace tarsel::access::test
