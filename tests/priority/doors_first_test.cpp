#include "pkg/priority/doors_first.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace tarsel::priority {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A bound the tests never mean to reach: a wait that took it is a fault.
constexpr auto kLong = 20s;

TEST(DoorsFirst, TheApiGoesOnAtOnceWhileNoDoorWorks) {
  ASSERT_EQ(DoorsAtWork(), 0);
  auto start = Clock::now();
  YieldToDoors(kLong);
  EXPECT_LT(Clock::now() - start, kLong / 2);
}

// The API waits while either of two doors works and goes on once both are
// done, well before its bound.
TEST(DoorsFirst, TheApiWaitsUntilTheLastDoorIsDone) {
  std::optional<DoorWork> entry(std::in_place), exit(std::in_place);
  EXPECT_EQ(DoorsAtWork(), 2);
  std::atomic<bool> returned{false};
  auto start = Clock::now();
  std::thread api([&] {
    YieldToDoors(kLong);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "went on with two doors at work";
  entry.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "went on with the exit door at work";
  exit.reset();
  api.join();
  EXPECT_TRUE(returned);
  EXPECT_LT(Clock::now() - start, kLong / 2);
  EXPECT_EQ(DoorsAtWork(), 0);
}

TEST(DoorsFirst, TheApiWaitsNoLongerThanItsBound) {
  DoorWork stuck;
  auto start = Clock::now();
  YieldToDoors(30ms);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 30ms);
  EXPECT_LT(waited, kLong / 2);
}

}  // namespace
}  // namespace tarsel::priority
