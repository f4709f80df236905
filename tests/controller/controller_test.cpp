// The access controller end to end: two pseudo-terminal code readers behind a
// fake sysfs tree, the simulated GPIO chip and a loopback HTTPS events
// service, all wired to the real controller.
#include "pkg/controller/controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/core/uuid.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/settings.hpp"
#include "pkg/terminal/gpio/chip_setting.hpp"
#include "pkg/terminal/gpio/manager_linux.hpp"
#include "pkg/terminal/tty/manager.hpp"
#include "tests/support/gpio_sim.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/log_recorder.hpp"
#include "tests/support/sysfs_fixture.hpp"

namespace tarsel::controller {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpsServer;
using testsupport::PtyPair;
using testsupport::ScopedLogRecorder;
using testsupport::SimGpioBoard;
using testsupport::SysfsFixture;
using testsupport::UsbReaderSpec;
using Clock = std::chrono::steady_clock;

constexpr char kAccessPath[] = "/api/v1/events/access";
constexpr char kGranted[] = R"({"action":{"output":"1"}})";
constexpr char kAntipassback[] = "#ABCDEFG#";
constexpr char kEntryPort[] = "1.2";
constexpr char kExitPort[] = "1.4";

// Generous bounds: the suite runs on a loaded two-core machine, also under
// the sanitizers. A late wake-up only ever lengthens a pulse, so the bound
// above the wanted length is the wider one.
constexpr auto kEarlySlack = 300ms;
constexpr auto kLateSlack = 650ms;
constexpr auto kWait = 15s;
// How long a scan waits after the reader's capture has begun, so that the
// capture has cleared its input before the code arrives. Under the
// sanitizers, with other test programs beside, that has taken over 600 ms.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kInputClearedAfter = 2000ms;
#else
constexpr auto kInputClearedAfter = 600ms;
#endif

Timing ShortTiming() {
  Timing t;
  t.ready_pulse = 100ms;
  t.antipassback_pulse = 800ms;
  t.release_window = 1500ms;
  t.sensor_watch = 1500ms;
  t.confirm_pulse = 800ms;
  t.capture_retry = 200ms;
  t.enumerate_retry = 300ms;
  return t;
}

int64_t UnixNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Pulse {
  int64_t on_ns = 0;
  int64_t off_ns = 0;  // 0 while the line is still on
  std::chrono::milliseconds Length() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(off_ns - on_ns));
  }
};

std::string ExpectNear(std::chrono::milliseconds got, std::chrono::milliseconds want) {
  if (got >= want - kEarlySlack && got <= want + kLateSlack) return "";
  return "length " + std::to_string(got.count()) + " ms, want " + std::to_string(want.count()) +
         " ms";
}

class ControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    board_ = new SimGpioBoard();
    terminal::gpio::SetChipSetting(board_->setting());
    server_ = new HttpsServer();
    ASSERT_FALSE(server_->Start());
    ASSERT_FALSE(client::Configure(ServiceSettings(server_->url())));
    ASSERT_TRUE(SetAntipassbackCode(kAntipassback));
    New();  // the heartbeat starts here, once for the whole process
  }

  static void TearDownTestSuite() {
    if (auto gpio = terminal::gpio::New(); gpio.ok()) (void)gpio.value()->Close();
    server_->Stop();
    delete server_;
    server_ = nullptr;
    delete board_;
    board_ = nullptr;
  }

  static client::Settings ServiceSettings(const std::string& base) {
    client::Settings s{.events_url = base + "/api/v1/events", .ca_file = server_->ca_file()};
    s.timeouts.connect = 2000ms;
    s.timeouts.total = 4000ms;
    return s;
  }

  void SetUp() override {
    sysfs_ = std::make_unique<SysfsFixture>();
    terminal::tty::New()->SetPaths(sysfs_->SysfsRoot(), sysfs_->DevDir());
    board_->ClearInput(kSensorInput);
    server_->ClearRequests();
    server_->SetReply(kAccessPath, {.body = kGranted});
    New()->SetTiming(ShortTiming());
    since_ns_ = UnixNowNs();
  }

  void TearDown() override {
    if (cancel_) cancel_();
    if (starter_.joinable()) starter_.join();
    readers_.clear();  // hangs the readers up: a waiting capture returns
    SysfsFixture empty;
    terminal::tty::New()->SetPaths(empty.SysfsRoot(), empty.DevDir());
    (void)terminal::tty::New()->Devices();  // an empty list closes every reader
    New()->JoinLoops();
    board_->ClearInput(kSensorInput);
    EXPECT_FALSE(client::Configure(ServiceSettings(server_->url())));
  }

  // A reader at `port_path` on a fresh pseudo terminal; returns its master.
  PtyPair& AddReader(const std::string& port_path) {
    auto pty = std::make_unique<PtyPair>();
    std::string node = "ttyACM" + std::to_string(readers_.size());
    UsbReaderSpec spec;
    spec.port_path = port_path;
    spec.node = node;
    spec.node_target = pty->SlavePath();
    sysfs_->AddUsbReader(spec);
    readers_[port_path] = std::move(pty);
    return *readers_[port_path];
  }

  helvox::Context NewContext() {
    auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
    cancel_ = cancel;
    return ctx;
  }

  helvox::Error StartNow() {
    helvox::Error err = New()->Start(NewContext());
    started_ns_ = UnixNowNs();
    return err;
  }

  std::future<helvox::Error> StartInBackground() {
    auto ctx = NewContext();
    auto promise = std::make_shared<std::promise<helvox::Error>>();
    auto result = promise->get_future();
    starter_ = std::thread([ctx, promise] { promise->set_value(New()->Start(ctx)); });
    return result;
  }

  // Captures begun so far by the reader at `port_path`.
  size_t Captures(const std::string& port_path) {
    std::string uid =
        port_path == kEntryPort ? std::string(kEntryReaderID) : std::string(kExitReaderID);
    size_t n = 0;
    for (const auto& e : log_->Entries()) {
      if (e.Get("operation") == "Capture" && e.Get("uid") == uid) ++n;
    }
    return n;
  }

  // Sends `code` once the reader's loop has begun capture number `nth`
  // (the capture clears the input first, so an earlier code would be lost).
  void Scan(const std::string& port_path, const std::string& code, size_t nth = 1) {
    auto until = Clock::now() + kWait;
    while (Captures(port_path) < nth && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_GE(Captures(port_path), nth) << "the reader loop never captured";
    std::this_thread::sleep_for(kInputClearedAfter);
    readers_.at(port_path)->Write(code + "\r");
  }

  std::vector<testsupport::Request> AccessRequests() const {
    std::vector<testsupport::Request> out;
    for (auto& r : server_->Requests()) {
      if (r.path == kAccessPath) out.push_back(r);
    }
    return out;
  }

  bool WaitForAccessRequests(size_t n) const {
    auto until = Clock::now() + kWait;
    while (AccessRequests().size() < n) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The pulses of `offset` that began after `from_ns` (the test's start when 0).
  std::vector<Pulse> Pulses(int offset, int64_t from_ns = 0) const {
    if (from_ns == 0) from_ns = since_ns_;
    std::vector<Pulse> out;
    for (const auto& e : board_->Events(offset)) {
      if (e.unix_ns < from_ns) continue;
      if (e.value == 1) {
        out.push_back({.on_ns = e.unix_ns});
      } else if (!out.empty() && out.back().off_ns == 0) {
        out.back().off_ns = e.unix_ns;
      }
    }
    return out;
  }

  // Waits for `count` finished pulses of `offset`.
  std::vector<Pulse> WaitForPulses(int offset, size_t count, int64_t from_ns = 0) const {
    auto until = Clock::now() + kWait;
    for (;;) {
      auto pulses = Pulses(offset, from_ns);
      size_t done = 0;
      for (const auto& p : pulses) done += p.off_ns != 0;
      if (done >= count || Clock::now() > until) return pulses;
      std::this_thread::sleep_for(20ms);
    }
  }

  bool WaitForLog(const std::string& message, size_t count = 1) const {
    auto until = Clock::now() + kWait;
    while (log_->WithMessage(message).size() < count) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  void StartWithBothReaders() {
    AddReader(kEntryPort);
    AddReader(kExitPort);
    ASSERT_FALSE(StartNow());
  }

  static SimGpioBoard* board_;
  static HttpsServer* server_;

  ScopedLogRecorder log_;
  std::unique_ptr<SysfsFixture> sysfs_;
  std::map<std::string, std::unique_ptr<PtyPair>> readers_;
  helvox::CancelFunc cancel_;
  std::thread starter_;
  int64_t since_ns_ = 0;
  int64_t started_ns_ = 0;
};

SimGpioBoard* ControllerTest::board_ = nullptr;
HttpsServer* ControllerTest::server_ = nullptr;

TEST_F(ControllerTest, GrantedEntryCodeWithPassageAtProductionTiming) {
  New()->SetTiming(Timing{});
  StartWithBothReaders();
  Scan(kEntryPort, "HOLDER-1");

  ASSERT_FALSE(board_->WaitForEvents(kEntryRelease, 1, kWait).empty());
  auto release = Pulses(kEntryRelease);
  ASSERT_EQ(release.size(), 1u);
  std::this_thread::sleep_for(
      std::chrono::nanoseconds(release[0].on_ns + 1'000'000'000 - UnixNowNs()));
  board_->SetInput(kSensorInput, 0);  // somebody walks through

  auto confirm = WaitForPulses(kEntryConfirm, 1);
  ASSERT_EQ(confirm.size(), 1u);
  ASSERT_NE(confirm[0].off_ns, 0);
  release = Pulses(kEntryRelease);
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(ExpectNear(release[0].Length(), 1000ms), "");
  EXPECT_EQ(ExpectNear(confirm[0].Length(), 2000ms), "");
  EXPECT_LE(confirm[0].on_ns - release[0].off_ns, 300'000'000);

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
}

TEST_F(ControllerTest, NoPassageKeepsTheReleaseOnForTheWholeWindow) {
  New()->SetTiming(Timing{});
  StartWithBothReaders();
  Scan(kEntryPort, "HOLDER-2");

  auto release = WaitForPulses(kEntryRelease, 1);
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(ExpectNear(release[0].Length(), 4000ms), "");
  ASSERT_TRUE(WaitForLog("Sensor Readed: 0"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Pulses(kEntryConfirm).empty());
  EXPECT_TRUE(log_->WithMessage("Enter Confirm").empty());
}

struct AnswerCase {
  const char* name;
  const char* body;
  bool releases;
  const char* error;  // the error entry written instead, if any
};

class ControllerAnswers : public ControllerTest,
                          public ::testing::WithParamInterface<AnswerCase> {};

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
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(Pulses(kEntryRelease).empty());
  }
  EXPECT_TRUE(Pulses(kExitRelease).empty());
  EXPECT_TRUE(Pulses(kEntryConfirm).empty());
  EXPECT_TRUE(Pulses(kExitConfirm).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ControllerAnswers,
    ::testing::Values(
        AnswerCase{"OutputOne", R"({"action":{"output":"1"}})", true, ""},
        AnswerCase{"OutputTwo", R"({"action":{"output":"2"}})", true, ""},
        AnswerCase{"Refused", R"({"action":null})", false, "no action"},
        AnswerCase{"EmptyAnswer", "{}", false, "no action"},
        AnswerCase{"OutputEmpty", R"({"action":{"output":""}})", false, "invalid inOut"},
        AnswerCase{"OutputThree", R"({"action":{"output":"3"}})", false, "invalid inOut"},
        AnswerCase{"OutputOneBlank", R"({"action":{"output":"1 "}})", false, "invalid inOut"},
        AnswerCase{"OutputZeroOne", R"({"action":{"output":"01"}})", false, "invalid inOut"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, ServiceDownPulsesNothingAndTheLoopGoesOn) {
  StartWithBothReaders();
  // Nothing listens on port 1 of the loopback interface.
  ASSERT_FALSE(client::Configure(ServiceSettings("https://127.0.0.1:1")));
  Scan(kEntryPort, "HOLDER-4");
  ASSERT_TRUE(WaitForLog("can't request access"));
  EXPECT_TRUE(log_->WithMessage("can't request access")[0].Get("error").has_value());

  ASSERT_FALSE(client::Configure(ServiceSettings(server_->url())));
  Scan(kEntryPort, "HOLDER-5", 2);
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
  int64_t after_ready = started_ns_;
  Scan(GetParam(), kAntipassback);

  auto pulses = WaitForPulses(kAntipassbackOutput, 1, after_ready);
  ASSERT_EQ(pulses.size(), 1u);
  EXPECT_EQ(ExpectNear(pulses[0].Length(), ShortTiming().antipassback_pulse), "");
  ASSERT_TRUE(WaitForLog("Antipassback Activated"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(AccessRequests().empty());
  EXPECT_TRUE(Pulses(kEntryRelease).empty());
  EXPECT_TRUE(Pulses(kExitRelease).empty());
}

INSTANTIATE_TEST_SUITE_P(EitherReader, ControllerAntipassback,
                         ::testing::Values(kEntryPort, kExitPort), [](const auto& info) {
                           return std::string(info.param) == kEntryPort ? "Entry" : "Exit";
                         });

TEST_F(ControllerTest, CodesCloseToTheAntipassbackCodeGoToTheService) {
  StartWithBothReaders();
  int64_t after_ready = started_ns_;
  Scan(kEntryPort, "#abcdefg#");
  ASSERT_TRUE(WaitForAccessRequests(1));
  WaitForPulses(kEntryRelease, 1);
  Scan(kEntryPort, std::string(kAntipassback) + " ", 2);
  ASSERT_TRUE(WaitForAccessRequests(2));

  auto requests = AccessRequests();
  EXPECT_NE(requests[0].body.find(R"("number":"#abcdefg#")"), std::string::npos);
  EXPECT_NE(requests[1].body.find(R"("number":"#ABCDEFG# ")"), std::string::npos);
  EXPECT_TRUE(Pulses(kAntipassbackOutput, after_ready).empty());
}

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
  EXPECT_TRUE(Pulses(kEntryRelease).empty());
  EXPECT_TRUE(Pulses(kEntryConfirm).empty());
}

TEST_F(ControllerTest, ReaderOfAnotherIdentifierIsListedAndIgnored) {
  AddReader("1.3");
  ASSERT_FALSE(StartNow());
  auto found = log_->WithMessage("Found devics: 1");
  EXPECT_EQ(found.size(), 1u);
  auto device = log_->WithMessage("Found device: " + helvox::UUIDv5("1.3"));
  EXPECT_EQ(device.size(), 1u);

  readers_.at("1.3")->Write("HOLDER-7\r");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(AccessRequests().empty());
  EXPECT_EQ(log_->WithMessage("QR: HOLDER-7").size(), 0u);
}

TEST_F(ControllerTest, WaitsForDevicesUntilAReaderAppears) {
  auto started = StartInBackground();
  ASSERT_TRUE(WaitForLog("Waiting for devices...", 2));
  EXPECT_EQ(started.wait_for(0ms), std::future_status::timeout);

  AddReader(kEntryPort);
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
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
  helvox::Error err = started.get();
  EXPECT_TRUE(err);
  EXPECT_TRUE(log_->WithMessage("Found devics: 0").empty());
  EXPECT_TRUE(Pulses(kAntipassbackOutput).empty());
}

TEST_F(ControllerTest, ScanDuringThePassageSequenceIsNotActedOn) {
  StartWithBothReaders();
  Scan(kEntryPort, "HOLDER-9");
  ASSERT_FALSE(board_->WaitForEvents(kEntryRelease, 1, kWait).empty());
  std::this_thread::sleep_for(300ms);
  readers_.at(kEntryPort)->Write("HOLDER-10\r");  // while the door is released

  auto release = WaitForPulses(kEntryRelease, 1);
  ASSERT_EQ(release.size(), 1u);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(AccessRequests().size(), 1u);
  EXPECT_EQ(Pulses(kEntryRelease).size(), 1u);

  Scan(kEntryPort, "HOLDER-11", 2);
  ASSERT_TRUE(WaitForAccessRequests(2));
  EXPECT_NE(AccessRequests()[1].body.find(R"("number":"HOLDER-11")"), std::string::npos);
}

}  // namespace
}  // namespace tarsel::controller
