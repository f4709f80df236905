/*
 * Runs a capture on a second thread while the calling thread waits for the busy state and cancels,
 * then checks the cancel, the device state and the capture's result. The time of the slowest
 * cancel is carried from round to round.
 */
#include "tests/support/cancel_rounds.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tarsel::testsupport {

using std::chrono::milliseconds;

std::chrono::milliseconds CancelRounds(helvox::devices::Device& device,
                                       const helvox::Error& cancelled,
                                       const std::function<void(int)>& check, int rounds) {
  auto slowest = milliseconds(0);
  for (int round = 0; round < rounds; ++round) {
    // The async policy forces a real thread; a deferred call would not start before get(), and the
    // loop below would spin forever.
    auto capture = std::async(std::launch::async, [&] { return device.Capture(); });
    while (device.State().value() != helvox::model::STATE_BUSY) std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    helvox::Error err = device.Cancel();
    slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(
                                    std::chrono::steady_clock::now() - start));
    EXPECT_TRUE(err.ok()) << round << ": " << err.Message();
    EXPECT_EQ(device.State().value(), helvox::model::STATE_READY) << round;
    if (capture.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "capture still running 5 s after the cancel of round " << round;
      return slowest;  // the future's end waits for the capture
    }
    EXPECT_EQ(capture.get().error(), cancelled) << round;
    if (check) check(round);
    // HasFailure also sees failures recorded by `check` or earlier in the test, so one bad round
    // ends the run.
    if (::testing::Test::HasFailure()) break;
  }
  return slowest;
}

}  // namespace tarsel::testsupport
