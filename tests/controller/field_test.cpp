// The door path as it meets the field: stops at any moment, outputs left on
// by an earlier run, readers that are unplugged, come late or are taken by a
// second instance, a GPIO chip that appears late, a local API that cannot
// listen. Real parts throughout: pseudo-terminal readers behind the fixture's
// sysfs tree, the simulated chip, the loopback HTTPS events service.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "cmd/tarsel/cmd/sprogram.hpp"
#include "pkg/server/keep_serving.hpp"
#include "tests/controller/fixture.hpp"
#include "tests/support/busy_port.hpp"
#include "tests/support/status_line.hpp"

namespace tarsel::controller {
namespace {

namespace fs = std::filesystem;
using testsupport::BusyPort;
using testsupport::StatusLine;

constexpr int kOutputs[] = {kAntipassbackOutput, kEntryRelease, kEntryConfirm, kExitRelease,
                            kExitConfirm};

// A short passage sequence, so that many rounds fit into a test.
Timing BriefTiming() {
  Timing t = ShortTiming();
  t.release_window = 300ms;
  t.sensor_watch = 300ms;
  t.confirm_pulse = 200ms;
  t.capture_retry = 50ms;
  return t;
}

class FieldTest : public ControllerTest {
 protected:
  // Writes `code` on the reader every 50 ms until the events service has
  // received one more access request: a code that arrives before the loop's
  // capture has cleared its input is discarded, so the writes go on until
  // one lands. Returns that request.
  testsupport::Request ScanUntilRequested(const std::string& port_path, const std::string& code) {
    size_t before = AccessRequests().size();
    auto until = Clock::now() + kWait;
    while (AccessRequests().size() == before && Clock::now() < until) {
      readers_.at(port_path)->Write(code + "\r");
      WaitUntil([&] { return AccessRequests().size() > before; }, 50ms);
    }
    auto requests = AccessRequests();
    if (requests.size() <= before) {
      ADD_FAILURE() << "no request for " << code;
      return {};
    }
    return requests[before];
  }

  // The number of times `offset` was switched on since the test began.
  size_t Ons(int offset) const { return Pulses(offset).size(); }

  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

TEST_F(FieldTest, OutputsLeftOnByAnEarlierRunAreDrivenToZeroBeforeAnyReaderIsThere) {
  // As after a crash: the chip is opened anew and every output reads 1.
  ASSERT_FALSE(terminal::gpio::New().value()->Close());
  for (int offset : kOutputs) board_->SetInput(offset, 1);

  auto started = StartInBackground();
  ASSERT_TRUE(WaitForLog("Waiting for devices..."));
  for (int offset : kOutputs) EXPECT_EQ(board_->Level(offset), 0) << "line " << offset;
  EXPECT_EQ(started.wait_for(0ms), std::future_status::timeout);
  auto [status, body] = Health();
  EXPECT_EQ(status, 503) << body;
}

TEST_F(FieldTest, StopAtRandomMomentsAfterAGrantedCodeLeavesEveryOutputAtZero) {
  New()->SetTiming(BriefTiming());
  StartWithBothReaders();
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> delay_ms(0, 500);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every other round somebody walks through, so the stop also meets the
    // confirmation pulse.
    if (round % 2 == 1) board_->SetInput(kSensorInput, 0);
    const char* reader = round % 4 < 2 ? kEntryPort : kExitPort;
    auto request = ScanUntilRequested(reader, "HOLDER-" + std::to_string(round));
    std::this_thread::sleep_until(request.received + std::chrono::milliseconds(delay_ms(random)));

    cmd::StopOutputs();  // what every way out of the service does last
    size_t events = board_->Events().size();
    for (int offset : kOutputs) {
      EXPECT_EQ(board_->Level(offset), 0) << "line " << offset;
      auto line_events = board_->Events(offset);
      if (!line_events.empty()) {
        EXPECT_EQ(line_events.back().value, 0) << "line " << offset;
      }
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(board_->Events().size(), events) << "a write after the stop";
    board_->ClearInput(kSensorInput);
    terminal::gpio::New().value()->UnparkOutputs();
  }
}

TEST_F(FieldTest, AFailingSensorNeverConfirmsAPassage) {
  // A sensor whose read fails right after an active sample.
  class FailingSensor : public terminal::gpio::Pin {
   public:
    helvox::Error Blink(const helvox::Context&) override { return Broken(); }
    terminal::gpio::ListenResult Listen(const helvox::Context&) override { return {1, Broken()}; }
    helvox::Result<int> Read() override { return Broken(); }
    helvox::Error TurnOff() override { return Broken(); }
    helvox::Error TurnOn() override { return Broken(); }
    helvox::Error Write(int) override { return Broken(); }

   private:
    static helvox::Error Broken() { return helvox::Error::New("sensor line read failed"); }
  };
  AddReader(kEntryPort);
  auto list = terminal::tty::New()->Devices();
  ASSERT_TRUE(list.ok() && list->size() == 1u);
  auto gpio = terminal::gpio::New();
  ASSERT_TRUE(gpio.ok());
  auto release = gpio.value()->AddOutput(kEntryRelease);
  auto confirm = gpio.value()->AddOutput(kEntryConfirm);
  ASSERT_TRUE(release.ok() && confirm.ok());

  auto ctx = NewContext();
  Door door{.release = release.value(),
            .confirm = confirm.value(),
            .sensor = std::make_shared<FailingSensor>(),
            .timing = BriefTiming()};
  std::thread loop(EnableReaderOnline, ctx, list->front(), door);
  ScanUntilRequested(kEntryPort, "HOLDER-S");
  ASSERT_TRUE(WaitForLog("Sensor Readed: 0"));
  auto pulses = WaitForPulses(kEntryRelease, 1);
  cancel_();
  readers_.clear();
  loop.join();
  ASSERT_EQ(pulses.size(), 1u);
  EXPECT_EQ(ExpectNear(pulses[0].Length(), BriefTiming().release_window), "");
  EXPECT_TRUE(Pulses(kEntryConfirm).empty());
  EXPECT_EQ(log_->WithMessage("can't read sensor").size(), 1u);
}

TEST_F(FieldTest, ReadersUnpluggedBetweenAndDuringCapturesComeBackOnTheirOwnDoor) {
  New()->SetTiming(BriefTiming());
  StartWithBothReaders();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    size_t entry_ons = Ons(kEntryRelease);
    ScanUntilRequested(kEntryPort, "BEFORE-" + std::to_string(round));
    if (round % 2 == 0) {
      // During a capture: the passage sequence ends and the loop waits in
      // its next capture when the reader goes.
      ASSERT_TRUE(WaitForLog("Sensor Readed: 0", 2 * static_cast<size_t>(round) + 1));
      std::this_thread::sleep_for(100ms);
    }
    // Otherwise between captures: the reader goes while the door is released.
    Unplug(kEntryPort);
    AddReader(kEntryPort, "ttyACM" + std::to_string(2 + round % 3));
    auto request = ScanUntilRequested(kEntryPort, "AFTER-" + std::to_string(round));
    EXPECT_TRUE(Has(request.body, R"("inOut":1)")) << request.body;
    EXPECT_TRUE(WaitUntil([&] { return Ons(kEntryRelease) >= entry_ons + 2; }));
  }
  EXPECT_EQ(Ons(kExitRelease), 0u);
  EXPECT_EQ(Ons(kExitConfirm), 0u);
}

TEST_F(FieldTest, ReadersPluggedBackInSwappedNodeOrderKeepTheirDoors) {
  New()->SetTiming(BriefTiming());
  AddReader(kEntryPort, "ttyACM0");
  AddReader(kExitPort, "ttyACM1");
  ASSERT_FALSE(StartNow());
  ScanUntilRequested(kEntryPort, "E-1");
  ASSERT_TRUE(WaitUntil([&] { return Ons(kEntryRelease) == 1; }));

  Unplug(kEntryPort);
  Unplug(kExitPort);
  AddReader(kExitPort, "ttyACM0");  // the exit reader enumerates first now
  AddReader(kEntryPort, "ttyACM1");

  auto exit = ScanUntilRequested(kExitPort, "X-2");
  EXPECT_TRUE(Has(exit.body, R"("inOut":2)")) << exit.body;
  EXPECT_TRUE(WaitUntil([&] { return Ons(kExitRelease) == 1; }));
  auto entry = ScanUntilRequested(kEntryPort, "E-2");
  EXPECT_TRUE(Has(entry.body, R"("inOut":1)")) << entry.body;
  EXPECT_TRUE(WaitUntil([&] { return Ons(kEntryRelease) == 2; }));
  EXPECT_EQ(Ons(kExitRelease), 1u);
}

TEST_F(FieldTest, AReaderThatAppearsLaterGetsItsLoopAndHealthFollowsIt) {
  // The exit reader enumerates a while after start-up (at boot: slow USB).
  AddReader(kEntryPort);
  ASSERT_FALSE(StartNow());
  auto [status, body] = Health();
  EXPECT_EQ(status, 503) << body;
  EXPECT_TRUE(Has(body, R"("exit":{"state":"offline")")) << body;
  EXPECT_TRUE(Has(body, R"("present":false,"error":"reader not present")")) << body;
  EXPECT_TRUE(WaitUntil([&] { return Has(Health().second, R"("entry":{"state":"online")"); }));

  AddReader(kExitPort);
  EXPECT_TRUE(WaitUntil([&] { return Health().first == 200; })) << Health().second;
  EXPECT_TRUE(Has(Health().second, R"("exit":{"state":"online")"));
  EXPECT_FALSE(Has(Health().second, "reader not present")) << Health().second;
  auto request = ScanUntilRequested(kExitPort, "LATE");
  EXPECT_TRUE(Has(request.body, R"("inOut":2)")) << request.body;
  EXPECT_EQ(WaitForPulses(kExitRelease, 1).size(), 1u);
  EXPECT_EQ(log_->WithMessage("reader appeared").size(), 2u);

  // Gone again: offline, and said once.
  Unplug(kExitPort);
  EXPECT_TRUE(WaitUntil([&] { return Health().first == 503; }));
  EXPECT_TRUE(Has(Health().second, R"("exit":{"state":"offline")"));
  EXPECT_TRUE(WaitUntil([&] { return Has(Health().second, R"(port path 1.4: reader not present")"); }))
      << Health().second;
  std::this_thread::sleep_for(2 * ShortTiming().enumerate_retry);
  EXPECT_EQ(log_->WithMessage("reader disappeared").size(), 1u);
}

TEST_F(FieldTest, AGpioChipThatAppearsLaterStartsTheDoorsWithoutARestart) {
  // The chip's folder cannot be made while a file stands in its place.
  const fs::path chip = fs::path(board_->dir()) / "late-chip";
  std::ofstream(chip) << "not yet\n";
  ASSERT_FALSE(terminal::gpio::New().value()->Close());
  terminal::gpio::SetChipSetting("sim:" + chip.string());
  struct Restore {
    ~Restore() {
      if (auto gpio = terminal::gpio::New(); gpio.ok()) (void)gpio.value()->Close();
      terminal::gpio::SetChipSetting(board_->setting());
    }
  } restore;

  AddReader(kEntryPort);
  AddReader(kExitPort);
  auto started = StartInBackground();
  ASSERT_TRUE(WaitForLog("can't open gpio", 2));
  auto [status, body] = Health();
  EXPECT_EQ(status, 503);
  EXPECT_TRUE(Has(body, R"("gpio":{"state":"unavailable")")) << body;
  EXPECT_EQ(started.wait_for(0ms), std::future_status::timeout);

  fs::remove(chip);  // the chip appears
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(started.get());
  EXPECT_TRUE(WaitUntil([&] { return Health().first == 200; })) << Health().second;
  EXPECT_TRUE(Has(Health().second, R"("gpio":{"state":"open")"));

  ScanUntilRequested(kEntryPort, "CHIP-LATE");
  EXPECT_TRUE(WaitUntil([&] {
    std::ifstream in(chip / "events");
    std::stringstream text;
    text << in.rdbuf();
    return Has(text.str(), " 66 1\n");
  }));
}

TEST_F(FieldTest, ABusyApiPortNeitherStopsTheDoorsNorStaysDown) {
  BusyPort busy;
  server::Options api;
  api.address = "127.0.0.1:" + std::to_string(busy.port());
  auto [api_ctx, stop_api] = helvox::WithCancel(helvox::Context::Background());
  std::thread serving([ctx = api_ctx, api] {
    server::KeepServing(ctx, api, {.first = 50ms, .max = 200ms});
  });

  StartWithBothReaders();
  ScanUntilRequested(kEntryPort, "API-DOWN");
  EXPECT_EQ(WaitForPulses(kEntryRelease, 1).size(), 1u);
  EXPECT_GE(log_->WithMessage("local API unavailable").size(), 1u);
  EXPECT_FALSE(health::ApiAlive());

  busy.Free();
  EXPECT_TRUE(WaitUntil([] { return health::ApiAlive(); }));
  EXPECT_EQ(StatusLine(static_cast<uint16_t>(busy.port()), "/api/status/ping"),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(static_cast<uint16_t>(busy.port()), "/api/status/health"),
            "HTTP/1.1 200 OK");
  stop_api();
  serving.join();
  EXPECT_FALSE(health::ApiAlive());
}

TEST_F(FieldTest, ASecondInstanceOnTheSameReadersIsRefusedWhileTheFirstWorks) {
  StartWithBothReaders();
  ScanUntilRequested(kEntryPort, "FIRST-1");  // the first instance holds the entry reader

  // The second instance: its own reader manager over the same ports.
  terminal::tty::Manager second;
  second.SetPaths(sysfs_->SysfsRoot(), sysfs_->DevDir());
  auto list = second.Devices();
  ASSERT_TRUE(list.ok() && list->size() == 2u);
  helvox::devices::DevicePtr entry;
  for (auto& d : *list) {
    if (d->ID() == kEntryReaderID) entry = d;
  }
  ASSERT_TRUE(entry);
  auto refused = entry->Capture();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(helvox::Is(refused.error(), terminal::tty::ErrPortInUse))
      << refused.error().Message();
  EXPECT_TRUE(Has(refused.error().Message(), "in use by another process"));

  auto request = ScanUntilRequested(kEntryPort, "FIRST-2");
  EXPECT_TRUE(Has(request.body, R"("number":"FIRST-2")"));
  EXPECT_TRUE(WaitUntil([&] { return Ons(kEntryRelease) == 2; }));
}

}  // namespace
}  // namespace tarsel::controller
