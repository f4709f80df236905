/*
 * Tests how the manager ties line offsets to pins: one request per offset, what removing and
 * closing release, and how failures are reported. Some cases run on a simulated board behind a
 * CountingChip, which shows the number of requests while the board shows the resulting levels. The
 * others use FakeChip, where queued request errors and scripted release errors bring about the
 * failures. Tests keep the pins they were given, because a pin outlives its line and then answers
 * ErrPinClosed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "pkg/terminal/gpio/manager_linux.hpp"
#include "pkg/terminal/gpio/sim_chip.hpp"
#include "tests/support/gpio_sim.hpp"
#include "tests/terminal/gpio/fakes.hpp"

namespace tarsel::terminal::gpio {
namespace {

using fakes::CountingChip;
using fakes::FakeChip;
using fakes::LogCapture;
using testsupport::SimGpioBoard;

// A manager on a simulated board, counting the line requests it makes.
class SimManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = OpenSimChip(board.dir());
    ASSERT_TRUE(sim.ok()) << sim.error().Message();
    // The manager gets the wrapper instead of the simulated chip, so that its requests pass the
    // counter.
    chip = std::make_shared<CountingChip>(sim.value());
    gpio = std::make_unique<manager>(chip);
  }

  SimGpioBoard board;
  std::shared_ptr<CountingChip> chip;
  std::unique_ptr<manager> gpio;
};

enum class Kind { Input, Output };

helvox::Result<std::shared_ptr<Pin>> Add(manager& m, Kind kind, int offset) {
  return kind == Kind::Input ? m.AddInput(offset) : m.AddOutput(offset);
}

TEST(ManagerSameOffset, SecondCallReturnsFirstPinWithOneRequest) {
  struct Case {
    Kind first, second;
  };
  // The mixed pairs matter most: the second call asks for the other direction and still gets the
  // existing pin.
  const Case cases[] = {{Kind::Output, Kind::Output},
                        {Kind::Input, Kind::Output},
                        {Kind::Input, Kind::Input},
                        {Kind::Output, Kind::Input}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "first " << (c.first == Kind::Input ? "input" : "output") << ", then "
                 << (c.second == Kind::Input ? "input" : "output"));
    // A new board, chip and manager for each pair, so the count starts at zero and no level
    // remains from the pair before.
    SimGpioBoard board;
    auto chip = std::make_shared<CountingChip>(OpenSimChip(board.dir()).value());
    manager gpio(chip);
    auto first = Add(gpio, c.first, 54);
    auto second = Add(gpio, c.second, 54);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first.value(), second.value());
    EXPECT_EQ(chip->requests.load(), 1);
    // The pin keeps the direction of the first request: the simulated kernel
    // refuses to drive an input.
    auto written = second.value()->Write(1);
    if (c.first == Kind::Input) {
      EXPECT_TRUE(helvox::Is(written, Errno(EPERM))) << written.Message();
      // A refused write must leave no trace: Level is empty here, which differs from a level of 0.
      EXPECT_FALSE(board.Level(54).has_value());
    } else {
      EXPECT_FALSE(written) << written.Message();
      EXPECT_EQ(board.Level(54), 1);
    }
  }
}

TEST_F(SimManagerTest, OutputStartsInactiveWithoutAnEvent) {
  auto out = gpio->AddOutput(66);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(board.Level(66), 0);
  auto value = out.value()->Read();
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 0);
  // The 0 is part of the request itself, not a write made afterwards, so the board has no change
  // to record.
  EXPECT_TRUE(board.Events().empty());
}

TEST_F(SimManagerTest, RemoveReleasesTheLineAndForgetsIt) {
  auto old = gpio->AddOutput(67);
  ASSERT_TRUE(old.ok());
  // An error converts to true when it is set, so EXPECT_FALSE here means that the removal
  // succeeded.
  EXPECT_FALSE(gpio->Remove(67));
  // The test's shared pointer keeps the old Pin object alive, but it can no longer drive the line.
  EXPECT_EQ(old.value()->Write(1), ErrPinClosed);

  // Requested again: the simulated kernel would say EBUSY had it not been released.
  auto again = gpio->AddOutput(67);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_NE(again.value(), old.value());
  EXPECT_EQ(chip->requests.load(), 2);

  // Removing an offset that was not requested is no error.
  EXPECT_FALSE(gpio->Remove(99));
}

TEST_F(SimManagerTest, CloseReleasesEveryLineAndRefusesNewRequests) {
  auto in = gpio->AddInput(70);
  auto out = gpio->AddOutput(54);
  ASSERT_TRUE(in.ok() && out.ok());
  EXPECT_FALSE(gpio->Close());
  EXPECT_FALSE(gpio->is_open());
  EXPECT_EQ(in.value()->Read().error(), ErrPinClosed);
  EXPECT_EQ(out.value()->TurnOn(), ErrPinClosed);

  // The same offset as before the close: the stored pin must not be handed out again.
  auto late = gpio->AddInput(70);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "gpio new line error: gpio chip closed");
  // The added prefix changes the message only; callers can still find the cause with helvox::Is.
  EXPECT_TRUE(helvox::Is(late.error(), ErrChipClosed));
}

TEST(Manager, FailedRequestStoresNothingAndIsTriedAgain) {
  auto chip = std::make_shared<FakeChip>();
  manager gpio(chip);
  // The queued error is used up by the first request, so the second one succeeds.
  chip->FailNextRequest(Errno(EBUSY));
  auto failed = gpio.AddOutput(54);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "gpio new line error: Device or resource busy");
  EXPECT_TRUE(helvox::Is(failed.error(), Errno(EBUSY)));

  auto retried = gpio.AddOutput(54);
  ASSERT_TRUE(retried.ok());
  // FakeChip notes a request before failing it. Two entries therefore show that the retry reached
  // the chip and was not answered from something kept after the failure.
  EXPECT_EQ(chip->requests, (std::vector<std::string>{"output 54", "output 54"}));
  EXPECT_EQ(chip->LineState(54)->initial, 0);
}

TEST(Manager, NegativeOffsetIsRefusedWithoutARequest) {
  auto chip = std::make_shared<FakeChip>();
  manager gpio(chip);
  // The chip takes an unsigned offset, in which -1 would turn into a huge line number, so the
  // manager has to refuse it before the conversion.
  auto pin = gpio.AddInput(-1);
  ASSERT_FALSE(pin.ok());
  EXPECT_EQ(pin.error().Message(), "gpio new line error: Invalid argument");
  EXPECT_TRUE(chip->requests.empty());
}

TEST(Manager, KernelAdviceOnlyForInputsRefusedWithEinval) {
  struct Case {
    Kind kind;
    int errnum;
    bool advice;
  };
  // Kernels before 5.5 do not know the bias flags and refuse them with EINVAL, so only that error
  // on an input points to the kernel. A busy line has another cause.
  const Case cases[] = {
      {Kind::Input, EINVAL, true}, {Kind::Input, EBUSY, false}, {Kind::Output, EINVAL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.kind == Kind::Input ? "input" : "output") << " errno " << c.errnum);
    // Made before the failing request and anew for each case. Its destructor resets the logger, so
    // entries do not carry over to the next case.
    LogCapture log;
    auto chip = std::make_shared<FakeChip>();
    manager gpio(chip);
    chip->FailNextRequest(Errno(c.errnum));
    auto pin = Add(gpio, c.kind, 70);
    ASSERT_FALSE(pin.ok());
    // The caller gets the same form of error with or without the advice, which goes to the log
    // alone.
    EXPECT_EQ(pin.error().Message(), "gpio new line error: " + Errno(c.errnum).Message());
    auto lines = log.Lines();
    if (!c.advice) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, helvox::log::Level::Error);
    // The field holds the bare cause, without the "gpio new line error" prefix of the returned
    // error.
    EXPECT_EQ(lines[0].fields["error"], "Invalid argument");
    EXPECT_NE(lines[0].message.find("pull-up bias"), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].message.find("5.5"), std::string::npos) << lines[0].message;
  }
}

TEST(Manager, CloseReportsAReleaseFailureAndStillClosesEverything) {
  auto chip = std::make_shared<FakeChip>();
  manager gpio(chip);
  ASSERT_TRUE(gpio.AddInput(70).ok());
  ASSERT_TRUE(gpio.AddOutput(54).ok());
  // Set on one of two lines only. Whichever is released first, the failure must not keep the other
  // line or the chip from being closed.
  chip->LineState(54)->release_error = Errno(EIO);

  auto err = gpio.Close();
  EXPECT_EQ(err.Message(), "pin close error: Input/output error");
  EXPECT_TRUE(helvox::Is(err, Errno(EIO)));
  EXPECT_TRUE(chip->LineState(70)->released);
  // FakeLine sets this flag before it returns the error, so it shows that the release was
  // attempted.
  EXPECT_TRUE(chip->LineState(54)->released);
  EXPECT_TRUE(chip->closed);
}

TEST(Manager, RemoveReportsAReleaseFailureAndForgetsThePin) {
  auto chip = std::make_shared<FakeChip>();
  manager gpio(chip);
  auto first = gpio.AddOutput(71);
  ASSERT_TRUE(first.ok());
  chip->LineState(71)->release_error = Errno(EIO);
  EXPECT_EQ(gpio.Remove(71).Message(), "pin close error: Input/output error");
  auto second = gpio.AddOutput(71);
  ASSERT_TRUE(second.ok());
  // The first pin is still held here, so its address cannot be reused and different pointers do
  // mean different pins.
  EXPECT_NE(second.value(), first.value());
}

}  // namespace
}  // namespace tarsel::terminal::gpio
