// Doors through an outage of the events service, with offline decisions on
// ("recent"): the real controller with pseudo-terminal readers, the simulated
// chip, the loopback HTTPS events service and the offline store on a real
// SQLite file.
#include "pkg/offline/offline.hpp"

#include "pkg/client/prepared.hpp"

#include "tests/controller/fixture.hpp"

#include "pkg/controller/decision_log.hpp"
#include "tests/support/busy_port.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::controller {
namespace {

constexpr char kStatusPath[] = "/api/v1/events/status";

class OfflineDoorTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    server_->SetReply(kStatusPath, {.body = "{}"});
    offline::Settings s;
    s.policy = offline::Policy::Recent;
    s.store = "sqlite:" + dir_.Path("offline.db");
    s.key_file = dir_.Path("offline.key");
    offline::SetSettings(s);
  }
  void TearDown() override {
    ControllerTest::TearDown();
    offline::Install(nullptr);
    offline::SetSettings(offline::Settings{});
    server_->SetReply(kStatusPath, {.body = "{}"});
  }

  // The events service goes away: every connection is refused.
  static void StopService() {
    testsupport::BusyPort port;
    port.Free();  // nothing listens there now
    auto s = ServiceSettings("https://127.0.0.1:" + std::to_string(port.port()));
    ASSERT_FALSE(client::Configure(s));
  }
  static void RestoreService() { ASSERT_FALSE(client::Configure(ServiceSettings(server_->url()))); }

  std::vector<testsupport::LoggedEntry> Decisions() const {
    return log_->WithMessage("offline decision");
  }

  testsupport::ScratchDir dir_;
  bool started_ = false;
  int next_scan_ = 1;
};

TEST_F(OfflineDoorTest, KnownCodesPassThroughAnOutageOncePerDayAndTheServiceTakesOverAgain) {
  offline::Start();
  StartWithBothReaders();
  Scan(kEntryPort, "OK-1");
  ASSERT_TRUE(WaitForAccessRequests(1));
  ASSERT_EQ(WaitForPulses(kEntryRelease, 1).size(), 1u) << "granted online";
  ASSERT_TRUE(offline::Current()->Flush());

  StopService();
  Scan(kEntryPort, "OK-1", 2);
  auto pulses = WaitForPulses(kEntryRelease, 2);
  ASSERT_EQ(pulses.size(), 2u) << "granted offline";
  EXPECT_TRUE(ExpectNear(pulses[1].Length(), ShortTiming().release_window).empty());
  ASSERT_TRUE(WaitForLog("offline decision", 1));
  EXPECT_EQ(Decisions()[0].Get("granted"), "true");
  EXPECT_GE(log_->WithMessage("can't request access").size(), 1u);

  Scan(kEntryPort, "OK-1", 3);  // the day's one entry is used
  Scan(kEntryPort, "NEVER-SEEN", 4);
  ASSERT_TRUE(WaitForLog("offline decision", 3));
  EXPECT_EQ(Decisions()[1].Get("reason"), "reached the maximum number of entries");
  EXPECT_EQ(Decisions()[2].Get("reason"), "not remembered");
  EXPECT_EQ(Pulses(kEntryRelease).size(), 2u) << "refused offline: nothing released";
  // Each refusal's decision line gives the offline line's exact reason and
  // holder, so one key finds both.
  ASSERT_TRUE(WaitUntil([&] { return log_->WithMessage("code decision").size() >= 4; }));
  auto lines = log_->WithMessage("code decision");
  for (size_t i : {1u, 2u}) {
    const auto offline_line = Decisions()[i];
    const auto& decision = lines[i + 1];
    EXPECT_EQ(decision.Get("decision"), "refused");
    EXPECT_EQ(decision.Get("reason"), "offline: " + offline_line.Get("reason").value_or("?"));
    EXPECT_EQ(decision.Get("holder"), offline_line.Get("holder"));
    EXPECT_EQ(decision.Get("holder").value_or("").size(), 16u);
  }
  EXPECT_EQ(lines[3].Get("code"), CodeFingerprint("NEVER-SEEN"));
  auto [status, body] = Health();
  EXPECT_NE(body.find(R"("offline":{"policy":"recent","state":"on","error":"",)"
                      R"("unreachable_since":")"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("decisions_since":3})"), std::string::npos) << body;

  // The probe after a decision finds the service back; the next code asks it.
  RestoreService();
  // Decided at once while the last failure is recent (or asked, should a
  // probe have found the service back already).
  Scan(kEntryPort, "SETTLE", 5);
  ASSERT_TRUE(WaitUntil([] { return !health::EventsOutage().since; }));
  size_t asked = AccessRequests().size();
  Scan(kEntryPort, "OK-2", 6);
  ASSERT_TRUE(WaitForAccessRequests(asked + 1)) << "back online, the service is asked";
}

TEST_F(OfflineDoorTest, TheSecondScanOfAnOutageReleasesWithoutWaitingForTheService) {
  offline::Start();
  StartWithBothReaders();
  Scan(kExitPort, "OK-1");
  Scan(kExitPort, "OK-2", 2);
  ASSERT_EQ(WaitForPulses(kExitRelease, 2).size(), 2u);
  ASSERT_TRUE(offline::Current()->Flush());

  // The service accepts connections and never answers: the first scan waits
  // for the exchange's time-out (4 s here), the second one not at all.
  server_->SetReply(kAccessPath, {.kind = testsupport::Reply::Kind::Hang});
  server_->SetReply(kStatusPath, {.kind = testsupport::Reply::Kind::Hang});
  Scan(kExitPort, "OK-1", 3);
  ASSERT_EQ(WaitForPulses(kExitRelease, 3).size(), 3u);
  size_t asked = AccessRequests().size();
  Scan(kExitPort, "OK-2", 4);
  int64_t scanned_ns = UnixNowNs();
  auto pulses = WaitForPulses(kExitRelease, 4);
  ASSERT_EQ(pulses.size(), 4u);
  auto waited = std::chrono::milliseconds((pulses[3].on_ns - scanned_ns) / 1000000);
  EXPECT_LT(waited, 2000ms) << "the second scan waited for the service";
  EXPECT_EQ(AccessRequests().size(), asked) << "the service was not asked again";
  EXPECT_EQ(Decisions().back().Get("granted"), "true");
  EXPECT_NE(log_->WithMessage("can't request access")
                .back()
                .Get("error")
                ->find("events service unreachable since "),
            std::string::npos);
}

// Without anything else to notice the return (no prepared connection, no
// heartbeat due), a code the store would refuse is asked once more, quickly,
// when the last failure lies more than a second back; a remembered one is
// decided offline at once as before.
TEST_F(OfflineDoorTest, ACodeTheStoreWouldRefuseIsAskedWhenTheServiceMayBeBack) {
  client::ThePreparer().Stop();
  struct Restart {
    ~Restart() { client::ThePreparer().Start(); }
  } restart;
  offline::Start();
  StartWithBothReaders();
  Scan(kEntryPort, "OK-1");
  ASSERT_EQ(WaitForPulses(kEntryRelease, 1).size(), 1u);
  ASSERT_TRUE(offline::Current()->Flush());

  StopService();
  Scan(kEntryPort, "NEW-1", 2);  // fails, begins the outage, refused offline
  ASSERT_TRUE(WaitForLog("offline decision", 1));
  ASSERT_TRUE(WaitUntil([] { return health::EventsOutage().since.has_value(); }));
  std::this_thread::sleep_for(1100ms);
  Scan(kEntryPort, "NEW-2", 3);  // a quick attempt, still refused: decided as before
  ASSERT_TRUE(WaitForLog("offline decision", 2));
  EXPECT_EQ(Decisions()[1].Get("reason"), "not remembered");

  RestoreService();
  std::this_thread::sleep_for(1100ms);
  size_t asked = AccessRequests().size();
  Scan(kEntryPort, "OK-1", 4);  // remembered: decided offline without asking
  ASSERT_TRUE(WaitForLog("offline decision", 3));
  EXPECT_EQ(Decisions()[2].Get("granted"), "true");
  EXPECT_EQ(AccessRequests().size(), asked);
  ASSERT_EQ(WaitForPulses(kEntryRelease, 2).size(), 2u);

  std::this_thread::sleep_for(1100ms);
  Scan(kEntryPort, "NEW-3", 5);  // unknown: the service is asked and grants
  ASSERT_TRUE(WaitForAccessRequests(asked + 1));
  ASSERT_EQ(WaitForPulses(kEntryRelease, 3).size(), 3u) << "granted online";
  EXPECT_EQ(Decisions().size(), 3u);
  EXPECT_TRUE(WaitUntil([] { return !health::EventsOutage().since; })) << "the answer ended it";
}

// A service that falls over answers 5xx with a body of its own. With
// "recent" that is no answer: the code is decided offline and nothing is
// forgotten; with "deny" it is a refusal, as it always was.
TEST_F(OfflineDoorTest, AServerErrorIsNoAnswerUnderRecentAndARefusalUnderDeny) {
  struct Case {
    offline::Policy policy;
    size_t released;  // pulses of the entry release in all
    const char* decision;
    const char* reason;
  };
  const Case cases[] = {
      {offline::Policy::Recent, 2, "granted", "offline: remembered grant"},
      {offline::Policy::Deny, 1, "refused", "no action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(offline::PolicyName(c.policy));
    health::ResetForTest();
    offline::Settings s = offline::CurrentSettings();
    s.policy = c.policy;
    offline::SetSettings(s);
    offline::Start();
    server_->SetReply(kAccessPath, {.body = kGranted});
    std::string code = std::string("OK-") + std::string(offline::PolicyName(c.policy));
    size_t before = Pulses(kEntryRelease).size();
    size_t lines = log_->WithMessage("code decision").size();
    if (!started_) StartWithBothReaders();
    started_ = true;
    Scan(kEntryPort, code, next_scan_++);
    ASSERT_EQ(WaitForPulses(kEntryRelease, before + 1).size(), before + 1) << "granted online";
    ASSERT_TRUE(offline::Current()->Flush());

    server_->SetReply(kAccessPath, {.status = 503, .body = R"({"error":"database unavailable"})"});
    Scan(kEntryPort, code, next_scan_++);
    ASSERT_TRUE(WaitForLog("code decision", lines + 2));
    auto decision = log_->WithMessage("code decision")[lines + 1];
    EXPECT_EQ(decision.Get("decision"), c.decision);
    EXPECT_EQ(decision.Get("reason"), c.reason);
    EXPECT_EQ(WaitForPulses(kEntryRelease, before + c.released).size(), before + c.released);
    if (c.policy == offline::Policy::Deny) {
      EXPECT_EQ(Decisions().size(), 2u) << "no offline decision beyond the first case's";
      continue;
    }
    auto failed = log_->WithMessage("can't request access");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].Get("error")->find(
                  R"(the events service answered 503: {"error":"database unavailable"})"),
              std::string::npos)
        << *failed[0].Get("error");
    // Still remembered: the next scan finds the day's entry used, not a
    // forgotten code.
    ASSERT_TRUE(offline::Current()->Flush());
    Scan(kEntryPort, code, next_scan_++);
    ASSERT_TRUE(WaitForLog("offline decision", 2));
    EXPECT_EQ(Decisions()[1].Get("reason"), "reached the maximum number of entries");
    // Wait until the door's sequence has ended before the next case.
    std::this_thread::sleep_for(ShortTiming().release_window + 200ms);
  }
}

TEST_F(OfflineDoorTest, ACorruptDatabaseDisablesOfflineDecisionsAndNothingElse) {
  dir_.Write("offline.db", std::string(8192, 'x'));
  offline::Start();
  auto disabled = log_->WithMessage("offline decisions disabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].level, helvox::log::Level::Error);
  EXPECT_NE(disabled[0].Get("error")->find("can't open the offline database"), std::string::npos);

  StartWithBothReaders();
  Scan(kEntryPort, "OK-1");
  ASSERT_EQ(WaitForPulses(kEntryRelease, 1).size(), 1u) << "online operation unaffected";
  auto [status, body] = Health();
  EXPECT_NE(body.find(R"("offline":{"policy":"recent","state":"disabled","error":"can't open )"
                      R"(the offline database)"),
            std::string::npos)
      << body;

  StopService();
  Scan(kEntryPort, "OK-1", 2);
  ASSERT_TRUE(WaitForLog("can't request access"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Pulses(kEntryRelease).size(), 1u) << "disabled: refused as with \"deny\"";
  EXPECT_TRUE(Decisions().empty());
}

}  // namespace
}  // namespace tarsel::controller
