// The three vendors' simulated libraries side by side, for the behaviours
// every scanner driver shares: each test runs in one scratch working
// directory whose lib/ holds all of them, and reaches a vendor's simulation
// through the same few controls.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helvox/pkg/devices/device.hpp"
#include "helvox/pkg/plugins/plugin.hpp"

namespace helvox::devices::scanners {

struct SimVendor {
  std::string name;
  // Back to the start with one scanner attached.
  std::function<void()> reset;
  // The scanner is unplugged (the library keeps its open handles).
  std::function<void()> unplug;
  // A new plug-in of the vendor, not the registered instance.
  std::function<std::unique_ptr<plugins::Plugin>()> plugin;
  // Waits up to `ms` for a capture that waits for a finger.
  std::function<bool(int ms)> capture_waiting;
  // A finger lies on the scanner (true) until it is lifted (false).
  std::function<void(bool)> finger_on;
  // The placement the last image was taken of (1, 2, ...).
  std::function<int()> last_placement;
  std::function<int()> open_handles;
  // Misuses of the library seen since the reset (a handle used after its
  // close, closed twice or closed under a blocked capture).
  std::function<int()> faults;
};

// The vendors, in a fixed order: "dp", "futronic", "ib".
const std::vector<SimVendor>& SimVendors();

// Runs each test in the scratch folder with lib/ and resets the vendor.
class VendorTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;
  void TearDown() override;
  const SimVendor& Vendor() const;
  // An initialised plug-in of the test's own and its only scanner.
  DevicePtr OneScanner();

  std::unique_ptr<plugins::Plugin> plugin_;
  std::shared_ptr<Manager> manager_;

 private:
  std::string previous_dir_;
};

std::string VendorName(const ::testing::TestParamInfo<std::string>& info);

}  // namespace helvox::devices::scanners
