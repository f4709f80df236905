// Parking the outputs when the service stops: every output at 0 when the call
// returns, and nothing drives it again, not even a pulse still running.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "helvox/pkg/core/context.hpp"
#include "pkg/terminal/gpio/manager_linux.hpp"
#include "pkg/terminal/gpio/sim_chip.hpp"
#include "tests/support/gpio_sim.hpp"

namespace tarsel::terminal::gpio {
namespace {

using namespace std::chrono_literals;
using testsupport::SimGpioBoard;

// Each test gets a board and a manager of its own. The board is declared before the manager, so it
// is destroyed after it and the lines outlive whatever drives them.
class ParkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chip = OpenSimChip(board.dir());
    ASSERT_TRUE(chip.ok()) << chip.error().Message();
    gpio = std::make_unique<manager>(chip.value());
  }
  // A refused line is recorded as a failure and comes back as null, so callers assert the pins
  // before they use them.
  std::shared_ptr<Pin> Add(int offset, bool output) {
    auto p = output ? gpio->AddOutput(offset) : gpio->AddInput(offset);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? p.value() : nullptr;
  }
  SimGpioBoard board;
  std::unique_ptr<manager> gpio;
};

TEST_F(ParkTest, OutputsEndAtZeroAndPulsesStillRunningCannotDriveThemAgain) {
  auto release = Add(66, true);
  auto confirm = Add(71, true);
  auto sensor = Add(70, false);
  ASSERT_TRUE(release && confirm && sensor);
  auto [pulse, end_pulse] = helvox::WithCancel(helvox::Context::Background());
  // Blink returns with the line on while its context is still alive, so this pulse is running when
  // the park begins.
  ASSERT_FALSE(release->Blink(pulse));
  ASSERT_FALSE(confirm->TurnOn());
  board.SetInput(70, 0);

  ASSERT_FALSE(gpio->ParkOutputs());
  EXPECT_EQ(board.Level(66), 0);
  EXPECT_EQ(board.Level(71), 0);
  EXPECT_EQ(board.Level(70), 0) << "inputs are left alone";
  // Taken after the park: a single later write by the pulse or by a refused call would raise the
  // count compared below.
  size_t events = board.Events().size();
  EXPECT_EQ(board.Events(66).back().value, 0);
  EXPECT_EQ(board.Events(71).back().value, 0);

  // A pulse that ends after the stop, and anything that tries to switch on.
  end_pulse();
  EXPECT_TRUE(helvox::Is(release->TurnOn(), ErrPinParked));
  EXPECT_TRUE(helvox::Is(confirm->Blink(helvox::Context::Background()), ErrPinParked));
  std::this_thread::sleep_for(50ms);  // room for the pulse's off-switch task
  EXPECT_EQ(board.Events().size(), events) << "nothing writes after the park";
  EXPECT_EQ(board.Level(66), 0);
  EXPECT_EQ(board.Level(71), 0);

  // The same pin objects work again after this; the outputs need not be requested anew.
  gpio->UnparkOutputs();
  EXPECT_FALSE(release->TurnOn());
  EXPECT_EQ(board.Level(66), 1);
}

// Short pulses keep coming from a second thread before, during and after the park, so the park can
// meet a pulse at whatever point it has reached.
TEST_F(ParkTest, ParkWaitsForAWriteInProgressAndWinsAgainstConcurrentPulses) {
  auto release = Add(67, true);
  ASSERT_TRUE(release);
  std::atomic<bool> stop{false};
  std::thread blinker([&] {
    while (!stop) {
      auto [ctx, cancel] = helvox::WithTimeout(helvox::Context::Background(), 1ms);
      (void)release->Blink(ctx);
      // Ends the pulse right away instead of after its 1 ms, so switching on and off follow each
      // other closely.
      cancel();
    }
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(gpio->ParkOutputs());
  // The blinker goes on against the parked line for a while, so that late attempts to switch on
  // are covered too.
  std::this_thread::sleep_for(20ms);
  stop = true;
  blinker.join();
  // The join ends the blinker but not the off-switch tasks of its last pulses; they get this time
  // to finish.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(board.Level(67), 0);
  EXPECT_EQ(board.Events(67).back().value, 0);
}

}  // namespace
}  // namespace tarsel::terminal::gpio
