// Edge events: the simulated chip's (a file change becomes an edge) and the
// watch that waits for several inputs at once.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "pkg/terminal/gpio/edge_watch.hpp"
#include "pkg/terminal/gpio/manager_linux.hpp"
#include "pkg/terminal/gpio/sim_chip.hpp"
#include "tests/support/gpio_sim.hpp"
#include "tests/terminal/gpio/fakes.hpp"

namespace tarsel::terminal::gpio {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testsupport::SimGpioBoard;

// Opens a manager on a fresh simulated board for each test, so levels are changed through the
// board's files and observed through the pins.
class SimEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chip = OpenSimChip(board.dir());
    ASSERT_TRUE(chip.ok()) << chip.error().Message();
    gpio = std::make_unique<manager>(chip.value());
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded here
  // and the caller gets null.
  std::shared_ptr<Pin> Input(int offset) {
    auto p = gpio->AddInput(offset);
    EXPECT_TRUE(p.ok());
    return p.ok() ? p.value() : nullptr;
  }

  // Declared before the manager so that it is destroyed after it: the manager's chip was opened on
  // this board's folder.
  SimGpioBoard board;
  std::unique_ptr<manager> gpio;
};

TEST_F(SimEdges, EachChangedLevelOfItsOwnFileIsOneEdge) {
  auto sensor = Input(70);
  auto button = Input(69);
  auto relay = gpio->AddOutput(66);
  ASSERT_TRUE(sensor && button && relay.ok());
  EXPECT_GE(sensor->EdgeFd(), 0);
  EXPECT_EQ(relay.value()->EdgeFd(), -1) << "outputs have no edge events";
  // The order given here sets the index that Wait reports: 0 is the sensor, 1 the button, so {1,
  // 0} below means the button went to 0.
  EdgeWatch watch({sensor, button});
  auto ctx = helvox::Context::Background();

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::pair<size_t, int>> want;  // (input, value)
  } steps[] = {
      {"sensor to 0", [&] { board.SetInput(70, 0); }, {{0, 0}}},
      {"the same level again", [&] { board.SetInput(70, 0); }, {}},
      {"an output written", [&] { (void)relay.value()->Write(1); }, {}},
      {"button written in place", [&] {
         std::ofstream(board.LinePath(69)) << "0\n";
       }, {{1, 0}}},
      {"sensor file removed: idle 1", [&] { board.ClearInput(70); }, {{0, 1}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto before = Steady::now();
    step.act();
    std::vector<std::pair<size_t, int>> got;
    // A step that wants no edge listens for the full 200 ms, and one that turns up fails the
    // comparison. A step that wants an edge stops once it has arrived, or gives up after 5 s.
    auto until = Steady::now() + (step.want.empty() ? 200ms : 5s);
    while (got.size() < step.want.size() || (step.want.empty() && Steady::now() < until)) {
      auto seen = watch.Wait(ctx, until);
      ASSERT_TRUE(seen.ok()) << seen.error().Message();
      if (seen->empty()) break;
      for (const auto& s : *seen) {
        EXPECT_GE(s.edge.time, before);
        EXPECT_LE(s.edge.time, Steady::now());
        got.emplace_back(s.index, s.edge.value);
      }
    }
    EXPECT_EQ(got, step.want);
  }
}

TEST_F(SimEdges, AWaitEndsAtItsTimeOrWhenTheContextEnds) {
  auto sensor = Input(70);
  EdgeWatch watch({sensor});
  auto start = Steady::now();
  auto seen = watch.Wait(helvox::Context::Background(), start + 100ms);
  ASSERT_TRUE(seen.ok());
  EXPECT_TRUE(seen->empty());
  EXPECT_GE(Steady::now() - start, 100ms);

  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  start = Steady::now();
  seen = watch.Wait(ctx, start + 60s);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_TRUE(seen.ok());
  EXPECT_TRUE(seen->empty());
  // The deadline was 60 s away, so returning within 10 s shows that the cancel ended the wait.
  EXPECT_LT(Steady::now() - start, 10s);
}

// An input whose chip gives no edge events is sampled instead.
TEST(EdgeWatchSampling, ALineWithoutEdgeEventsIsSampled) {
  auto state = std::make_shared<fakes::FakeLineState>();
  state->samples = {1, 1, 1, 0};  // the construction reads the first
  auto p = std::make_shared<pin>(73, std::make_unique<fakes::FakeLine>(state), SystemClock());
  ASSERT_EQ(p->EdgeFd(), -1);
  EdgeWatch watch({p});
  auto seen = watch.Wait(helvox::Context::Background(), Steady::now() + 5s);
  ASSERT_TRUE(seen.ok());
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].edge.value, 0);
  // Construction takes the first 1, the next two samples show no change and the fourth, 0, makes
  // the edge, hence at least four reads.
  EXPECT_GE(state->reads, 4);
}

}  // namespace
}  // namespace tarsel::terminal::gpio
