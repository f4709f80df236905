/*
 * Binds the control functions of the simulated libScanAPI.so by name and wraps them in the helpers
 * the futronic tests use. The function table and the library behind it are shared by the whole
 * process, while the memory folder and the plug-in belong to one test. SetUp therefore resets the
 * library before a test attaches its scanners.
 */
#include "tests/devices/futronic/ftr_fixture.hpp"

#include <cstring>

#include "helvox/pkg/core/uuid.hpp"

namespace helvox::devices::scanners::futronic {

namespace {
FtrControls BindControls(const sdk::Library& lib) {
  using simsdk_ftr_ib::Bind;
  FtrControls c{};
  Bind(lib, "simftr_reset", c.reset);
  Bind(lib, "simftr_set_memory_dir", c.set_memory_dir);
  Bind(lib, "simftr_attach", c.attach);
  Bind(lib, "simftr_detach", c.detach);
  Bind(lib, "simftr_power_cycle", c.power_cycle);
  Bind(lib, "simftr_set_memory", c.set_memory);
  Bind(lib, "simftr_get_memory", c.get_memory);
  Bind(lib, "simftr_finger", c.finger);
  Bind(lib, "simftr_inject", c.inject);
  Bind(lib, "simftr_wait_polls", c.wait_polls);
  Bind(lib, "simftr_open_handles", c.open_handles);
  Bind(lib, "simftr_pixel", c.pixel);
  Bind(lib, "simftr_call_log", c.call_log);
  return c;
}
}  // namespace

const FtrControls& FtrTest::Sim() {
  static const FtrControls controls = BindControls(*simsdk_ftr_ib::Env("libScanAPI.so").library);
  return controls;
}

void FtrTest::SetUp() {
  InSimDir::SetUp();
  Sim().reset();
  // Must follow the reset, which would otherwise put the folder back to the environment's.
  Sim().set_memory_dir(memories_.path().c_str());
}

std::vector<std::string> FtrTest::Calls() { return simsdk_ftr_ib::Lines(Sim().call_log); }

simftr_scanner FtrTest::Scanner(const std::string& name, uint8_t compatibility) {
  simftr_scanner s{};
  // Copies at most one byte less than the field holds; s is zeroed, so a longer name is cut but
  // still terminated.
  std::strncpy(s.name, name.c_str(), sizeof s.name - 1);
  s.compatibility = compatibility;
  const uint16_t api[4] = {9, 9, 9, 9}, hw[4] = {1, 2, 3, 4}, fw[4] = {5, 6, 7, 8};
  std::memcpy(s.api_version, api, sizeof api);
  std::memcpy(s.hardware_version, hw, sizeof hw);
  std::memcpy(s.firmware_version, fw, sizeof fw);
  s.width = 320;
  s.height = 480;
  s.image_size = 153600;
  return s;
}

Serial FtrTest::Memory(const std::string& name) {
  Serial s{};
  Sim().get_memory(name.c_str(), s.data());
  return s;
}

void FtrTest::SetMemory(const std::string& name, const Serial& bytes) {
  Sim().set_memory(name.c_str(), bytes.data());
}

std::string FtrTest::IDOf(const Serial& serial) {
  return UUIDv5(std::string_view(reinterpret_cast<const char*>(serial.data()), serial.size()));
}

std::shared_ptr<devices::Manager> FtrTest::Start(Plugin& plugin) {
  auto service = plugin.Init();
  EXPECT_TRUE(service.ok()) << service.error().Message();
  // EXPECT_TRUE records the failure but goes on, so this return keeps a failed result from being
  // dereferenced.
  if (!service.ok()) return nullptr;
  return std::any_cast<std::shared_ptr<devices::Manager>>(*service);
}

DeviceList FtrTest::Enumerate(devices::Manager& manager) {
  auto devices = manager.Devices();
  EXPECT_TRUE(devices.ok()) << devices.error().Message();
  // A failed enumeration looks like an empty list to the caller, with the failure already recorded
  // above.
  return devices.ok() ? *devices : DeviceList{};
}

}  // namespace helvox::devices::scanners::futronic
