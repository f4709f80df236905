/*
 * Drives the simulated vendor library for the scanner tests. Its control functions are looked up
 * by name once and then shared, each test begins with a reset, and scanners are attached before a
 * plug-in is initialised and asked for its manager.
 */
#include "tests/devices/ib/ib_fixture.hpp"

#include <cstring>

namespace helvox::devices::scanners::ib {

namespace {
IbControls BindControls(const sdk::Library& lib) {
  using simsdk_ftr_ib::Bind;
  IbControls c{};
  Bind(lib, "simib_reset", c.reset);
  Bind(lib, "simib_set_sdk_version", c.set_sdk_version);
  Bind(lib, "simib_attach", c.attach);
  Bind(lib, "simib_detach", c.detach);
  Bind(lib, "simib_set_image", c.set_image);
  Bind(lib, "simib_script_fetch", c.script_fetch);
  Bind(lib, "simib_set_capture_available", c.set_capture_available);
  Bind(lib, "simib_force_active", c.force_active);
  Bind(lib, "simib_inject", c.inject);
  Bind(lib, "simib_wait_fetches", c.wait_fetches);
  Bind(lib, "simib_open_handles", c.open_handles);
  Bind(lib, "simib_active_captures", c.active_captures);
  Bind(lib, "simib_call_log", c.call_log);
  return c;
}
}  // namespace

const IbControls& IbTest::Sim() {
  static const IbControls controls =
      BindControls(*simsdk_ftr_ib::Env("libIBScanUltimate.so").library);
  return controls;
}

void IbTest::SetUp() {
  InSimDir::SetUp();
  // The loaded simulation outlives a single test, so its state has to be cleared here.
  Sim().reset();
}

std::vector<std::string> IbTest::Calls() { return simsdk_ftr_ib::Lines(Sim().call_log); }

void IbTest::Attach(const std::string& serial) {
  // Zeroed first, and each copy stops one byte short, so an overlong serial still ends in NUL.
  simib_scanner s{};
  std::strncpy(s.serial, serial.c_str(), sizeof s.serial - 1);
  std::strncpy(s.product, "Columbo", sizeof s.product - 1);
  std::strncpy(s.firmware, "1.4.2", sizeof s.firmware - 1);
  std::strncpy(s.revision, "7", sizeof s.revision - 1);
  Sim().attach(&s);
}

std::shared_ptr<Manager> IbTest::Start(Plugin& plugin) {
  auto service = plugin.Init();
  EXPECT_TRUE(service.ok()) << service.error().Message();
  if (!service.ok()) return nullptr;
  // any_cast needs the exact stored type, the base-class pointer; only then can it be cast down to
  // Manager.
  return std::dynamic_pointer_cast<Manager>(
      std::any_cast<std::shared_ptr<devices::Manager>>(*service));
}

DevicePtr IbTest::OneScanner() {
  Attach("IB-1");
  auto devices = Start()->Devices();
  EXPECT_TRUE(devices.ok() && devices->size() == 1u);
  // EXPECT_TRUE does not end the test, so the list is checked again before front().
  return devices.ok() && !devices->empty() ? devices->front() : nullptr;
}

}  // namespace helvox::devices::scanners::ib
