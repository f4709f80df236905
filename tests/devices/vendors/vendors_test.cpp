// What every scanner driver must do alike, as one table per behaviour over
// the three vendors' simulated libraries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "helvox/pkg/devices/scanners/scanner.hpp"
#include "tests/devices/vendors/vendor_sims.hpp"

namespace helvox::devices::scanners {
namespace {

using namespace std::chrono_literals;

// A capture that does not end would hang the whole program: fail at once.
template <typename T>
T Within(std::future<T>& f, std::chrono::seconds limit, const char* what) {
  if (f.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not end within %lld s\n", what,
                 static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  return f.get();
}

// Waits until the device reports a running capture.
bool Busy(Device& d) {
  for (int i = 0; i < 5000; ++i) {
    auto state = d.State();
    if (state.ok() && *state == model::STATE_BUSY) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

enum class Ending { kClose, kCancel, kExit, kRefresh };

class CaptureEnding : public VendorTest {
 protected:
  // Ends the running capture of `scanner` the way `how` says.
  Error End(Ending how, Device& scanner) {
    switch (how) {
      case Ending::kClose: return scanner.Close();
      case Ending::kCancel: return scanner.Cancel();
      case Ending::kExit: return plugin_->Exit();
      case Ending::kRefresh: {
        Vendor().unplug();  // the enumeration finds none and closes every listed device
        auto listed = manager_->Devices();
        return listed.ok() ? Error() : listed.error();
      }
    }
    return {};
  }
};

// Close, Cancel, the plug-in's Exit and a Refresh that finds the scanner gone
// all end a capture that waits for a finger: the capture returns "capture
// cancelled", the device is ready again, and the handle is closed once,
// never under the running capture. Even rounds start after the capture waits
// in the library, odd ones as soon as it is marked running (before the
// library may have seen it); every other pair opens the device beforehand.
TEST_P(CaptureEnding, EveryWayOfEndingABlockedCaptureEndsIt) {
  struct Case {
    const char* name;
    Ending how;
  };
  const Case cases[] = {
      {"close", Ending::kClose},
      {"cancel", Ending::kCancel},
      {"plug-in exit", Ending::kExit},
      {"refresh without the scanner", Ending::kRefresh},
  };
  constexpr int kRounds = 100;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
      Vendor().reset();
      DevicePtr scanner = OneScanner();
      ASSERT_TRUE(scanner);
      if (round % 4 >= 2) {
        ASSERT_TRUE(scanner->Open().ok());
      }
      auto capture = std::async(std::launch::async, [&] { return scanner->Capture(); });
      if (round % 2 == 0) {
        ASSERT_TRUE(Vendor().capture_waiting(5000));
      } else {
        ASSERT_TRUE(Busy(*scanner));
      }
      Error ended = End(c.how, *scanner);
      EXPECT_TRUE(ended.ok()) << ended.Message();
      auto images = Within(capture, 5s, "the capture");
      ASSERT_FALSE(images.ok());
      EXPECT_EQ(images.error().Message(), "capture cancelled");
      EXPECT_EQ(*scanner->State(), model::STATE_READY);
      EXPECT_TRUE(scanner->Close().ok());
      EXPECT_EQ(Vendor().open_handles(), 0);
      EXPECT_EQ(Vendor().faults(), 0);
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Vendors, CaptureEnding, testing::Values("dp", "futronic", "ib"),
                         VendorName);

class FingerLift : public VendorTest {};

// With a finger that stays on the scanner, the wait between two captures
// lasts until the finger is lifted, and the next capture is of a new
// placement; the looks leave no handle open.
TEST_P(FingerLift, NextCaptureIsOfANewPlacement) {
  DevicePtr scanner = OneScanner();
  ASSERT_TRUE(scanner);
  Vendor().finger_on(true);
  auto first = scanner->Capture();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  int placement = Vendor().last_placement();

  auto lifted = std::async(std::launch::async, [&] {
    return WaitFingerLifted(*scanner, Context::Background(), 10s, 20ms);
  });
  EXPECT_EQ(lifted.wait_for(300ms), std::future_status::timeout)
      << "returned while the finger lay on the scanner";
  Vendor().finger_on(false);
  Error err = Within(lifted, 5s, "the wait for the lifted finger");
  EXPECT_TRUE(err.ok()) << err.Message();

  Vendor().finger_on(true);
  auto second = scanner->Capture();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(Vendor().last_placement(), placement + 1);
  EXPECT_EQ(Vendor().open_handles(), 0);
  EXPECT_EQ(Vendor().faults(), 0);
}

// A finger that is not lifted ends the wait with ErrFingerNotLifted after the
// time-out; a context that ends first ends it with the context's error.
TEST_P(FingerLift, FingerThatStaysOnEndsTheWait) {
  DevicePtr scanner = OneScanner();
  ASSERT_TRUE(scanner);
  Vendor().finger_on(true);

  Error err = WaitFingerLifted(*scanner, Context::Background(), 300ms, 20ms);
  EXPECT_TRUE(Is(err, ErrFingerNotLifted)) << err.Message();

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  err = WaitFingerLifted(*scanner, ctx, 10s, 20ms);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
  EXPECT_EQ(Vendor().open_handles(), 0);
}

// While a capture runs the scanner cannot be looked at: the wait fails with
// the driver's "capture is already running" instead of disturbing it.
TEST_P(FingerLift, NoLookDuringACapture) {
  DevicePtr scanner = OneScanner();
  ASSERT_TRUE(scanner);
  auto capture = std::async(std::launch::async, [&] { return scanner->Capture(); });
  ASSERT_TRUE(Busy(*scanner));
  Error err = WaitFingerLifted(*scanner, Context::Background(), 1s, 20ms);
  EXPECT_NE(err.Message().find("capture is already running"), std::string::npos) << err.Message();
  EXPECT_TRUE(scanner->Cancel().ok());
  EXPECT_FALSE(Within(capture, 5s, "the capture").ok());
  EXPECT_EQ(Vendor().faults(), 0);
}

INSTANTIATE_TEST_SUITE_P(Vendors, FingerLift, testing::Values("dp", "futronic", "ib"), VendorName);

}  // namespace
}  // namespace helvox::devices::scanners
