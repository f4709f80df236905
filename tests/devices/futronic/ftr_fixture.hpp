// The simulated libScanAPI.so under test (see tests/simsdk_ftr_ib/simftr.h).
#pragma once

#include <any>
#include <string>
#include <vector>

#include "helvox/pkg/devices/scanners/futronic/futronic.hpp"
#include "tests/simsdk_ftr_ib/sim_env.hpp"
#include "tests/simsdk_ftr_ib/simftr.h"
#include "tests/support/scratch_dir.hpp"

namespace helvox::devices::scanners::futronic {

struct FtrControls {
  decltype(&simftr_reset) reset;
  decltype(&simftr_set_memory_dir) set_memory_dir;
  decltype(&simftr_attach) attach;
  decltype(&simftr_detach) detach;
  decltype(&simftr_power_cycle) power_cycle;
  decltype(&simftr_set_memory) set_memory;
  decltype(&simftr_get_memory) get_memory;
  decltype(&simftr_finger) finger;
  decltype(&simftr_inject) inject;
  decltype(&simftr_wait_polls) wait_polls;
  decltype(&simftr_open_handles) open_handles;
  decltype(&simftr_pixel) pixel;
  decltype(&simftr_call_log) call_log;
};

// Every test starts with a reset library whose user memories live in a
// scratch folder of the test's own.
class FtrTest : public simsdk_ftr_ib::InSimDir {
 protected:
  FtrTest() : InSimDir("libScanAPI.so") {}
  void SetUp() override;

  static const FtrControls& Sim();
  static std::vector<std::string> Calls();
  // A scanner named `name` with the given model code: 320 x 480 frames of
  // 153600 bytes, hardware version 1.2.3.4, firmware 5.6.7.8, API 9.9.9.9.
  static simftr_scanner Scanner(const std::string& name, uint8_t compatibility = 15);
  static Serial Memory(const std::string& name);
  static void SetMemory(const std::string& name, const Serial& bytes);
  static std::string IDOf(const Serial& serial);

  // The manager of an initialised plug-in of the test's own (not the
  // registered instance).
  std::shared_ptr<devices::Manager> Start(Plugin& plugin);
  std::shared_ptr<devices::Manager> Start() { return Start(plugin_); }
  // Enumerates; expects success.
  DeviceList Enumerate(devices::Manager& manager);

  tarsel::testsupport::ScratchDir memories_;
  Plugin plugin_;
};

}  // namespace helvox::devices::scanners::futronic
