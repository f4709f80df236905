// The fingerprint commands' capture with its cancel path, against scripted
// devices: a capture that fails by itself, one that a Cancel ends, and one
// that never ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "cmd/tarsel/cmd/fingerprint.hpp"
#include "helvox/pkg/devices/scanners/dp/dp.hpp"

namespace tarsel::cmd::scanner {
namespace {
using namespace std::chrono_literals;
using helvox::Error;
using helvox::Result;
using Images = std::vector<helvox::model::Image>;

// A device whose Capture and Cancel run the test's scripts. Blocking scripts
// wait on Gate, which the test opens at its end so that abandoned threads end.
class ScriptedDevice : public helvox::devices::Device {
 public:
  std::function<Result<Images>()> capture = [] { return Images{}; };
  std::function<void()> cancel = [] {};
  std::atomic<int> cancels{0};
  std::atomic<int> concurrent_cancels{0};
  std::atomic<int> most_concurrent_cancels{0};

  Error Cancel() override {
    ++cancels;
    int now = ++concurrent_cancels;
    for (int most = most_concurrent_cancels;
         now > most && !most_concurrent_cancels.compare_exchange_weak(most, now);) {
    }
    cancel();
    --concurrent_cancels;
    return {};
  }
  Result<Images> Capture() override { return capture(); }
  Result<helvox::model::Capabilities> Capabilities() override { return Unused(); }
  Error Close() override { return {}; }
  Result<helvox::model::Description> Description() override { return Unused(); }
  Result<helvox::model::Fingerprint> GetTemplate() override { return Unused(); }
  std::string ID() override { return "scripted"; }
  Error LedConfig() override { return Unused(); }
  Error LedControl() override { return Unused(); }
  Error Open() override { return {}; }
  Error Reset() override { return Unused(); }
  Error StartStream() override { return Unused(); }
  Result<helvox::model::State> State() override { return Unused(); }
  Error StopStream() override { return Unused(); }
  Error StreamImage() override { return Unused(); }

 private:
  static Error Unused() { return Error::New("not used here"); }
};

class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class CaptureTest : public ::testing::Test {
 protected:
  ~CaptureTest() override { gate->Open(); }

  std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::pair<helvox::Context, helvox::CancelFunc> ctx =
      helvox::WithCancel(helvox::Context::Background());
  std::pair<helvox::Context, helvox::CancelFunc> again =
      helvox::WithCancel(helvox::Context::Background());
};

// The context ends while the capture fails for a reason of its own: that
// reason is the outcome, not an interruption.
TEST_F(CaptureTest, AFailureRacingTheContextIsReportedAsItself) {
  device->capture = [this]() -> Result<Images> {
    ctx.second();
    std::this_thread::sleep_for(50ms);  // the command has seen the end and asked to cancel
    return Error::New("sensor unplugged");
  };
  auto c = Capture(device, ctx.first, again.first, 2s);
  EXPECT_EQ(c.ending, Ending::kFailed);
  EXPECT_EQ(Describe(c), "capture failed: sensor unplugged");
}

// A capture that its Cancel ends: interrupted, or timed out for a deadline.
TEST_F(CaptureTest, ACancelledCaptureIsInterruptedOrTimedOut) {
  auto ended_by_cancel = [this] {
    auto cancelled = std::make_shared<Gate>();
    device->capture = [cancelled]() -> Result<Images> {
      cancelled->Wait();
      return helvox::devices::scanners::dp::ErrCaptureCancelled;
    };
    device->cancel = [cancelled] { cancelled->Open(); };
  };
  ended_by_cancel();
  ctx.second();
  auto interrupted = Capture(device, ctx.first, again.first, 2s);
  EXPECT_EQ(interrupted.ending, Ending::kInterrupted) << Describe(interrupted);
  EXPECT_EQ(Describe(interrupted), "capture cancelled (interrupted)");

  ended_by_cancel();
  auto [deadline, stop] = helvox::WithTimeout(helvox::Context::Background(), 20ms);
  auto timed_out = Capture(device, deadline, again.first, 2s);
  stop();
  EXPECT_EQ(timed_out.ending, Ending::kTimedOut) << Describe(timed_out);
}

// A capture that never ends, with a Cancel that never returns either: one
// Cancel at a time, and the command gives up after the grace time.
TEST_F(CaptureTest, ACaptureThatNeverEndsIsAbandonedAfterTheGraceTime) {
  device->capture = [g = gate]() -> Result<Images> {
    g->Wait();
    return Images{};
  };
  device->cancel = [g = gate] { g->Wait(); };
  ctx.second();
  auto start = std::chrono::steady_clock::now();
  auto c = Capture(device, ctx.first, again.first, 600ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(c.ending, Ending::kAbandoned);
  EXPECT_FALSE(c.again);
  EXPECT_GE(took, 600ms);
  EXPECT_EQ(device->cancels.load(), 1) << "a Cancel that has not returned is not asked again";
  auto failure = Failure(c);
  auto abandoned = helvox::As<Abandoned>(failure);
  ASSERT_TRUE(abandoned.has_value()) << failure.Message();
  EXPECT_EQ(abandoned->exit_status, 1);
}

// A Cancel that returns without ending the capture is asked again, one call
// after the other; a second interrupt ends the wait at once with 130.
TEST_F(CaptureTest, ASecondInterruptEndsTheWait) {
  device->capture = [g = gate]() -> Result<Images> {
    g->Wait();
    return Images{};
  };
  ctx.second();
  std::thread second([&] {
    std::this_thread::sleep_for(700ms);
    again.second();
  });
  auto start = std::chrono::steady_clock::now();
  auto c = Capture(device, ctx.first, again.first, 60s);
  auto took = std::chrono::steady_clock::now() - start;
  second.join();
  EXPECT_EQ(c.ending, Ending::kAbandoned);
  EXPECT_TRUE(c.again);
  EXPECT_LT(took, 10s);
  EXPECT_GE(device->cancels.load(), 2) << "a Cancel that found nothing to cancel is repeated";
  EXPECT_EQ(device->most_concurrent_cancels.load(), 1);
  EXPECT_EQ(helvox::As<Abandoned>(Failure(c))->exit_status, kExitInterrupted);
}

}  // namespace
}  // namespace tarsel::cmd::scanner
