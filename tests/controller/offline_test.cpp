// Doors through an outage of the events service, with offline decisions on
// ("recent"): the real controller with pseudo-terminal readers, the simulated
// chip, the loopback HTTPS events service and the offline store on a real
// SQLite file.
#include "pkg/offline/offline.hpp"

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
