/*
 * Drives the process-wide record of whether the events service answers, by reporting exchanges
 * that succeed, fail or merely connect. The results are read back through the reachability
 * snapshot, the outage in the health report, the recorded log and registered watchers. Because
 * that record outlives a single test, the fixture resets it before and after each one. The order
 * of reports matters throughout: only a report that changes the state may log a line or call a
 * watcher, while repeats may at most update details such as the cause.
 */
#include "pkg/health/reachability.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/health/health.hpp"
#include "tests/support/log_recorder.hpp"

namespace tarsel::health {
namespace {

using testsupport::ScopedLogRecorder;

class ReachabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
  // Being a member, the recorder exists before SetUp and outlives TearDown, so the resets run
  // while it is in place.
  ScopedLogRecorder log_;
};

// Built without NotConnectedError, so the tests that begin an outage with it end it by
// ReportEventsSuccess, not by a bare connection.
const helvox::Error kRefused = helvox::Error::New("connect: Connection refused");

TEST_F(ReachabilityTest, AnOutageIsLoggedOnceAndItsEndOnce) {
  ReportEventsSuccess("status");  // reachable at start: nothing to say
  EXPECT_TRUE(log_->Entries().empty());
  // Taken ahead of the first failure, so it is a lower bound for the outage's start.
  auto before = std::chrono::system_clock::now();
  ReportEventsFailure("status", kRefused);
  // Five more failures with another exchange and cause: the snapshot's cause moves on to "other",
  // but the outage count stays 1 and no second line is logged.
  for (int i = 0; i < 5; ++i) ReportEventsFailure("handshake", helvox::Error::New("other"));
  Reachability r = EventsReachability();
  EXPECT_FALSE(r.reachable);
  ASSERT_TRUE(r.unreachable_since);
  EXPECT_GE(*r.unreachable_since, before);
  EXPECT_EQ(r.cause, "other") << "the latest failure's cause";
  EXPECT_EQ(r.outages, 1u);

  auto down = log_->WithMessage("events service unreachable");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].level, helvox::log::Level::Error);
  EXPECT_EQ(down[0].Get("error"), "connect: Connection refused") << "the cause that began it";
  EXPECT_EQ(down[0].Get("exchange"), "status");
  EXPECT_TRUE(down[0].Get("since")->starts_with("20")) << *down[0].Get("since");

  ReportEventsSuccess("handshake");  // the preparer's handshake ends the outage
  ReportEventsSuccess("status");
  r = EventsReachability();
  EXPECT_TRUE(r.reachable);
  EXPECT_FALSE(r.unreachable_since);
  auto up = log_->WithMessage("events service reachable again");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].level, helvox::log::Level::Info);
  EXPECT_EQ(up[0].Get("exchange"), "handshake");
  // Both lines carry the same start time, so the end of an outage can be matched to its beginning.
  EXPECT_EQ(up[0].Get("since"), down[0].Get("since"));
  EXPECT_EQ(log_->Entries().size(), 2u);

  // The health report's outage follows the same state.
  ReportEventsFailure("access", kRefused);
  EXPECT_TRUE(EventsOutage().since);
  // Recovery ends the outage but does not clear the count, so this second one makes it 2.
  EXPECT_EQ(EventsReachability().outages, 2u);
  ReportEventsSuccess("delivery");
  EXPECT_FALSE(EventsOutage().since);
}

// A handshake ends an outage in which no connection could be made, not one
// in which the service connected and then did not answer.
TEST_F(ReachabilityTest, AHandshakeEndsOnlyAnOutageWithoutConnections) {
  ReportEventsFailure("access", helvox::Errorf("can't send request: %w",
                                               NotConnectedError("connect: Connection refused")));
  EXPECT_TRUE(EventsReachability().not_connected) << "found through the chain of causes";
  ReportEventsConnected("handshake");
  EXPECT_TRUE(EventsReachability().reachable);

  ReportEventsFailure("access", helvox::Error::New("read: timed out"));
  EXPECT_FALSE(EventsReachability().not_connected);
  ReportEventsConnected("handshake");
  EXPECT_FALSE(EventsReachability().reachable) << "the service hangs its requests";
  ReportEventsSuccess("status");
  EXPECT_TRUE(EventsReachability().reachable);
  ReportEventsConnected("handshake");
  EXPECT_TRUE(EventsReachability().reachable);
  // One line from the first handshake and one from the status success; connecting while already
  // reachable adds none.
  EXPECT_EQ(log_->WithMessage("events service reachable again").size(), 2u);
}

TEST_F(ReachabilityTest, AFailureAtStartBeginsAnOutage) {
  EXPECT_FALSE(EventsReachability().known);
  // Passing an error to RecordExchange has the effect of a failure report, even with no earlier
  // success to fall from.
  RecordExchange("status", kRefused);
  EXPECT_EQ(log_->WithMessage("events service unreachable").size(), 1u);
  EXPECT_TRUE(EventsOutage().since);
  EXPECT_FALSE(EventsReachability().last_success);
}

// Offline decisions are counted per outage: a new outage starts from zero.
TEST_F(ReachabilityTest, OfflineDecisionsCountWithinTheirOutage) {
  ReportEventsFailure("access", kRefused);
  CountOfflineDecision();
  CountOfflineDecision();
  EXPECT_EQ(EventsOutage().offline_decisions, 2);
  EXPECT_EQ(Get().outage.offline_decisions, 2);
  ReportEventsSuccess("access");
  // The count goes 2, 0 on recovery, still 0 when the next outage begins, then 1.
  EXPECT_EQ(EventsOutage().offline_decisions, 0);
  ReportEventsFailure("access", kRefused);
  EXPECT_EQ(EventsOutage().offline_decisions, 0);
  CountOfflineDecision();
  EXPECT_EQ(Get().outage.offline_decisions, 1);
}

TEST_F(ReachabilityTest, WatchersAreToldOfEveryChangeInOrder) {
  std::mutex mu;
  std::vector<bool> seen;
  uint64_t id = WatchEventsReachability([&](const Reachability& r) {
    std::lock_guard lock(mu);
    seen.push_back(r.reachable);
  });
  ReportEventsFailure("status", kRefused);
  ReportEventsFailure("status", kRefused);
  ReportEventsSuccess("handshake");
  ReportEventsSuccess("access");
  ReportEventsFailure("access", kRefused);
  // Unwatching comes before the last success, which would otherwise append a fourth value, true.
  UnwatchEventsReachability(id);
  ReportEventsSuccess("access");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
}

// Reports from many threads at once: every change reaches the watcher, in
// alternation, and the final state is the last report's.
TEST_F(ReachabilityTest, ConcurrentReportsKeepChangesInOrder) {
  std::mutex mu;
  std::vector<bool> seen;
  uint64_t id = WatchEventsReachability([&](const Reachability& r) {
    std::lock_guard lock(mu);
    seen.push_back(r.reachable);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Neighbouring threads start on opposite reports (thread 0 fails first, thread 1 succeeds
        // first), so successes and failures compete throughout the 800 reports.
        if ((i + t) % 2) {
          ReportEventsSuccess("access");
        } else {
          ReportEventsFailure("status", kRefused);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Sent only after all threads have joined, so it is certainly the last report; if the state is
  // already reachable, the watcher's last value is true anyway.
  ReportEventsSuccess("access");
  // The callback holds references to mu and seen, so it must be removed before they go out of
  // scope.
  UnwatchEventsReachability(id);
  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  // Two equal neighbours would mean a change was lost, repeated or delivered out of order.
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_NE(seen[i], seen[i - 1]) << i;
  EXPECT_TRUE(seen.back());
}

}  // namespace
}  // namespace tarsel::health
