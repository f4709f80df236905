// The simulated libIBScanUltimate.so under test (see tests/simsdk_ftr_ib/simib.h).
#pragma once

#include <any>
#include <string>
#include <vector>

#include "helvox/pkg/devices/scanners/ib/ib.hpp"
#include "tests/simsdk_ftr_ib/sim_env.hpp"
#include "tests/simsdk_ftr_ib/simib.h"

namespace helvox::devices::scanners::ib {

struct IbControls {
  decltype(&simib_reset) reset;
  decltype(&simib_set_sdk_version) set_sdk_version;
  decltype(&simib_attach) attach;
  decltype(&simib_detach) detach;
  decltype(&simib_set_image) set_image;
  decltype(&simib_script_fetch) script_fetch;
  decltype(&simib_set_capture_available) set_capture_available;
  decltype(&simib_force_active) force_active;
  decltype(&simib_inject) inject;
  decltype(&simib_wait_fetches) wait_fetches;
  decltype(&simib_open_handles) open_handles;
  decltype(&simib_active_captures) active_captures;
  decltype(&simib_call_log) call_log;
};

class IbTest : public simsdk_ftr_ib::InSimDir {
 protected:
  IbTest() : InSimDir("libIBScanUltimate.so") {}
  void SetUp() override;

  static const IbControls& Sim();
  static std::vector<std::string> Calls();
  // Attaches a scanner with this serial, product "Columbo", firmware "1.4.2".
  static void Attach(const std::string& serial);

  // The manager of an initialised plug-in of the test's own.
  std::shared_ptr<Manager> Start(Plugin& plugin);
  std::shared_ptr<Manager> Start() { return Start(plugin_); }
  // The only scanner, serial "IB-1".
  DevicePtr OneScanner();

  Plugin plugin_;
};

}  // namespace helvox::devices::scanners::ib
