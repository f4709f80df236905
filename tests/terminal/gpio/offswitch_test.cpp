// What the line manager does about outputs that may stay on: a pulse whose
// off-switch fails is retried until the line is off, logged and reported; the
// chip's closing and reopening are reported; a fatal log entry parks every
// output before the process ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/terminal/gpio/chip_setting.hpp"
#include "pkg/terminal/gpio/manager_linux.hpp"
#include "tests/support/gpio_sim.hpp"
#include "tests/terminal/gpio/fakes.hpp"

namespace tarsel::terminal::gpio {
namespace {

using namespace std::chrono_literals;
using fakes::FakeChip;
using fakes::LogCapture;
using fakes::SteppingClock;
using helvox::log::Level;

// Records the manager's reports; "" stands for a cleared output fault.
class Recorder {
 public:
  Reports Hooks() {
    return {.chip = [this](bool open) { Add(open ? "chip open" : "chip closed"); },
            .output = [this](int line, const helvox::Error& err) {
              Add(std::to_string(line) + (err ? " may be on: " + err.Message() : " off"));
            }};
  }
  // Waits until `n` reports came; returns them all.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return reports_.size() >= n; });
    return reports_;
  }

 private:
  void Add(std::string report) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(report));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
};

helvox::Context Ended() {
  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  cancel();
  return ctx;
}

size_t Count(const std::vector<LogCapture::Line>& lines, Level level, const std::string& msg) {
  size_t n = 0;
  for (const auto& l : lines) n += l.level == level && l.message == msg;
  return n;
}

TEST(OffSwitch, AFailedOffSwitchIsRetriedUntilTheLineIsOffAndReportedOnce) {
  struct Case {
    int failures;
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      {0, {}},
      {1, {"66 may be on: Input/output error", "66 off"}},
      {4, {"66 may be on: Input/output error", "66 off"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    LogCapture log;
    auto chip = std::make_shared<FakeChip>();
    auto line = chip->LineState(66);
    line->set_script.push_back({});  // the pulse's on-switch
    for (int i = 0; i < c.failures; ++i) line->set_script.push_back(Errno(EIO));
    manager gpio(chip, std::make_shared<SteppingClock>());
    Recorder recorder;
    gpio.SetReports(recorder.Hooks());
    auto out = gpio.AddOutput(66);
    ASSERT_TRUE(out.ok());

    ASSERT_FALSE(out.value()->Blink(Ended()));
    EXPECT_EQ(recorder.WaitFor(c.reports.size()), c.reports);
    // The pulse's task ends with the last write of 0.
    auto until = std::chrono::steady_clock::now() + 10s;
    auto sets = [&] {
      std::lock_guard lock(line->mu);
      return line->sets.size();
    };
    while (sets() < static_cast<size_t>(c.failures) + 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // room for a write too many
    {
      std::lock_guard lock(line->mu);
      std::vector<int> want(static_cast<size_t>(c.failures) + 1, 0);
      want.insert(want.begin(), 1);
      EXPECT_EQ(line->sets, want);
      EXPECT_EQ(line->level, 0);
    }
    auto lines = log.Lines();
    EXPECT_EQ(Count(lines, Level::Error, "can't switch output off"), c.failures > 0 ? 1u : 0u);
    EXPECT_EQ(Count(lines, Level::Debug, "can't switch output off"),
              c.failures > 1 ? static_cast<size_t>(c.failures - 1) : 0u);
    EXPECT_EQ(Count(lines, Level::Info, "output switched off again"), c.failures > 0 ? 1u : 0u);
    for (const auto& l : lines) {
      if (l.message == "can't switch output off" && l.level == Level::Error) {
        EXPECT_EQ(l.fields.at("line"), "66");
        EXPECT_EQ(l.fields.at("retry_ms"), "20");
      }
      if (l.message == "output switched off again") {
        EXPECT_EQ(l.fields.at("attempts"), std::to_string(c.failures + 1));
      }
    }
  }
}

TEST(OffSwitch, RetriesEndWhenTheLineIsGivenBack) {
  // Real pauses (20 ms, doubling): the retries must still run when the line goes.
  LogCapture log;
  auto chip = std::make_shared<FakeChip>();
  auto line = chip->LineState(67);
  line->set_script = {helvox::Error()};  // on; every later write fails, for good
  line->set_error = Errno(EIO);
  manager gpio(chip);
  Recorder recorder;
  gpio.SetReports(recorder.Hooks());
  auto out = gpio.AddOutput(67);
  ASSERT_TRUE(out.ok());
  (void)out.value()->Blink(Ended());
  ASSERT_EQ(recorder.WaitFor(1).size(), 1u);

  ASSERT_FALSE(gpio.Remove(67));
  EXPECT_EQ(recorder.WaitFor(2),
            (std::vector<std::string>{"67 may be on: Input/output error", "67 off"}));
  EXPECT_EQ(Count(log.Lines(), Level::Warn, "output taken over while it may be on"), 1u);
}

TEST(ChipReports, ClosingAndReopeningTheProcessWideChipAreReported) {
  testsupport::SimGpioBoard board;
  SetChipSetting(board.setting());
  auto gpio = New();
  ASSERT_TRUE(gpio.ok()) << gpio.error().Message();
  Recorder recorder;
  gpio.value()->SetReports(recorder.Hooks());
  ASSERT_FALSE(gpio.value()->Close());
  EXPECT_FALSE(gpio.value()->is_open());
  ASSERT_TRUE(New().ok());
  EXPECT_EQ(recorder.WaitFor(2), (std::vector<std::string>{"chip closed", "chip open"}));
  gpio.value()->SetReports({});
  (void)gpio.value()->Close();
  SetChipSetting("");
}

// In the child: relays on (one of them pulsing), then a fatal entry.
void RelaysOnThenFatal(const std::string& chip_setting) {
  SetChipSetting(chip_setting);
  if (auto open = New(); open.ok()) (void)open.value()->Close();  // this board's chip
  auto gpio = New();
  if (!gpio.ok()) std::_Exit(1);
  auto release = gpio.value()->AddOutput(66);
  auto confirm = gpio.value()->AddOutput(71);
  if (!release.ok() || !confirm.ok()) std::_Exit(2);
  auto pulse = helvox::WithCancel(helvox::Context::Background());
  if (release.value()->Blink(pulse.first) || confirm.value()->TurnOn()) std::_Exit(3);
  helvox::log::Fatal().Msg("fatal with the relays on");
}

TEST(FatalParkDeath, AFatalLogEntryLeavesEveryOutputAtZero) {
  // Forked, so that the child drives the board this test looks at.
  GTEST_FLAG_SET(death_test_style, "fast");
  testsupport::SimGpioBoard board;
  EXPECT_EXIT(RelaysOnThenFatal(board.setting()), ::testing::ExitedWithCode(255),
              "fatal with the relays on");
  EXPECT_EQ(board.Level(66), 0);
  EXPECT_EQ(board.Level(71), 0);
  auto events = board.Events();
  ASSERT_EQ(events.size(), 4u) << "on, on, then both parked";
  EXPECT_EQ(events[2].value, 0);
  EXPECT_EQ(events[3].value, 0);
}

}  // namespace
}  // namespace tarsel::terminal::gpio
