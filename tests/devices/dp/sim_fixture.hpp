// The simulated DigitalPersona libraries, loaded the way the drivers load
// the real ones: copied into lib/ of a scratch working directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "helvox/pkg/devices/scanners/dp/dpfpdd.hpp"
#include "tests/simsdk/simsdk.h"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::testsupport {

// The control functions of both simulated libraries (see simsdk.h).
struct SimControls {
  decltype(&simdp_reset) dp_reset;
  decltype(&simdp_add_reader) dp_add_reader;
  decltype(&simdp_plug_after_query) dp_plug_after_query;
  decltype(&simdp_set_version) dp_set_version;
  decltype(&simdp_set_caps) dp_set_caps;
  decltype(&simdp_set_image) dp_set_image;
  decltype(&simdp_inject) dp_inject;
  decltype(&simdp_finger) dp_finger;
  decltype(&simdp_wait_blocked) dp_wait_blocked;
  decltype(&simdp_delay_next_capture) dp_delay_next_capture;
  decltype(&simdp_open_handles) dp_open_handles;
  decltype(&simdp_delay_open) dp_delay_open;
  decltype(&simdp_faults) dp_faults;
  decltype(&simdp_call_log) dp_call_log;
  decltype(&simdpfj_reset) fj_reset;
  decltype(&simdpfj_set_enroll_needed) fj_set_enroll_needed;
  decltype(&simdpfj_inject) fj_inject;
  decltype(&simdpfj_call_log) fj_call_log;
};

// Every test runs in the scratch working directory that holds lib/ with the
// simulated libraries, both reset to their start state; the previous
// working directory is restored afterwards.
class SimSdkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static const SimControls& Sim();
  // The working directory the tests run in.
  static const std::string& WorkDir();

  // The call logs, one line per vendor call.
  static std::vector<std::string> DpCalls();
  static std::vector<std::string> FjCalls();
  // Lines of a call log that start with `prefix`.
  static int Count(const std::vector<std::string>& calls, const std::string& prefix);

  // A device-info record with the given texts, IDs 0x05ba/0x000a, hardware
  // version 1.2.3 and firmware 4.5.6, area modality, optical technology.
  static helvox::devices::scanners::dp::abi::dev_info Reader(const std::string& name,
                                                             const std::string& serial);

 private:
  std::string previous_dir_;
};

}  // namespace tarsel::testsupport
