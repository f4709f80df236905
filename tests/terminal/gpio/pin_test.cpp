/*
 * Drives pins through their writes, reads, pulses and closing, and checks the outcome from the far
 * side of the line. Most tests get a pin from a manager over a simulated chip, then compare what
 * the pin reports with the levels, events and input files of the board's directory. Where a switch
 * or a release has to fail, a scripted fake chip takes the board's place and its recorded state is
 * checked instead. Pulses switch off on their own after the call returns, so those tests wait for
 * events before comparing.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "pkg/terminal/gpio/manager_linux.hpp"
#include "pkg/terminal/gpio/pin_linux.hpp"
#include "pkg/terminal/gpio/sim_chip.hpp"
#include "tests/support/gpio_sim.hpp"
#include "tests/terminal/gpio/fakes.hpp"

namespace tarsel::terminal::gpio {
namespace {

using namespace std::chrono_literals;
using fakes::FakeChip;
using fakes::LogCapture;
using testsupport::SimGpioBoard;

class SimPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chip = OpenSimChip(board.dir());
    ASSERT_TRUE(chip.ok()) << chip.error().Message();
    gpio = std::make_unique<manager>(chip.value());
  }

  // Returns null after a failed request, since ASSERT macros can't be used in a function that
  // returns a value. Callers therefore assert the pointer before using it.
  std::shared_ptr<Pin> Output(int offset) {
    auto p = gpio->AddOutput(offset);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? p.value() : nullptr;
  }

  std::shared_ptr<Pin> Input(int offset) {
    auto p = gpio->AddInput(offset);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? p.value() : nullptr;
  }

  // Declared before the manager, so it is destroyed after it: the manager never outlives the board
  // it works on.
  SimGpioBoard board;
  std::unique_ptr<manager> gpio;
};

std::vector<int> Values(const std::vector<SimGpioBoard::Event>& events) {
  std::vector<int> values;
  for (const auto& e : events) values.push_back(e.value);
  return values;
}

TEST(PinValueNames, KnownValuesAndTheRest) {
  EXPECT_EQ(ValueName(0), "inactive");
  EXPECT_EQ(ValueName(1), "active");
  EXPECT_EQ(ValueName(2), "");
  EXPECT_EQ(ValueName(-1), "");
}

TEST_F(SimPinTest, WriteDrivesTheLineAndTracesTheValueName) {
  struct Case {
    int value;
    const char* message;
    int level;
  };
  // The value 2 has no name, so the trace keeps the space and ends "54 \n", while the line still
  // goes to 1.
  const Case cases[] = {
      {1, "Set pin 54 active\n", 1}, {0, "Set pin 54 inactive\n", 0}, {2, "Set pin 54 \n", 1}};
  auto out = Output(54);
  ASSERT_TRUE(out);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh capture for each case starts empty, so exactly one entry is expected per write.
    LogCapture log;
    EXPECT_FALSE(out->Write(c.value));
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, helvox::log::Level::Trace);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(board.Level(54), c.level);
    auto read = out->Read();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, c.level);
  }
  // Three writes give three events: neither the request of the output nor the reads between add
  // one.
  EXPECT_EQ(Values(board.Events(54)), (std::vector<int>{1, 0, 1}));
}

TEST_F(SimPinTest, TurnOnAndTurnOffWriteOneAndZero) {
  auto out = Output(66);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->TurnOn());
  EXPECT_EQ(board.Level(66), 1);
  EXPECT_FALSE(out->TurnOff());
  EXPECT_EQ(board.Level(66), 0);
  EXPECT_EQ(Values(board.Events(66)), (std::vector<int>{1, 0}));
}

TEST_F(SimPinTest, InputReadsItsFileAtEveryRead) {
  struct Case {
    const char* content;  // nullptr: no file
    int value;
  };
  // A missing and an empty file both read as 1, and whitespace around the digit is ignored.
  const Case cases[] = {{nullptr, 1}, {"0", 0}, {"1\n", 1}, {" 0 \n", 0}, {"", 1}};
  auto in = Input(70);
  ASSERT_TRUE(in);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    board.ClearInput(70);
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the read.
    if (c.content) std::ofstream(board.LinePath(70)) << c.content;
    auto read = in->Read();
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_EQ(*read, c.value);
  }
  std::ofstream(board.LinePath(70)) << "high";
  auto bad = in->Read();
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("\"high\""), std::string::npos) << bad.error().Message();
}

TEST_F(SimPinTest, BlinkWithAnEndedContextSwitchesOnThenOff) {
  auto out = Output(54);
  ASSERT_TRUE(out);
  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  cancel();
  EXPECT_FALSE(out->Blink(ctx));
  // The 0 may be written after Blink has returned, hence the wait for the second event.
  auto events = board.WaitForEvents(54, 2, 10s);
  EXPECT_EQ(Values(events), (std::vector<int>{1, 0}));
  EXPECT_EQ(board.Level(54), 0);
}

TEST_F(SimPinTest, OverlappingBlinksEachSwitchOffAtTheirOwnEnd) {
  auto out = Output(54);
  ASSERT_TRUE(out);
  auto [first, end_first] = helvox::WithCancel(helvox::Context::Background());
  auto [second, end_second] = helvox::WithCancel(helvox::Context::Background());
  ASSERT_FALSE(out->Blink(first));
  ASSERT_FALSE(out->Blink(second));
  EXPECT_EQ(Values(board.Events(54)), (std::vector<int>{1, 1}));

  end_first();
  // The first pulse's end writes 0 although the second is still running; the second later writes
  // its own 0 to a line already off, which is recorded as a fourth event.
  EXPECT_EQ(Values(board.WaitForEvents(54, 3, 10s)), (std::vector<int>{1, 1, 0}));
  end_second();
  EXPECT_EQ(Values(board.WaitForEvents(54, 4, 10s)), (std::vector<int>{1, 1, 0, 0}));
}

TEST_F(SimPinTest, TwoSecondBlinkShowsInTheEventsAboutTwoSecondsApart) {
  auto out = Output(66);
  ASSERT_TRUE(out);
  auto [ctx, cancel] = helvox::WithTimeout(helvox::Context::Background(), 2s);
  ASSERT_FALSE(out->Blink(ctx));
  EXPECT_EQ(board.Level(66), 1);
  auto events = board.WaitForEvents(66, 2, 20s);
  ASSERT_EQ(Values(events), (std::vector<int>{1, 0}));
  // The limits leave 100 ms below the 2 s timeout and 4 s above it for a late switch-off.
  auto apart = std::chrono::nanoseconds(events[1].unix_ns - events[0].unix_ns);
  EXPECT_GE(apart, 1900ms);
  EXPECT_LE(apart, 6s);
  cancel();
}

TEST(Pin, BlinkReportsAFailedSwitchOnAndStartsNoTask) {
  auto chip = std::make_shared<FakeChip>();
  manager gpio(chip);
  auto out = gpio.AddOutput(54);
  ASSERT_TRUE(out.ok());
  auto line = chip->LineState(54);
  // With no set script, every write on this line now fails with EIO.
  line->set_error = Errno(EIO);

  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  EXPECT_TRUE(helvox::Is(out.value()->Blink(ctx), Errno(EIO)));
  cancel();
  // A switch-off task would write 0 right after the cancel.
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(line->mu);
  // The fake records failed writes too, so the lone 1 is the refused switch-on; a 0 after it would
  // reveal a task.
  EXPECT_EQ(line->sets, (std::vector<int>{1}));
}

TEST(Pin, CloseReleasesOnceAndLaterOperationsFail) {
  auto chip = std::make_shared<FakeChip>();
  auto line = chip->LineState(66);
  auto requested = chip->RequestOutput(66, 0);
  ASSERT_TRUE(requested.ok());
  auto p = std::make_shared<pin>(66, std::move(requested).value(), SystemClock());
  line->release_error = Errno(EIO);
  auto first = p->close();
  EXPECT_EQ(first.Message(), "pin close error: Input/output error");
  EXPECT_TRUE(p->closed());
  // The fake's release error is still set, so a clean result shows that the line isn't released a
  // second time.
  EXPECT_FALSE(p->close());
  EXPECT_EQ(p->Write(1), ErrPinClosed);
  EXPECT_EQ(p->Read().error(), ErrPinClosed);
  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  EXPECT_EQ(p->Blink(ctx), ErrPinClosed);
  cancel();
  std::lock_guard lock(line->mu);
  // The initial 0 of the request isn't counted as a set, so an empty list means that neither Write
  // nor Blink reached the line.
  EXPECT_TRUE(line->sets.empty());
}

}  // namespace
}  // namespace tarsel::terminal::gpio
