// The passage-sensor watch. The scripted cases run on a stepping clock, so
// every sample lands exactly 10 ms after the one before it and the printed
// lines are exact; the simulated-board cases run in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "pkg/terminal/gpio/manager_linux.hpp"
#include "pkg/terminal/gpio/sim_chip.hpp"
#include "tests/support/gpio_sim.hpp"
#include "tests/terminal/gpio/fakes.hpp"

namespace tarsel::terminal::gpio {
namespace {

using namespace std::chrono_literals;
using fakes::FakeChip;
using fakes::FakeLineState;
using fakes::SteppingClock;
using testsupport::SimGpioBoard;

// `n` copies of `v`, for writing sample scripts.
std::vector<int> Repeat(int v, int n) { return std::vector<int>(static_cast<size_t>(n), v); }

// Joins the parts in order. The last part is often a single sample, since a fake line repeats its
// final value: Repeat(0, 4) followed by {1} reads as 0 0 0 0 1 1 1 and so on.
std::vector<int> Concat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// What one Listen call returned and wrote to standard output, with the number of line reads it
// took.
struct Watch {
  ListenResult result;
  std::string printed;
  int reads = 0;
};

// Listens on a scripted input. The context is cancelled after `cancel_after`
// reads (never when 0); a watch that would run on without end is cut at 1000
// reads.
Watch ListenScripted(std::vector<int> samples, int cancel_after, int fail_read_at = -1) {
  auto chip = std::make_shared<FakeChip>();
  manager gpio(chip, std::make_shared<SteppingClock>());
  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  // LineState makes the state before the line is requested, so the script is in place when
  // AddInput hands out the line.
  auto state = chip->LineState(70);
  state->samples = std::move(samples);
  state->fail_read_at = fail_read_at;
  int limit = cancel_after > 0 ? cancel_after : 1000;
  // The fake line calls this after counting the read and outside its lock. The read that reaches
  // the limit therefore still delivers its sample, and the context is already cancelled when
  // Listen gets it.
  state->after_read = [limit, cancel = cancel](int reads) {
    if (reads >= limit) cancel();
  };
  auto in = gpio.AddInput(70);
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(in.ok());
  Watch w;
  ::testing::internal::CaptureStdout();
  w.result = in.value()->Listen(ctx);
  w.printed = ::testing::internal::GetCapturedStdout();
  std::lock_guard lock(state->mu);
  w.reads = state->reads;
  return w;
}

TEST(ListenScripted, Windows) {
  struct Case {
    const char* name;
    std::vector<int> samples;
    int cancel_after;  // reads; 0 = not cancelled
    int value;
    const char* printed;
  };
  // A reading of 1 is idle and is recorded as 0; other readings are recorded as 1. A record holds
  // twelve samples and is judged when full, with five active ones enough for OK: four 0 readings,
  // one 1 and then 0 again give eleven, hence "OK 11". With only four the line says TIMEOUT and
  // the watch goes on, so such scripts need a cancellation or a later passage to end. In the
  // glitch case the idle samples left after the first record print nothing, and the next 0 opens a
  // new record.
  const Case cases[] = {
      {"idle throughout", {1}, 50, 0, ""},
      {"active throughout", {0}, 0, 1, "OK 12 [1 1 1 1 1 1 1 1 1 1 1 1]\n"},
      {"any value but 1 is active", {2}, 0, 1, "OK 12 [1 1 1 1 1 1 1 1 1 1 1 1]\n"},
      {"two active samples then idle", {0, 0, 1}, 50, 0, "TIMEOUT 2 [1 1 0 0 0 0 0 0 0 0 0 0]\n"},
      {"one idle sample inside the window", Concat({Repeat(0, 4), {1}, {0}}), 0, 1,
       "OK 11 [1 1 1 1 0 1 1 1 1 1 1 1]\n"},
      {"exactly five active samples", Concat({Repeat(0, 5), {1}}), 50, 1,
       "OK 5 [1 1 1 1 1 0 0 0 0 0 0 0]\n"},
      {"four active samples", Concat({Repeat(0, 4), {1}}), 50, 0,
       "TIMEOUT 4 [1 1 1 1 0 0 0 0 0 0 0 0]\n"},
      {"window opens at the first active sample", Concat({Repeat(1, 3), {0}}), 0, 1,
       "OK 12 [1 1 1 1 1 1 1 1 1 1 1 1]\n"},
      {"glitch, then a passage", Concat({{0}, Repeat(1, 20), {0}}), 0, 1,
       "TIMEOUT 1 [1 0 0 0 0 0 0 0 0 0 0 0]\nOK 12 [1 1 1 1 1 1 1 1 1 1 1 1]\n"},
      {"two glitches, then the context ends", Concat({{0}, Repeat(1, 15), {0, 0}, {1}}), 60, 0,
       "TIMEOUT 1 [1 0 0 0 0 0 0 0 0 0 0 0]\nTIMEOUT 2 [1 1 0 0 0 0 0 0 0 0 0 0]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = ListenScripted(c.samples, c.cancel_after);
    EXPECT_EQ(w.result.value, c.value);
    EXPECT_FALSE(w.result.err) << w.result.err.Message();
    EXPECT_EQ(w.printed, c.printed);
    // A watch ended by its context must not read again after the cancellation, so the count stops
    // exactly at the cancelling read. A confirmed watch returns earlier, which is why it is left
    // out here.
    if (c.cancel_after > 0 && c.value == 0) {
      EXPECT_EQ(w.reads, c.cancel_after);
    }
  }
}

TEST(ListenScripted, EndedContextReadsNothing) {
  auto chip = std::make_shared<FakeChip>();
  manager gpio(chip, std::make_shared<SteppingClock>());
  auto in = gpio.AddInput(70);
  ASSERT_TRUE(in.ok());
  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  cancel();
  auto result = in.value()->Listen(ctx);
  EXPECT_EQ(result.value, 0);
  EXPECT_FALSE(result.err);
  // LineState takes the chip's own mutex, not the line's, so calling it again while this lock is
  // held does not deadlock.
  std::lock_guard lock(chip->LineState(70)->mu);
  EXPECT_EQ(chip->LineState(70)->reads, 0);
}

TEST(ListenScripted, ReadFailureReturnsTheErrorWithThePreviousSample) {
  struct Case {
    const char* name;
    std::vector<int> samples;
    int fail_at;
    int value;
  };
  // Reads count from 0, so fail_at 2 lets two samples through. Readings 0 then 1 give value 0: the
  // latest sample counts, not an earlier active one. A failure at the first read has no sample
  // before it and gives 0 even though the script is active.
  const Case cases[] = {
      {"after an active sample", {0}, 2, 1},
      {"after an idle sample", {1}, 2, 0},
      {"after active then idle", {0, 1}, 2, 0},
      {"at the first read", {0}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = ListenScripted(c.samples, 0, c.fail_at);
    EXPECT_EQ(w.result.value, c.value);
    EXPECT_EQ(w.result.err, Errno(EIO));
    // The record begun before the failure is dropped without a TIMEOUT line.
    EXPECT_EQ(w.printed, "");
  }
}

// Real time on the simulated board.
class ListenSimTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes the framework skip the test body, so the tests can use sensor
  // without checking it. The manager gets no clock argument, unlike in the scripted cases.
  void SetUp() override {
    auto chip = OpenSimChip(board.dir());
    ASSERT_TRUE(chip.ok()) << chip.error().Message();
    gpio = std::make_unique<manager>(chip.value());
    auto in = gpio->AddInput(70);
    ASSERT_TRUE(in.ok());
    sensor = in.value();
  }

  // Declared first and so destroyed last: the board's folder outlives the manager and the pin that
  // use it.
  SimGpioBoard board;
  std::unique_ptr<manager> gpio;
  std::shared_ptr<Pin> sensor;
};

// "OK n [r r ...]\n": n >= 5 active samples, the record of single digits 0
// and 1 separated by single blanks, starting with 1 and holding n ones.
void ExpectConfirmationLine(const std::string& line) {
  SCOPED_TRACE(line);
  ASSERT_TRUE(line.starts_with("OK "));
  auto open = line.find(" [");
  ASSERT_NE(open, std::string::npos);
  int count = std::stoi(line.substr(3, open - 3));
  // Turning the number back into text catches what stoi accepts silently, such as a leading zero:
  // "05" parses as 5 but prints as "5".
  EXPECT_EQ(std::to_string(count), line.substr(3, open - 3));
  EXPECT_GE(count, kListenMinActive);
  ASSERT_TRUE(line.ends_with("]\n"));
  // The 4 stands for " [" before the record and "]\n" after it. "OK 5 [1 1 1 1 1]\n" has 17
  // characters with open at 4, which leaves 9 for the record.
  auto record = line.substr(open + 2, line.size() - open - 4);
  // n digits with n - 1 blanks make an odd length. This also rules out an empty record before its
  // first character is read.
  ASSERT_EQ(record.size() % 2, 1u);
  ASSERT_EQ(record[0], '1');
  int ones = 0;
  for (size_t i = 0; i < record.size(); ++i) {
    if (i % 2 == 1) {
      EXPECT_EQ(record[i], ' ');
      continue;
    }
    EXPECT_TRUE(record[i] == '0' || record[i] == '1');
    ones += record[i] == '1';
  }
  EXPECT_EQ(ones, count);
}

TEST_F(ListenSimTest, SensorHeldActiveConfirmsAfterAWindow) {
  board.SetInput(70, 0);
  // The 30 seconds only keep a broken watch from hanging; a confirmation returns long before.
  auto [ctx, cancel] = helvox::WithTimeout(helvox::Context::Background(), 30s);
  auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStdout();
  auto result = sensor->Listen(ctx);
  auto printed = ::testing::internal::GetCapturedStdout();
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  EXPECT_EQ(result.value, 1);
  EXPECT_FALSE(result.err);
  // The watch must sit out its window. Returning at the fifth active sample would take only about
  // 40 ms.
  EXPECT_GT(took, 100ms);
  // Under heavy load a window may hold fewer than five samples and time out
  // before a later one confirms.
  auto last = printed.rfind("OK ");
  ASSERT_NE(last, std::string::npos) << printed;
  // The text runs from the last "OK " to the end of the output, so the check also fails if
  // anything is printed after the confirmation.
  ExpectConfirmationLine(printed.substr(last));
}

TEST_F(ListenSimTest, IdleSensorWaitsForTheContextAndPrintsNothing) {
  auto [ctx, cancel] = helvox::WithTimeout(helvox::Context::Background(), 300ms);
  // Taken from the context itself, because its 300 ms began before this point; a deadline worked
  // out here would be slightly late.
  helvox::Context::Clock::time_point deadline;
  ASSERT_TRUE(ctx.Deadline(&deadline));
  ::testing::internal::CaptureStdout();
  auto result = sensor->Listen(ctx);
  auto printed = ::testing::internal::GetCapturedStdout();
  EXPECT_GE(helvox::Context::Clock::now(), deadline);
  cancel();
  EXPECT_EQ(result.value, 0);
  EXPECT_FALSE(result.err);
  EXPECT_EQ(printed, "");
}

TEST_F(ListenSimTest, SensorDrivenFromAnotherThreadIsConfirmed) {
  auto [ctx, cancel] = helvox::WithTimeout(helvox::Context::Background(), 30s);
  std::atomic<bool> driven{false};
  std::thread person([&] {
    // The delay lets the watch begin on an idle line, so the change has to be noticed while it is
    // running.
    std::this_thread::sleep_for(300ms);
    board.SetInput(70, 0);
    driven = true;
  });
  ::testing::internal::CaptureStdout();
  auto result = sensor->Listen(ctx);
  auto printed = ::testing::internal::GetCapturedStdout();
  // The thread uses board and driven by reference, so it must end before they are checked or
  // destroyed.
  person.join();
  cancel();
  EXPECT_TRUE(driven);
  EXPECT_EQ(result.value, 1);
  EXPECT_FALSE(result.err);
  auto last = printed.rfind("OK ");
  ASSERT_NE(last, std::string::npos) << printed;
  ExpectConfirmationLine(printed.substr(last));
}

TEST_F(ListenSimTest, BrokenSensorFileEndsTheWatchWithTheError) {
  // Written after SetUp has requested the line, so the failure arises in Listen's first read and
  // not in AddInput. No sample precedes it, hence the value 0.
  std::ofstream(board.LinePath(70)) << "x";
  auto [ctx, cancel] = helvox::WithTimeout(helvox::Context::Background(), 30s);
  auto result = sensor->Listen(ctx);
  cancel();
  EXPECT_EQ(result.value, 0);
  EXPECT_TRUE(result.err);
}

}  // namespace
}  // namespace tarsel::terminal::gpio
