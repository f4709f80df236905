// The access controller end to end: two pseudo-terminal code readers behind a
// fake sysfs tree, the simulated GPIO chip and a loopback HTTPS events
// service, all wired to the real controller.
#include "tests/controller/fixture.hpp"

#include <optional>

#include "pkg/controller/decision_log.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/priority/doors_first.hpp"

namespace tarsel::controller {
namespace {

// The decision line written for `code`; nullopt when none came in time.
std::optional<testsupport::LoggedEntry> WaitForDecision(const testsupport::LogRecorder& log,
                                                        const std::string& code) {
  // The log holds a fingerprint in place of the code, so the search compares fingerprints. The
  // time is checked after the search, so the log is read at least once and an entry that is
  // already there is returned without waiting.
  auto until = Clock::now() + kWait;
  for (;;) {
    for (const auto& e : log.WithMessage("code decision")) {
      if (e.Get("code") == CodeFingerprint(code)) return e;
    }
    if (Clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// The first 8 hexadecimal digits of the SHA-256, as sha256sum prints them.
TEST(CodeFingerprint, IsTheStartOfTheSHA256) {
  EXPECT_EQ(CodeFingerprint(""), "e3b0c442");
  EXPECT_EQ(CodeFingerprint("abc"), "ba7816bf");
  // The length is given because a plain literal would end at the zero byte. The next check fails
  // if hashing stopped there, as "a\0b" would then equal "a".
  EXPECT_EQ(CodeFingerprint(std::string("a\0b", 3)), CodeFingerprint(std::string("a\0b", 3)));
  EXPECT_NE(CodeFingerprint(std::string("a\0b", 3)), CodeFingerprint("a"));
}

// A passage one second after the release. The release must end with the passage, at about 1000 ms
// instead of running its full window, and the confirmation follows for 2000 ms, so the decision
// line reports at least 3000 ms.
TEST_F(ControllerTest, GrantedEntryCodeWithPassageAtProductionTiming) {
  New()->SetTiming(Timing{});
  StartWithBothReaders();
  Scan(kEntryPort, "HOLDER-1");

  ASSERT_FALSE(board_->WaitForEvents(kEntryRelease, 1, kWait).empty());
  auto release = Pulses(kEntryRelease);
  ASSERT_EQ(release.size(), 1u);
  // Sleeps until one second after the output really went on, not one second from now: if the event
  // was noticed 40 ms late, the sleep is 960 ms.
  std::this_thread::sleep_for(
      std::chrono::nanoseconds(release[0].on_ns + 1'000'000'000 - UnixNowNs()));
  board_->SetInput(kSensorInput, 0);  // somebody walks through

  auto confirm = WaitForPulses(kEntryConfirm, 1);
  ASSERT_EQ(confirm.size(), 1u);
  // An off time of 0 marks a pulse that is still on, whose length could not be compared yet.
  ASSERT_NE(confirm[0].off_ns, 0);
  // Read again because the first list was taken while the release was still on and has no end for
  // it.
  release = Pulses(kEntryRelease);
  ASSERT_EQ(release.size(), 1u);
  // ExpectNear gives an empty text when the length is close enough, so a mismatch prints its
  // explanation in the failure.
  EXPECT_EQ(ExpectNear(release[0].Length(), 1000ms), "");
  EXPECT_EQ(ExpectNear(confirm[0].Length(), 2000ms), "");
  // At most 300 ms, in nanoseconds, between the end of the release and the start of the
  // confirmation.
  EXPECT_LE(confirm[0].on_ns - release[0].off_ns, 300'000'000);
  EXPECT_LT(release[0].off_ns, confirm[0].on_ns) << "the release goes off first";

  ASSERT_TRUE(WaitForLog("Enter Confirm Done"));
  EXPECT_EQ(log_->WithMessage("Sensor Readed: 1").size(), 1u);
  auto requests = AccessRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(R"("tags":[{"type":12288,"number":"HOLDER-1"}])"),
            std::string::npos)
      << requests[0].body;
  EXPECT_NE(requests[0].body.find(R"("inOut":1)"), std::string::npos) << requests[0].body;
  EXPECT_TRUE(Pulses(kExitRelease).empty());
  EXPECT_TRUE(Pulses(kExitConfirm).empty());

  auto decision = WaitForDecision(*log_, "HOLDER-1");
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->level, helvox::log::Level::Info);
  EXPECT_EQ(decision->Get("door"), "entry");
  EXPECT_EQ(decision->Get("decision"), "granted");
  EXPECT_EQ(decision->Get("reason"), "action output 1");
  EXPECT_EQ(decision->Get("outputs"), "released, passage confirmed, confirmation pulsed");
  // A missing duration counts as 0 and fails the comparison, where converting an absent value
  // would throw.
  EXPECT_GE(std::stod(decision->Get("duration").value_or("0")), 3000.0);  // 1 s + 2 s
}

// On a grant the release goes on before the answer's log lines, records and
// decoding that do not decide it; those lines still come out in their order.
TEST_F(ControllerTest, TheReleaseGoesOnBeforeTheAnswersBookkeeping) {
  StartWithBothReaders();
  Scan(kEntryPort, "HOLDER-7");
  ASSERT_TRUE(WaitForLog("Enter Activated"));
  auto release = Pulses(kEntryRelease);
  ASSERT_EQ(release.size(), 1u);
  // The board stamps its events in nanoseconds; they are converted to the system clock's own unit
  // to be compared with the log entries' times.
  const auto on = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(release[0].on_ns)));

  // Texts that end in a blank or a brace are compared as beginnings, the others as whole messages.
  // That keeps "Status: 200" from matching the "Status: 200 OK" entry before it.
  const std::vector<std::string> wanted = {"Request: ", "Status: 200 OK", "Status: 200",
                                           "Response: {", "Response: ", "Access: ",
                                           "Enter", "Enter Activated"};
  // The first entry that matches each in turn, on the entry loop's thread
  // (the heartbeat logs status lines of its own).
  std::vector<testsupport::LoggedEntry> seen;
  // Walks the log once and moves to the next wanted text only after a match, so an entry that
  // comes too early is passed over and the list ends up short. The first match fixes the thread
  // for the rest.
  for (const auto& e : log_->Entries()) {
    if (seen.size() == wanted.size()) break;
    if (!seen.empty() && e.task != seen[0].task) continue;
    const std::string& want = wanted[seen.size()];
    bool prefix = want.ends_with(' ') || want.ends_with('{');
    if (prefix ? e.message.starts_with(want) : e.message == want) seen.push_back(e);
  }
  ASSERT_EQ(seen.size(), wanted.size()) << "log lines out of order";
  // Only the request line may precede the release; every later one must carry a time no earlier
  // than the output's.
  EXPECT_LT(seen[0].time, on) << "the request is logged before it goes out";
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].time, on) << "\"" << seen[i].message << "\" came before the release";
  }
}

// The local API gives way to a door from the code to its release, and only
// that long: the passage that follows no longer holds it back.
TEST_F(ControllerTest, TheApiGivesWayFromTheCodeToTheReleaseOnly) {
  static std::atomic<int> at_work_during_exchange;  // outlives a late request
  // No count of doors can be -1, so the value shows that the handler never ran.
  at_work_during_exchange = -1;
  server_->SetHandler(kAccessPath, [](const testsupport::Request&) {
    at_work_during_exchange = priority::DoorsAtWork();
    return testsupport::Reply{.body = kGranted};
  });
  StartWithBothReaders();
  Scan(kEntryPort, "HOLDER-8");
  ASSERT_TRUE(WaitForLog("Enter Activated"));
  // Exactly one door is at work while the service is being asked.
  EXPECT_EQ(at_work_during_exchange, 1);
  // No passage comes: the release stays on for its 1.5 s window, and the
  // API goes on well within it.
  EXPECT_TRUE(WaitUntil([] { return priority::DoorsAtWork() == 0; }, 1000ms));
  auto release = Pulses(kEntryRelease);
  ASSERT_EQ(release.size(), 1u);
  // An off time of 0 means the release was still on when the API was let go.
  EXPECT_EQ(release[0].off_ns, 0) << "the API waited for the whole release window";
}

// With production timing and nobody walking through, the release lasts 4000 ms and no confirmation
// may follow.
TEST_F(ControllerTest, NoPassageKeepsTheReleaseOnForTheWholeWindow) {
  New()->SetTiming(Timing{});
  StartWithBothReaders();
  Scan(kEntryPort, "HOLDER-2");

  auto release = WaitForPulses(kEntryRelease, 1);
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(ExpectNear(release[0].Length(), 4000ms), "");
  ASSERT_TRUE(WaitForLog("Sensor Readed: 0"));
  // Leaves time for a wrong confirmation to appear; checking at once would pass before it could.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Pulses(kEntryConfirm).empty());
  EXPECT_TRUE(log_->WithMessage("Enter Confirm").empty());
}

// One answer of the service and what the door must make of it. The error is looked at only when
// the answer does not release.
struct AnswerCase {
  const char* name;
  const char* body;
  bool releases;
  const char* error;   // the error entry written instead, if any
  const char* reason;  // of the decision line
};

// WithParamInterface adds just the parameter; TestWithParam would bring in a second Test base
// beside the one from ControllerTest.
class ControllerAnswers : public ControllerTest,
                          public ::testing::WithParamInterface<AnswerCase> {};

// The scan is always at the entry reader, so output "2" must release the entry side as well: the
// reader decides the side, and the answer only whether it opens.
TEST_P(ControllerAnswers, OnlyOutputOneOrTwoReleasesTheReadersOwnSide) {
  const AnswerCase& c = GetParam();
  server_->SetReply(kAccessPath, {.body = c.body});
  StartWithBothReaders();
  Scan(kEntryPort, "HOLDER-3");
  ASSERT_TRUE(WaitForAccessRequests(1));

  if (c.releases) {
    auto release = WaitForPulses(kEntryRelease, 1);
    ASSERT_EQ(release.size(), 1u);
    EXPECT_EQ(ExpectNear(release[0].Length(), ShortTiming().release_window), "");
  } else {
    ASSERT_TRUE(WaitForLog(c.error));
    EXPECT_EQ(log_->WithMessage(c.error)[0].level, helvox::log::Level::Error);
    // An output that must stay off can only be checked after giving it time to go on.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(Pulses(kEntryRelease).empty());
  }
  EXPECT_TRUE(Pulses(kExitRelease).empty());
  EXPECT_TRUE(Pulses(kEntryConfirm).empty());
  EXPECT_TRUE(Pulses(kExitConfirm).empty());

  auto decision = WaitForDecision(*log_, "HOLDER-3");
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->Get("door"), "entry");
  EXPECT_EQ(decision->Get("decision"), c.releases ? "granted" : "refused");
  EXPECT_EQ(decision->Get("reason"), c.reason);
  EXPECT_EQ(decision->Get("outputs"), c.releases ? "released, no passage" : "none");
  // One code gives one decision line, however many other entries the answer caused.
  EXPECT_EQ(log_->WithMessage("code decision").size(), 1u);
}

// The output is compared as exact text: "1 " and "01" are refused although they would read as 1.
// An absent or null action is "no action", while an action with an unusable output is "invalid
// inOut".
INSTANTIATE_TEST_SUITE_P(
    Answers, ControllerAnswers,
    ::testing::Values(
        AnswerCase{"OutputOne", R"({"action":{"output":"1"}})", true, "", "action output 1"},
        AnswerCase{"OutputTwo", R"({"action":{"output":"2"}})", true, "", "action output 2"},
        AnswerCase{"Refused", R"({"action":null})", false, "no action", "no action"},
        AnswerCase{"EmptyAnswer", "{}", false, "no action", "no action"},
        AnswerCase{"OutputEmpty", R"({"action":{"output":""}})", false, "invalid inOut",
                   "invalid inOut"},
        AnswerCase{"OutputThree", R"({"action":{"output":"3"}})", false, "invalid inOut",
                   "invalid inOut"},
        AnswerCase{"OutputOneBlank", R"({"action":{"output":"1 "}})", false, "invalid inOut",
                   "invalid inOut"},
        AnswerCase{"OutputZeroOne", R"({"action":{"output":"01"}})", false, "invalid inOut",
                   "invalid inOut"}),
    [](const auto& info) { return std::string(info.param.name); });

// The service's own message says why: the decision line carries it, its
// first 200 characters (a multi-byte character is never cut).
TEST_F(ControllerTest, TheDecisionLineCarriesTheServicesMessage) {
  // 150 pairs make 300 characters in 450 bytes. The expected text is 100 pairs, so 200 characters
  // in 300 bytes; a limit counted in bytes would give a shorter text.
  std::string longer;
  for (int i = 0; i < 150; ++i) longer += "\u00e9t";  // 2 bytes + 1 byte each
  server_->SetReply(kAccessPath, {.body = R"({"message":")" + longer + R"(","action":null})"});
  StartWithBothReaders();
  Scan(kEntryPort, "HOLDER-LONG");
  auto refused = WaitForDecision(*log_, "HOLDER-LONG");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Get("reason"), "no action");
  std::string first200;
  // The same letter as above, written as its two UTF-8 bytes. The "t" is no hexadecimal digit, so
  // it ends the escape.
  for (int i = 0; i < 100; ++i) first200 += "\xc3\xa9t";
  EXPECT_EQ(refused->Get("service_message"), first200);

  // The reply is changed only after the previous code's decision line was found, so that code can
  // no longer receive the new answer.
  server_->SetReply(kAccessPath,
                    {.body = R"({"message":"ticket expired on 2026-12-31","action":null})"});
  Scan(kEntryPort, "HOLDER-OLD", 2);
  auto expired = WaitForDecision(*log_, "HOLDER-OLD");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->Get("service_message"), "ticket expired on 2026-12-31");

  server_->SetReply(kAccessPath, {.body = R"({"action":null})"});
  Scan(kEntryPort, "HOLDER-QUIET", 3);
  auto quiet = WaitForDecision(*log_, "HOLDER-QUIET");
  ASSERT_TRUE(quiet);
  // The member has to be absent; an empty text would fail here.
  EXPECT_FALSE(quiet->Get("service_message").has_value()) << "no message, no member";
}

TEST_F(ControllerTest, ServiceDownPulsesNothingAndTheLoopGoesOn) {
  // The client is pointed elsewhere while the controller runs and pointed back below, so the same
  // running loop has to live through the failure and serve the next code.
  StartWithBothReaders();
  // Nothing listens on port 1 of the loopback interface.
  ASSERT_FALSE(client::Configure(ServiceSettings("https://127.0.0.1:1")));
  Scan(kEntryPort, "HOLDER-4");
  ASSERT_TRUE(WaitForLog("can't request access"));
  EXPECT_TRUE(log_->WithMessage("can't request access")[0].Get("error").has_value());
  auto decision = WaitForDecision(*log_, "HOLDER-4");
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->Get("decision"), "failed");
  EXPECT_EQ(decision->Get("reason"), "can't request access");
  EXPECT_EQ(decision->Get("outputs"), "none");
  // The decision line repeats the cause of the error entry, so it can be read on its own.
  EXPECT_EQ(decision->Get("error"), log_->WithMessage("can't request access")[0].Get("error"));

  ASSERT_FALSE(client::Configure(ServiceSettings(server_->url())));
  Scan(kEntryPort, "HOLDER-5", 2);
  // The failed request never reached this server, so HOLDER-5 is the first one it records.
  ASSERT_TRUE(WaitForAccessRequests(1));
  auto requests = AccessRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(R"("number":"HOLDER-5")"), std::string::npos);
  auto release = WaitForPulses(kEntryRelease, 1);
  ASSERT_EQ(release.size(), 1u);
}

class ControllerAntipassback : public ControllerTest,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(ControllerAntipassback, CodePulsesItsOutputWithoutAskingTheService) {
  StartWithBothReaders();
  // Pulses on the same output from before this moment are not counted, so only the one caused by
  // the code remains.
  int64_t after_ready = started_ns_;
  Scan(GetParam(), kAntipassback);

  auto pulses = WaitForPulses(kAntipassbackOutput, 1, after_ready);
  ASSERT_EQ(pulses.size(), 1u);
  EXPECT_EQ(ExpectNear(pulses[0].Length(), ShortTiming().antipassback_pulse), "");
  ASSERT_TRUE(WaitForLog("Antipassback Activated"));
  auto decision = WaitForDecision(*log_, kAntipassback);
  ASSERT_TRUE(decision);
  // The parameter is a plain pointer; the std::string makes this a comparison of texts instead of
  // addresses.
  EXPECT_EQ(decision->Get("door"), GetParam() == std::string(kEntryPort) ? "entry" : "exit");
  EXPECT_EQ(decision->Get("decision"), "antipassback");
  EXPECT_EQ(decision->Get("outputs"), "anti-passback pulsed");
  // Time for a request or a release that must not come.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(AccessRequests().empty());
  EXPECT_TRUE(Pulses(kEntryRelease).empty());
  EXPECT_TRUE(Pulses(kExitRelease).empty());
}

INSTANTIATE_TEST_SUITE_P(EitherReader, ControllerAntipassback,
                         ::testing::Values(kEntryPort, kExitPort), [](const auto& info) {
                           return std::string(info.param) == kEntryPort ? "Entry" : "Exit";
                         });

// The special code is matched exactly: lower case or a trailing blank makes it an ordinary code,
// which reaches the service unchanged, blank included.
TEST_F(ControllerTest, CodesCloseToTheAntipassbackCodeGoToTheService) {
  StartWithBothReaders();
  int64_t after_ready = started_ns_;
  Scan(kEntryPort, "#abcdefg#");
  ASSERT_TRUE(WaitForAccessRequests(1));
  // Waits out the first release, because a code read during that sequence would be dropped and the
  // second request would never come.
  WaitForPulses(kEntryRelease, 1);
  Scan(kEntryPort, std::string(kAntipassback) + " ", 2);
  ASSERT_TRUE(WaitForAccessRequests(2));

  auto requests = AccessRequests();
  EXPECT_NE(requests[0].body.find(R"("number":"#abcdefg#")"), std::string::npos);
  EXPECT_NE(requests[1].body.find(R"("number":"#ABCDEFG# ")"), std::string::npos);
  EXPECT_TRUE(Pulses(kAntipassbackOutput, after_ready).empty());
}

// The mirror image of an entry: the request says inOut 2, the exit lines pulse and the entry lines
// stay quiet. The passage after 500 ms ends the release early.
TEST_F(ControllerTest, ExitReaderCodeIsSentAsExitAndUsesTheExitLines) {
  StartWithBothReaders();
  Scan(kExitPort, "HOLDER-6");
  ASSERT_TRUE(WaitForAccessRequests(1));
  EXPECT_NE(AccessRequests()[0].body.find(R"("inOut":2)"), std::string::npos);

  ASSERT_FALSE(board_->WaitForEvents(kExitRelease, 1, kWait).empty());
  std::this_thread::sleep_for(500ms);
  board_->SetInput(kSensorInput, 0);
  auto confirm = WaitForPulses(kExitConfirm, 1);
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(ExpectNear(confirm[0].Length(), ShortTiming().confirm_pulse), "");
  auto release = Pulses(kExitRelease);
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(ExpectNear(release[0].Length(), 500ms), "");
  EXPECT_LT(release[0].off_ns, confirm[0].on_ns) << "the release goes off first";
  EXPECT_TRUE(Pulses(kEntryRelease).empty());
  EXPECT_TRUE(Pulses(kEntryConfirm).empty());
}

TEST_F(ControllerTest, ReaderOfAnotherIdentifierIsListedAndIgnored) {
  AddReader("1.3");
  ASSERT_FALSE(StartNow());
  // The text follows the program's own spelling, as the recorder is asked for the whole message.
  auto found = log_->WithMessage("Found devics: 1");
  EXPECT_EQ(found.size(), 1u);
  auto device = log_->WithMessage("Found device: " + helvox::UUIDv5("1.3"));
  EXPECT_EQ(device.size(), 1u);

  // The carriage return ends the code, as a reader would send it, so a missing "QR:" entry cannot
  // be blamed on an unfinished line.
  readers_.at("1.3")->Write("HOLDER-7\r");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(AccessRequests().empty());
  EXPECT_EQ(log_->WithMessage("QR: HOLDER-7").size(), 0u);
}

// Start-up has to keep looking for readers instead of failing without one. The second waiting line
// shows that it looked again, and the future that is not ready shows that it has not returned.
TEST_F(ControllerTest, WaitsForDevicesUntilAReaderAppears) {
  auto started = StartInBackground();
  ASSERT_TRUE(WaitForLog("Waiting for devices...", 2));
  EXPECT_EQ(started.wait_for(0ms), std::future_status::timeout);

  AddReader(kEntryPort);
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
  // The future holds the start's error; false means it ended well once the reader was there.
  EXPECT_FALSE(started.get());
  EXPECT_EQ(log_->WithMessage("Found devics: 1").size(), 1u);

  Scan(kEntryPort, "HOLDER-8");
  ASSERT_TRUE(WaitForAccessRequests(1));
  EXPECT_EQ(WaitForPulses(kEntryRelease, 1).size(), 1u);
}

TEST_F(ControllerTest, CancellingTheContextEndsTheWaitForDevices) {
  auto started = StartInBackground();
  ASSERT_TRUE(WaitForLog("Waiting for devices..."));
  cancel_();
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
  // Kept in a variable because a future gives up its result only once.
  helvox::Error err = started.get();
  EXPECT_TRUE(err);
  // The wait ended in an error, so the steps after it, listing the devices and pulsing an output,
  // must not have run.
  EXPECT_TRUE(log_->WithMessage("Found devics: 0").empty());
  EXPECT_TRUE(Pulses(kAntipassbackOutput).empty());
}

TEST_F(ControllerTest, ScanDuringThePassageSequenceIsNotActedOn) {
  // The counters belong to the whole process and also hold the codes of earlier tests, so only the
  // difference from this reading is compared.
  const auto before = metrics::Read();
  StartWithBothReaders();
  Scan(kEntryPort, "HOLDER-9");
  ASSERT_FALSE(board_->WaitForEvents(kEntryRelease, 1, kWait).empty());
  // Puts the second code well inside the release window, which runs to its end as nobody walks
  // through.
  std::this_thread::sleep_for(300ms);
  readers_.at(kEntryPort)->Write("HOLDER-10\r");  // while the door is released

  auto release = WaitForPulses(kEntryRelease, 1);
  ASSERT_EQ(release.size(), 1u);
  // Time for the dropped code to be acted on late, which would show as a second request or
  // release.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(AccessRequests().size(), 1u);
  EXPECT_EQ(Pulses(kEntryRelease).size(), 1u);

  Scan(kEntryPort, "HOLDER-11", 2);
  ASSERT_TRUE(WaitForAccessRequests(2));
  EXPECT_NE(AccessRequests()[1].body.find(R"("number":"HOLDER-11")"), std::string::npos);

  // Not acted on, but not silent: its decision line says it was dropped.
  auto dropped = WaitForDecision(*log_, "HOLDER-10");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->Get("door"), "entry");
  EXPECT_EQ(dropped->Get("decision"), "dropped");
  EXPECT_EQ(dropped->Get("outputs"), "none");
  // Waits for the last code to be settled before the counters and decision lines are counted.
  ASSERT_TRUE(WaitForDecision(*log_, "HOLDER-11"));
  // And counted: three codes read, three counted.
  auto counts = metrics::Read();
  uint64_t entry_codes = 0;
  // Adds up every outcome of the entry door: HOLDER-9 and HOLDER-11 went to the service and
  // HOLDER-10 was dropped, which makes 3, with exactly 1 in the dropped slot.
  for (size_t o = 0; o < std::size(counts.codes[0]); ++o) {
    entry_codes += counts.codes[0][o] - before.codes[0][o];
  }
  EXPECT_EQ(entry_codes, 3u);
  const auto dropped_slot = static_cast<size_t>(metrics::Outcome::Dropped);
  EXPECT_EQ(counts.codes[0][dropped_slot] - before.codes[0][dropped_slot], 1u);
  EXPECT_EQ(log_->WithMessage("code decision").size(), 3u);
}

}  // namespace
}  // namespace tarsel::controller
