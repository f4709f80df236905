/*
 * Lists the scanners the library reports and brings that library up for the plug-in. Start loads
 * the function table, has it answer a version query and hands it to a new Manager, which passes it
 * on to each Device that Enumerate makes. Devices is Enumerate reduced to either the list or the
 * error.
 */
#include <cstring>

#include "helvox/pkg/devices/scanners/ib/ib.hpp"

namespace helvox::devices::scanners::ib {

Manager::Enumeration Manager::Enumerate() {
  int32_t count = 0;
  int32_t rc = api_->get_device_count(&count);
  // Only negative codes count as failures; positive ones are warnings, such as kWarningNoImageYet
  // (300).
  if (rc < 0) return {{}, Errorf("device count: %w", IBerror::New(rc))};
  DeviceList found;
  for (int32_t index = 0; index < count; ++index) {
    abi::DeviceDesc desc{};
    rc = api_->get_device_description(index, &desc);
    if (rc < 0) return {found, Errorf("device description: %w", IBerror::New(rc))};
    found.push_back(std::make_shared<Device>(api_, index, desc));
  }
  current_ = Refresh(current_, found);  // no scanner: every listed device is closed
  return {current_, {}};
}

Result<DeviceList> Manager::Devices() {
  Enumeration e = Enumerate();
  if (e.err) return e.err;
  return e.devices;
}

Plugin::Plugin(std::function<Result<ApiPtr>()> load)
    : ScannerPlugin(kName), load_(std::move(load)) {}

// The library "starts" by answering its version query; a library that cannot
// be loaded cannot answer it either.
Result<Plugin::Running> Plugin::Start() {
  auto api = load_();
  if (!api.ok()) return Errorf("sdk version: %w", api.error());
  abi::SdkVersion version{};
  int32_t rc = (*api)->get_sdk_version(&version);
  if (rc < 0) return Errorf("sdk version: %w", IBerror::New(rc));
  // strnlen stops at kTextLen, so a Product that fills its 128 bytes without a terminator is not
  // read past its end.
  return Running{std::make_shared<Manager>(*api),
                 std::string(version.Product, ::strnlen(version.Product, abi::kTextLen))};
}

Plugin& New() {
  static auto* instance = new Plugin();
  return *instance;
}

namespace {
[[maybe_unused]] const bool registered = plugins::Register(kName, New());
}  // namespace

}  // namespace helvox::devices::scanners::ib
