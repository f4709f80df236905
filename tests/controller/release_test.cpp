// Releases that no code asked for (controler::Release) and the state both
// doors share (Releases).
#include "tests/controller/fixture.hpp"

#include <atomic>

#include "pkg/controller/decision_log.hpp"

namespace tarsel::controller {
namespace {

TEST(Releases, ASideRunsOneSequenceAtATime) {
  Releases r;
  EXPECT_TRUE(r.Begin(1));
  EXPECT_FALSE(r.Begin(1));
  EXPECT_TRUE(r.Begin(2)) << "the other side is free";
  EXPECT_TRUE(r.Busy(1));
  r.End(1);
  EXPECT_FALSE(r.Busy(1));
  EXPECT_TRUE(r.Begin(1));
}

TEST(Releases, CoverWhileOnAndForTheGraceAfterOff) {
  // Times are made up from a fixed start, so nothing here sleeps or depends on the real clock.
  const SteadyTime t0{};
  const auto grace = std::chrono::seconds(3);
  Releases r;
  EXPECT_FALSE(r.Covers(t0, grace)) << "nothing was ever released";
  r.On(2, t0);
  EXPECT_TRUE(r.Covers(t0 + 100s, grace)) << "on: covered however long";
  r.On(1, t0 + 1s);
  r.Off(2, t0 + 2s);
  EXPECT_TRUE(r.Covers(t0 + 100s, grace)) << "the entry side is still on";
  r.Off(1, t0 + 10s);
  // If it did, the grace would end at t0 + 23 s instead of t0 + 13 s.
  r.Off(1, t0 + 20s);  // a second off (the sequence's end) moves nothing
  // Offsets from the off at t0 + 10 s. The grace excludes its end: 2999 ms is covered, 3000 ms no
  // longer. A time before the off, such as t0 + 9.5 s, counts as covered too.
  const struct {
    std::chrono::milliseconds after_off;
    bool covered;
  } cases[] = {{-500ms, true}, {0ms, true}, {2999ms, true}, {3000ms, false}, {60s, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(r.Covers(t0 + 10s + c.after_off, grace), c.covered) << c.after_off.count() << " ms";
  }
}

class ControllerRelease : public ControllerTest {};

TEST_F(ControllerRelease, ReleasesLikeAGrantAndRefusesASecondWhileBusy) {
  EXPECT_TRUE(helvox::Is(New()->Release(3, "remote"), ErrNoSuchDoor));
  StartWithBothReaders();
  // -1 means the callback has not run, which keeps "not yet" apart from 0, "ended without a
  // passage". Atomic because the callback may run on another thread.
  std::atomic<int> done{-1};
  ASSERT_FALSE(New()->Release(2, "remote", [&](bool confirmed) { done = confirmed ? 1 : 0; }));
  // Waits until the relay is really on, so the second request meets a running sequence and the
  // sensor changes during the release.
  ASSERT_FALSE(board_->WaitForEvents(kExitRelease, 1, kWait).empty());
  EXPECT_TRUE(helvox::Is(New()->Release(2, "remote"), ErrAlreadyReleasing));
  board_->SetInput(kSensorInput, 0);  // somebody walks through

  auto confirm = WaitForPulses(kExitConfirm, 1);
  ASSERT_EQ(confirm.size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return done.load() >= 0; }));
  EXPECT_EQ(done.load(), 1);
  auto release = Pulses(kExitRelease);
  ASSERT_EQ(release.size(), 1u);
  // The passage ends the release before the confirmation starts; the two outputs do not overlap.
  EXPECT_LT(release[0].off_ns, confirm[0].on_ns);
  EXPECT_TRUE(Pulses(kEntryRelease).empty());
  EXPECT_TRUE(AccessRequests().empty());

  auto lines = log_->WithMessage("code decision");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Get("door"), "exit");
  EXPECT_EQ(lines[0].Get("decision"), "granted");
  EXPECT_EQ(lines[0].Get("reason"), "remote");
  EXPECT_EQ(lines[0].Get("outputs"), "released, passage confirmed, confirmation pulsed");
  // Nobody scanned anything, so the decision line carries no code field.
  EXPECT_FALSE(lines[0].Get("code"));

  // Ends the simulated passage, so the next release does not start with the sensor still
  // triggered.
  board_->ClearInput(kSensorInput);
  EXPECT_FALSE(New()->Release(2, "remote")) << "free again once the confirmation is over";
  ASSERT_EQ(WaitForPulses(kExitRelease, 2).size(), 2u);
}

// A holder granted while the side is released already uses that release.
TEST_F(ControllerRelease, AGrantDuringAReleaseSwitchesNothingMore) {
  Timing t = ShortTiming();
  // The release stays on until the code has come and gone.
  t.release_window = t.sensor_watch = 5000ms;
  New()->SetTiming(t);
  StartWithBothReaders();
  ASSERT_FALSE(New()->Release(1, "remote"));
  Scan(kEntryPort, "HOLDER-R");
  // Looks for the fingerprint instead of counting lines, since the remote release writes a "code
  // decision" entry of its own, in no fixed order with this one.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& e : log_->WithMessage("code decision")) {
      if (e.Get("code") == CodeFingerprint("HOLDER-R")) return true;
    }
    return false;
  }));
  for (const auto& e : log_->WithMessage("code decision")) {
    // Also skips the remote release's entry: an absent code compares unequal to any fingerprint.
    if (e.Get("code") != CodeFingerprint("HOLDER-R")) continue;
    EXPECT_EQ(e.Get("decision"), "granted");
    EXPECT_EQ(e.Get("outputs"), "already releasing");
  }
  EXPECT_EQ(Pulses(kEntryRelease).size(), 1u);
  // The running release does not replace the access check: the scanned code is still put to the
  // service, while the remote release asked nothing.
  EXPECT_EQ(AccessRequests().size(), 1u);
}

}  // namespace
}  // namespace tarsel::controller
