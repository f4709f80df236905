// The process-wide manager. The tests share one process-wide object; each
// closes it at the end, so the next one starts with a closed manager (or none).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <latch>
#include <thread>

#include "pkg/terminal/gpio/manager_linux.hpp"
#include "tests/support/gpio_sim.hpp"
#include "tests/terminal/gpio/fakes.hpp"

namespace tarsel::terminal::gpio {
namespace {

using fakes::LogCapture;
using testsupport::SimGpioBoard;

class NewTest : public ::testing::Test {
 protected:
  // A variable set outside the tests would override the values given to SetChipSetting.
  void SetUp() override { ::unsetenv(kChipSettingEnv); }
  // Runs after a failed test too. With the setting on a usable board, New either returns the
  // manager still open or opens a closed one, so Close has something to close in both cases. This
  // happens before the boards' folders go away.
  void TearDown() override {
    SetChipSetting(first.setting());
    auto m = New();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_FALSE(m.value()->Close());
    SetChipSetting("");
  }

  SimGpioBoard first, second;
};

TEST_F(NewTest, FailureIsReportedAndTheNextCallTriesAgain) {
  const std::string missing = "/nonexistent/gpiochip9";
  SetChipSetting(missing);
  auto failed = New();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "gpio new chip error: open " + missing + ": No such file or directory");

  // Started after the first failure, so exactly one entry is expected: that of the second call.
  // The log splits what the returned error joins, with the prefix as message and the cause as
  // field.
  LogCapture log;
  EXPECT_FALSE(New().ok());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, helvox::log::Level::Error);
  EXPECT_EQ(lines[0].message, "gpio new chip error");
  EXPECT_EQ(lines[0].fields["error"], "open " + missing + ": No such file or directory");

  SetChipSetting(first.setting());
  auto opened = New();
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  ASSERT_TRUE(opened.value()->AddOutput(54).ok());
  EXPECT_EQ(first.Level(54), 0);
}

TEST_F(NewTest, LaterCallsReturnTheSameManagerWithoutOpeningAgain) {
  SetChipSetting(first.setting());
  auto m = New();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_TRUE(m.value()->AddOutput(66).ok());

  SetChipSetting(second.setting());
  auto again = New();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), m.value());
  ASSERT_TRUE(again.value()->AddOutput(67).ok());
  EXPECT_EQ(first.Level(67), 0);
  EXPECT_FALSE(second.Level(67).has_value());

  // After Close the next New opens the chip again, into the same manager.
  EXPECT_FALSE(m.value()->Close());
  auto reopened = New();
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened.value(), m.value());
  ASSERT_TRUE(reopened.value()->AddOutput(66).ok());
  EXPECT_EQ(second.Level(66), 0);
}

TEST_F(NewTest, ConcurrentCallsShareOneManager) {
  SetChipSetting(first.setting());
  constexpr int kThreads = 8;
  // The latch holds the threads until all eight have arrived, so that their calls to New overlap.
  std::latch start(kThreads);
  std::vector<manager*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto m = New();
      // Each thread writes its own element, so no lock is needed; the joins come before the
      // reading.
      if (m.ok()) seen[static_cast<size_t>(i)] = m.value();
    });
  }
  for (auto& t : threads) t.join();
  // Without this check, eight failed calls would leave equal null pointers and pass.
  ASSERT_NE(seen[0], nullptr);
  for (auto* m : seen) EXPECT_EQ(m, seen[0]);
}

TEST_F(NewTest, EnvironmentVariableChoosesTheChip) {
  // This path cannot be opened, so a successful New shows that the variable was used instead.
  SetChipSetting("/nonexistent/gpiochip9");
  ::setenv(kChipSettingEnv, second.setting().c_str(), 1);
  auto m = New();
  ::unsetenv(kChipSettingEnv);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_TRUE(m.value()->AddOutput(72).ok());
  EXPECT_EQ(second.Level(72), 0);
}

}  // namespace
}  // namespace tarsel::terminal::gpio
