// The fixture of the controller's end-to-end tests: two pseudo-terminal code
// readers behind a fake sysfs tree, the simulated GPIO chip and a loopback
// HTTPS events service, all wired to the real controller.
#pragma once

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
#include "pkg/health/health.hpp"
#include "pkg/server/api/status/health.hpp"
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
  t.retry_first = 50ms;
  t.retry_max = 400ms;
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

[[maybe_unused]] std::string ExpectNear(std::chrono::milliseconds got, std::chrono::milliseconds want) {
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
    health::ResetForTest();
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
    if (auto gpio = terminal::gpio::New(); gpio.ok()) gpio.value()->UnparkOutputs();
    board_->ClearInput(kSensorInput);
    EXPECT_FALSE(client::Configure(ServiceSettings(server_->url())));
  }

  // A reader at `port_path` on a fresh pseudo terminal, under device node
  // `node` (by default the next free ttyACM number); returns its master.
  PtyPair& AddReader(const std::string& port_path, std::string node = "") {
    auto pty = std::make_unique<PtyPair>();
    if (node.empty()) node = "ttyACM" + std::to_string(readers_.size());
    nodes_[port_path] = node;
    UsbReaderSpec spec;
    spec.port_path = port_path;
    spec.node = node;
    spec.node_target = pty->SlavePath();
    sysfs_->AddUsbReader(spec);
    readers_[port_path] = std::move(pty);
    return *readers_[port_path];
  }

  // The reader at `port_path` is unplugged: its terminal hangs up and its
  // node and sysfs entry go away.
  void Unplug(const std::string& port_path) {
    readers_.at(port_path)->CloseMaster();
    sysfs_->RemovePort(nodes_.at(port_path));
  }

  // The health report as the local API answers it.
  std::pair<int, std::string> Health() const {
    server::ResponseWriter w;
    server::Request r;
    r.method = "GET";
    r.path = "/api/status/health";
    server::api::status::Health(w, r);
    return {w.status(), w.body()};
  }

  // Waits until `pred` holds; false on time-out.
  template <typename Pred>
  static bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = kWait) {
    auto until = Clock::now() + timeout;
    while (!pred()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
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

  inline static SimGpioBoard* board_ = nullptr;
  inline static HttpsServer* server_ = nullptr;

  ScopedLogRecorder log_;
  std::unique_ptr<SysfsFixture> sysfs_;
  std::map<std::string, std::unique_ptr<PtyPair>> readers_;
  std::map<std::string, std::string> nodes_;  // port path -> device node
  helvox::CancelFunc cancel_;
  std::thread starter_;
  int64_t since_ns_ = 0;
  int64_t started_ns_ = 0;
};

}  // namespace
}  // namespace tarsel::controller
