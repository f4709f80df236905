// The health report over a real socket: status by the doors the board has,
// and a body that stays valid JSON whatever the recorded errors hold.
#include "pkg/server/api/status/health.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "pkg/version.hpp"
#include "tests/server/server_fixture.hpp"

namespace tarsel::server::testing {
namespace {

using health::Door;

// Feeds the shared health record through its setters and checks what comes out, either as a
// snapshot from health::Get() or as the JSON served over the socket. The fixture resets that
// record before the server starts and again after the base teardown, because state set by one test
// would otherwise reach the next. Tests set the chip and the doors first, then change one fact and
// read the report. Report() shows the record at the real time; tests about elapsed time shift the
// time of a snapshot instead of sleeping. The tests without the fixture need no server and reset
// the record themselves.
class HealthTest : public ServerTest {
 protected:
  void SetUp() override {
    health::ResetForTest();
    ServerTest::SetUp();
    Start();
  }
  void TearDown() override {
    ServerTest::TearDown();
    health::ResetForTest();
  }
  // Sets what the record holds per door to its working value; an empty error text means no error.
  // This alone does not give a 200: the chip has to be open too, see the NoChip case.
  static void DoorReady(Door door) {
    health::SetDoorLines(door, true);
    health::SetReaderPresent(door, true);
    health::SetReaderLoop(door, true);
    health::SetReaderError(door, "");
  }
  // GET /api/status/health: the status and the parsed body.
  std::pair<int, rapidjson::Document> Report() {
    rapidjson::Document doc;
    auto r = Get("/api/status/health");
    if (!r) {
      // ASSERT_* returns without a value, so it cannot be used in a function that returns a pair.
      // The caller gets status 0 and a null document instead, and has to check IsObject() before
      // indexing.
      ADD_FAILURE() << "no answer";
      return {0, std::move(doc)};
    }
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=UTF-8");
    // This form of Parse copies the strings into the document, so the document stays usable after
    // the response is gone.
    doc.Parse(r->body.c_str());
    EXPECT_FALSE(doc.HasParseError()) << r->body;
    EXPECT_TRUE(doc.IsObject()) << r->body;
    // A rapidjson document can be moved but not copied.
    return {r->status, std::move(doc)};
  }
};

TEST_F(HealthTest, EveryDoorWorkingIs200WithTheWholeRecord) {
  health::SetGpio(true, "sim:/run/gpio", "");
  health::SetSensor(true);
  DoorReady(Door::Entry);
  DoorReady(Door::Exit);
  health::RecordExchange("access", helvox::Error());
  // Recorded second, so this is the exchange the report has to show as the last one. The failure
  // is only moments old, which is why the status below is still 200.
  health::RecordExchange("status", helvox::Error::New("can't send request: timeout"));

  auto [status, doc] = Report();
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(doc.IsObject());
  EXPECT_STREQ(doc["status"].GetString(), "ok");
  EXPECT_STREQ(doc["version"].GetString(), tarsel::Version());
  // One side is a std::string so that the contents are compared; two char pointers would be
  // compared by address.
  EXPECT_EQ(doc["build"]["profile"].GetString(), std::string(tarsel::Build().profile));
  EXPECT_EQ(doc["build"]["revision"].GetString(), std::string(tarsel::Build().revision));
  EXPECT_NE(std::string(doc["build"]["build_type"].GetString()), "");
  EXPECT_GE(doc["uptime_seconds"].GetInt64(), 0);
  EXPECT_TRUE(doc["doors"]["entry"].GetBool());
  EXPECT_TRUE(doc["doors"]["exit"].GetBool());
  EXPECT_STREQ(doc["readers"]["exit"]["state"].GetString(), "online");
  EXPECT_STREQ(doc["gpio"]["state"].GetString(), "open");
  EXPECT_STREQ(doc["gpio"]["chip"].GetString(), "sim:/run/gpio");
  const auto& last = doc["events_service"]["last_exchange"];
  EXPECT_STREQ(last["request"].GetString(), "status");
  EXPECT_STREQ(last["outcome"].GetString(), "error");
  EXPECT_STREQ(last["error"].GetString(), "can't send request: timeout");
  EXPECT_STREQ(doc["heartbeat"]["last"]["outcome"].GetString(), "error");
}

// entry and exit say which doors are made ready, whether or not the board has them; status is the
// HTTP status expected from that mix.
struct DoorsCase {
  const char* name;
  std::vector<std::string> board;  // the setting controller.doors
  bool gpio, entry, exit;
  int status;
};

class HealthDoors : public HealthTest, public ::testing::WithParamInterface<DoorsCase> {};

TEST_P(HealthDoors, StatusFollowsTheDoorsTheBoardHas) {
  const auto& c = GetParam();
  // The setter returns an error that tests false on success.
  ASSERT_FALSE(health::SetBoardDoors(c.board));
  health::SetGpio(c.gpio, "", c.gpio ? "" : "gpio new chip error: no second GPIO chip");
  if (c.entry) DoorReady(Door::Entry);
  if (c.exit) DoorReady(Door::Exit);
  auto [status, doc] = Report();
  EXPECT_EQ(status, c.status);
  ASSERT_TRUE(doc.IsObject());
  EXPECT_STREQ(doc["status"].GetString(), c.status == 200 ? "ok" : "unavailable");
  // Doors the board lacks are left out of the report, not listed as false.
  EXPECT_EQ(doc["doors"].MemberCount(), c.board.size());
}

// A ready door counts only if the board has it: with board {"entry"} and only the exit ready, the
// answer is 503, while board {"exit"} in the same state gives 200. The last argument turns each
// case's name into the test name, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Boards, HealthDoors,
    ::testing::Values(DoorsCase{"BothWorking", {"entry", "exit"}, true, true, true, 200},
                      DoorsCase{"ExitReaderMissing", {"entry", "exit"}, true, true, false, 503},
                      DoorsCase{"OneDoorBoard", {"Entry"}, true, true, false, 200},
                      DoorsCase{"OneDoorBoardItsReaderMissing", {"entry"}, true, false, true, 503},
                      DoorsCase{"ExitOnlyBoard", {"exit"}, true, false, true, 200},
                      DoorsCase{"NoChip", {"entry", "exit"}, false, true, true, 503}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HealthTest, AReaderThatCannotBeOpenedIsOfflineWithItsReasonAndSince) {
  health::SetGpio(true, "", "");
  DoorReady(Door::Entry);
  DoorReady(Door::Exit);
  auto [before_status, before] = Report();
  ASSERT_EQ(before_status, 200);
  std::string since = before["readers"]["exit"]["since"].GetString();

  // The quotes, the newline and the control byte 0x01 must be escaped in JSON; the exact text is
  // expected back after parsing.
  health::SetReaderError(Door::Exit, "could not open port: \"/dev/ttyACM1\": port is in use\n\x01");
  auto [status, doc] = Report();
  EXPECT_EQ(status, 503);
  ASSERT_TRUE(doc.IsObject());
  const auto& exit = doc["readers"]["exit"];
  EXPECT_STREQ(exit["state"].GetString(), "offline");
  // The error alone takes the reader offline; its presence is a separate fact and stays true.
  EXPECT_TRUE(exit["present"].GetBool());
  EXPECT_STREQ(exit["error"].GetString(),
               "could not open port: \"/dev/ttyACM1\": port is in use\n\x01");
  // Compared as text, and with >= because both states may have begun at the same printed time.
  EXPECT_GE(std::string(exit["since"].GetString()), since);
  EXPECT_FALSE(doc["doors"]["exit"].GetBool());
  EXPECT_TRUE(doc["doors"]["entry"].GetBool());
}

TEST_F(HealthTest, AnOutputThatMayBeOnIs503UntilItIsOffAgain) {
  health::SetGpio(true, "", "");
  DoorReady(Door::Entry);
  DoorReady(Door::Exit);
  health::SetOutputFault(66, "Input/output error");
  health::SetOutputFault(66, "Device or resource busy");  // still the same fault, newest text
  auto [status, doc] = Report();
  EXPECT_EQ(status, 503);
  ASSERT_TRUE(doc.IsObject());
  EXPECT_STREQ(doc["status"].GetString(), "unavailable");
  const auto& outputs = doc["gpio"]["uncertain_outputs"];
  ASSERT_TRUE(outputs.IsArray());
  ASSERT_EQ(outputs.Size(), 1u);
  EXPECT_EQ(outputs[0]["line"].GetInt(), 66);
  EXPECT_STREQ(outputs[0]["error"].GetString(), "Device or resource busy");

  // An empty text ends the fault for that line; the array stays in the report with no entries.
  health::SetOutputFault(66, "");
  auto [after, clean] = Report();
  EXPECT_EQ(after, 200);
  EXPECT_EQ(clean["gpio"]["uncertain_outputs"].Size(), 0u);
}

// The events service down for longer than one heartbeat period: no code can
// be granted under "deny" (or with offline decisions disabled), so the
// report says unavailable; under "recent" the doors still serve known holders.
TEST_F(HealthTest, AnEventsServiceDownPastAHeartbeatPeriodIsNamedInTheStatus) {
  using std::chrono::seconds;
  struct Case {
    const char* policy;
    const char* offline_error;
    seconds down;  // 0: reachable
    const char* status;
  };
  // The outage counts at 35 s but not yet at 25 s. An offline error turns "recent" from degraded
  // into unavailable, because the stored holders can't be used then.
  const Case cases[] = {
      {"deny", "", seconds(0), "ok"},
      {"deny", "", seconds(25), "ok"},
      {"deny", "", seconds(35), "unavailable"},
      {"recent", "", seconds(35), "degraded"},
      {"recent", "can't open the offline database", seconds(35), "unavailable"},
      {"recent", "", seconds(20), "ok"},
  };
  health::SetGpio(true, "", "");
  DoorReady(Door::Entry);
  DoorReady(Door::Exit);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + std::to_string(c.down.count()) + " s");
    health::SetOffline(c.policy, c.offline_error);
    // The success ends the outage left by the previous case, so the failure after it starts a new
    // one with its own start time. It also provides the last_success checked below.
    health::RecordExchange("status", helvox::Error());
    if (c.down.count() > 0) {
      health::RecordExchange("status", helvox::Error::New("connect: Connection refused"));
    }
    auto s = health::Get();
    ASSERT_EQ(s.outage.since.has_value(), c.down.count() > 0);
    // Judged `down` after the outage began.
    if (s.outage.since) s.now = *s.outage.since + c.down;
    EXPECT_EQ(s.Status(), c.status);
    rapidjson::Document doc;
    doc.Parse(api::status::HealthJSON(s).c_str());
    ASSERT_TRUE(doc.IsObject());
    EXPECT_STREQ(doc["status"].GetString(), c.status);
    const auto& events = doc["events_service"];
    // The state follows the last exchange at once: at 25 s it already says unreachable while the
    // status is ok and the problems list is empty.
    EXPECT_STREQ(events["state"].GetString(), c.down.count() ? "unreachable" : "reachable");
    EXPECT_EQ(events["unreachable_since"].IsString(), c.down.count() > 0);
    EXPECT_TRUE(events["last_success"].IsString());
    const auto& problems = doc["problems"];
    ASSERT_TRUE(problems.IsArray());
    if (std::string(c.status) == "ok") {
      EXPECT_EQ(problems.Size(), 0u);
    } else {
      ASSERT_EQ(problems.Size(), 1u);
      EXPECT_EQ(std::string(problems[0].GetString()),
                "events service unreachable for " + std::to_string(c.down.count()) +
                    " s: connect: Connection refused");
      EXPECT_STREQ(events["error"].GetString(), "connect: Connection refused");
    }
  }
  // Over the socket: a fresh outage is still 200.
  auto [status, doc] = Report();
  // The record still holds the failure of the last case, but at the real time that outage is only
  // moments old.
  EXPECT_EQ(status, 200);
}

TEST(LoopProgress, ALoopIsStuckOnlyAfterItsBoundWithoutProgress) {
  using std::chrono::seconds;
  // entry_loop and exit_loop say which loops run; a loop that does not run can't be stuck.
  struct Case {
    const char* name;
    bool entry_loop, exit_loop;
    seconds later;  // when the report is judged, after the last progress
    bool entry_stuck, every_loop_stuck;
  };
  // Judged against a bound of 15 s, one second to either side. A loop that isn't running doesn't
  // keep every_loop_stuck from being true, but with no loop at all it is false.
  const Case cases[] = {
      {"within the bound", true, true, seconds(14), false, false},
      {"past the bound, both loops", true, true, seconds(16), true, true},
      {"past the bound, the only loop", true, false, seconds(16), true, true},
      {"no loop runs", false, false, seconds(16), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset a loop started by an earlier case would still count as running in the
    // later ones.
    health::ResetForTest();
    health::SetGpio(true, "", "");
    for (Door d : {Door::Entry, Door::Exit}) {
      health::SetDoorLines(d, true);
      health::SetReaderPresent(d, true);
    }
    if (c.entry_loop) health::SetReaderLoop(Door::Entry, true, seconds(15));
    if (c.exit_loop) health::SetReaderLoop(Door::Exit, true, seconds(15));
    // Taken before the progress reports, so the wait judged is slightly shorter than `later`; the
    // 16 s cases have one second to spare for that.
    auto base = std::chrono::steady_clock::now();
    health::ReportProgress(Door::Entry, "request");
    health::ReportProgress(Door::Exit, "capture");
    auto s = health::Get(base + c.later);
    EXPECT_EQ(s.entry.stuck, c.entry_stuck);
    EXPECT_EQ(s.entry.step, "request");
    // A door whose loop does not run is not stuck, yet it does not work either.
    EXPECT_EQ(s.DoorWorks(Door::Entry), c.entry_loop && !c.entry_stuck);
    EXPECT_EQ(s.EveryLoopStuck(), c.every_loop_stuck);
  }
  health::ResetForTest();
}

TEST(BoardDoors, RefusesUnknownNamesAndEmptyListsAndKeepsWhatWasSet) {
  ASSERT_FALSE(health::SetBoardDoors({"exit"}));
  // One unknown name refuses the whole list: "entry" is not taken over, and the board keeps only
  // the exit.
  EXPECT_TRUE(health::SetBoardDoors({"entry", "garage"}));
  EXPECT_TRUE(health::SetBoardDoors({}));
  EXPECT_EQ(health::BoardDoors(), std::vector<Door>{Door::Exit});
  // Names match in any case, a repeated name counts once, and the order of first mention is kept.
  ASSERT_FALSE(health::SetBoardDoors({"exit", "ENTRY", "exit"}));
  EXPECT_EQ(health::BoardDoors(), (std::vector<Door>{Door::Exit, Door::Entry}));
  health::ResetForTest();
}

// A clock before the program's build (a board without a real-time clock whose
// time is not set yet), or behind the offline store's high-water mark of it,
// is reported; it alone does not make the doors fail.
TEST_F(HealthTest, ClockBeforeTheBuildIsReportedAsNotSet) {
  health::SetGpio(true, "sim:/run/gpio", "");
  DoorReady(Door::Entry);
  DoorReady(Door::Exit);
  // The source times below lie a day (86400 s) to either side of this, so the seconds the test
  // takes can't change the outcome.
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct Case {
    int64_t source_time;
    bool back;
    const char* clock;
  };
  // When both conditions hold, "clock not set" is the one reported.
  for (const Case& c : {Case{now + 86400, false, "clock not set"}, Case{now - 86400, false, "ok"},
                        Case{now - 86400, true, "clock went back"},
                        Case{now + 86400, true, "clock not set"}}) {
    tarsel::SetSourceTimeForTest(c.source_time);
    health::SetClockBack(c.back);
    auto [status, doc] = Report();
    EXPECT_EQ(status, 200);
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("clock"));
    EXPECT_STREQ(doc["clock"].GetString(), c.clock);
  }
  // The source time is set through tarsel and not through the health record, so the test puts it
  // back itself.
  tarsel::SetSourceTimeForTest(0);
  health::SetClockBack(false);
}

// Nothing is set after the fixture's reset, so no chip is open and no door works: health answers
// 503 while ping keeps its 200 and its exact body.
TEST_F(HealthTest, PingIsUnchangedWhenTheDoorsAreDown) {
  auto r = Get("/api/status/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"data\":null,\"message\":null,\"status\":\"success\"}\n");
  auto health = Get("/api/status/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
}

}  // namespace
}  // namespace tarsel::server::testing
