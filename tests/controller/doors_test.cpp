// Door supervision on the real controller and the simulated chip: the
// sensor outside a release, and the spare inputs by their roles.
#include "tests/controller/fixture.hpp"

#include "pkg/controller/supervision.hpp"
#include "pkg/metrics/metrics.hpp"

namespace tarsel::controller {
namespace {

// Drives the spare inputs and the passage sensor of the simulated chip by hand and checks what
// supervision makes of each level. Outcomes are read from the log, the metrics, the health report,
// the output pulses and the requests that reached the events service. Door settings are set before
// the controller starts, and a test that gives an input a role waits for supervision before it
// moves that line.
class DoorsTest : public ControllerTest {
 protected:
  void SetUp() override {
    // The base fixture clears only the sensor input. The board is shared by the whole suite, so
    // the two spare inputs are cleared here.
    ControllerTest::SetUp();
    metrics::ResetForTest();
    board_->ClearInput(kEntryInput);
    board_->ClearInput(kExitInput);
  }
  void TearDown() override {
    // Runs first because it cancels the context and joins the loops; the default settings return
    // only after that.
    ControllerTest::TearDown();
    SetDoorSettings(DoorSettings{});
    board_->ClearInput(kEntryInput);
    board_->ClearInput(kExitInput);
  }

  // Holds `offset` at `level` for `length`, then back at the idle 1.
  void Hold(int offset, int level, std::chrono::milliseconds length) {
    board_->SetInput(offset, level);
    std::this_thread::sleep_for(length);
    board_->SetInput(offset, 1);
  }

  // Waits until supervision has read the lines (its first report).
  void WaitForSupervision(bool entry_role) {
    ASSERT_TRUE(WaitUntil([&] { return health::Get().entry_input.has_value() == entry_role; }));
    std::this_thread::sleep_for(100ms);
  }

  size_t Entries(const std::string& message) const { return log_->WithMessage(message).size(); }
};

TEST_F(DoorsTest, TheSensorOutsideAReleaseIsAPassageWithoutAGrant) {
  StartWithBothReaders();
  std::this_thread::sleep_for(200ms);
  Hold(kSensorInput, 0, 20ms);  // bounce
  // Leaves time for a wrong report to arrive, since the next check expects none.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Entries("passage without a grant"), 0u);

  Hold(kSensorInput, 0, 500ms);
  ASSERT_TRUE(WaitForLog("passage without a grant"));
  EXPECT_EQ(metrics::Read().passages_without_grant, 1u);
  EXPECT_EQ(log_->WithMessage("passage without a grant")[0].Get("count"), "1");

  // A grant without a passage; the sensor 1 s after its release ended.
  Scan(kEntryPort, "HOLDER-F");
  ASSERT_EQ(WaitForPulses(kEntryRelease, 1).size(), 1u);
  // WaitForPulses returns once the release has switched off, so this second counts from the end of
  // the pulse, not from its start.
  std::this_thread::sleep_for(1000ms);
  Hold(kSensorInput, 0, 500ms);
  std::this_thread::sleep_for(300ms);
  // Still the 1 from the first passage: the second one adds nothing.
  EXPECT_EQ(metrics::Read().passages_without_grant, 1u) << "within the grace";
  EXPECT_TRUE(AccessRequests().size() == 1u);
}

TEST_F(DoorsTest, AHeldSensorIsReportedAndCodesAreStillDecided) {
  DoorSettings s;
  s.sensor_held_after = 1000ms;
  SetDoorSettings(s);
  StartWithBothReaders();
  board_->SetInput(kSensorInput, 0);
  ASSERT_TRUE(WaitForLog("sensor_held"));
  EXPECT_NE(Health().second.find(R"("supervision":{"sensor":"held")"), std::string::npos);
  // The sensor still reads 0 here, so the request and the release show that a held sensor does not
  // block a decision.
  Scan(kExitPort, "HOLDER-H");
  ASSERT_TRUE(WaitForAccessRequests(1));
  ASSERT_FALSE(board_->WaitForEvents(kExitRelease, 1, kWait).empty());
  board_->SetInput(kSensorInput, 1);
  ASSERT_TRUE(WaitForLog("sensor_cleared"));
  // Counted after the sensor has cleared, so one long hold must give one report.
  EXPECT_EQ(Entries("sensor_held"), 1u);
}

TEST_F(DoorsTest, AnExitButtonReleasesItsSideWithoutAskingTheService) {
  DoorSettings s;
  // Index 0 is the entry input, index 1 the exit input.
  s.roles[0] = InputRole::ExitButton;
  SetDoorSettings(s);
  StartWithBothReaders();
  WaitForSupervision(true);
  Hold(kEntryInput, 0, 100ms);
  ASSERT_FALSE(board_->WaitForEvents(kEntryRelease, 1, kWait).empty());
  // WaitForEvents returned at the switch-on, and the release window lasts 1500 ms, so this 100 ms
  // press falls inside it.
  Hold(kEntryInput, 0, 100ms);  // during the release: nothing
  // A passage during the release: it brings the confirmation pulse and must not count as one
  // without a grant.
  board_->SetInput(kSensorInput, 0);
  auto confirm = WaitForPulses(kEntryConfirm, 1);
  ASSERT_EQ(confirm.size(), 1u);
  board_->ClearInput(kSensorInput);

  EXPECT_EQ(Pulses(kEntryRelease).size(), 1u);
  EXPECT_TRUE(Pulses(kExitRelease).empty());
  EXPECT_EQ(metrics::Read().exit_button_presses[0], 1u);
  EXPECT_EQ(metrics::Read().passages_without_grant, 0u);
  EXPECT_TRUE(AccessRequests().empty());
  ASSERT_TRUE(WaitForLog("code decision"));
  auto d = log_->WithMessage("code decision")[0];
  EXPECT_EQ(d.Get("reason"), "exit button");
  EXPECT_EQ(d.Get("door"), "entry");
}

TEST_F(DoorsTest, ADoorContactOpenedWithoutAReleaseIsForcedThenHeldOpen) {
  DoorSettings s;
  s.roles[1] = InputRole::DoorContact;
  s.held_open_after = 1000ms;
  SetDoorSettings(s);
  StartWithBothReaders();
  // Only the exit input has a role, so the health report has no entry input.
  WaitForSupervision(false);
  board_->SetInput(kExitInput, 0);
  ASSERT_TRUE(WaitForLog("door_forced"));
  // The same opening gives both reports: forced at first, held open once it has lasted 1000 ms.
  ASSERT_TRUE(WaitForLog("door_held_open"));
  board_->SetInput(kExitInput, 1);
  ASSERT_TRUE(WaitForLog("door_closed"));
  EXPECT_EQ(log_->WithMessage("door_forced")[0].Get("door"), "exit");
}

TEST_F(DoorsTest, AnOpenTamperSwitchTakesItsDoorOutOfServiceUntilItCloses) {
  DoorSettings s;
  s.roles[0] = InputRole::Tamper;
  SetDoorSettings(s);
  StartWithBothReaders();
  WaitForSupervision(true);
  // Starts from a healthy report, so that the later 503 can be put down to the tamper switch.
  ASSERT_TRUE(WaitUntil([&] { return Health().first == 200; }));
  board_->SetInput(kEntryInput, 0);
  ASSERT_TRUE(WaitForLog("tamper"));
  // Read once, without polling: the report must already show the open switch when its log entry is
  // seen.
  auto [status, body] = Health();
  EXPECT_EQ(status, 503);
  EXPECT_NE(body.find(R"("entry":{"role":"tamper","active":true})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("doors":{"entry":false,"exit":true})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("the entry door cannot work: tamper switch open")"), std::string::npos)
      << body;
  board_->SetInput(kEntryInput, 1);
  ASSERT_TRUE(WaitForLog("tamper_cleared"));
  EXPECT_TRUE(WaitUntil([&] { return Health().first == 200; }));
}

}  // namespace
}  // namespace tarsel::controller
