#include <cstring>

#include "helvox/pkg/devices/scanners/ib/ib.hpp"

namespace helvox::devices::scanners::ib {

Manager::Enumeration Manager::Enumerate() {
  int32_t count = 0;
  int32_t rc = api_->get_device_count(&count);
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

Plugin::Plugin(std::function<Result<ApiPtr>()> load) : load_(std::move(load)) {
  details_.type = model::PLUGIN_TYPE_DEVICE;
  details_.status = model::PLUGIN_STATUS_NOT_INITIALIZED;
  details_.name = kName;
  details_.message = "not initialized";
}

// The library "starts" by answering its version query; a library that cannot
// be loaded cannot answer it either.
Result<plugins::Service> Plugin::Init() {
  std::lock_guard lock(mu_);
  if (initialized_) return plugins::Service(std::shared_ptr<devices::Manager>(manager_));
  auto api = load_();
  if (!api.ok()) return Errorf("sdk version: %w", api.error());
  abi::SdkVersion version{};
  int32_t rc = (*api)->get_sdk_version(&version);
  if (rc < 0) return Errorf("sdk version: %w", IBerror::New(rc));
  initialized_ = true;
  manager_ = std::make_shared<Manager>(*api);
  details_.status = model::PLUGIN_STATUS_OK;
  details_.message = "all good and fine";
  details_.version = std::string(version.Product, ::strnlen(version.Product, abi::kTextLen));
  AddManager(kName, manager_);
  return plugins::Service(std::shared_ptr<devices::Manager>(manager_));
}

Error Plugin::Exit() {
  std::lock_guard lock(mu_);
  if (!initialized_) return {};
  auto devices = manager_->Devices();
  if (!devices.ok()) return Errorf("cannot exit plugin: %w", devices.error());
  for (const auto& d : *devices) (void)d->Close();
  details_.status = model::PLUGIN_STATUS_NOT_INITIALIZED;
  details_.message = "not initialized";
  return {};
}

Plugin& New() {
  static auto* instance = new Plugin();
  return *instance;
}

namespace {
[[maybe_unused]] const bool registered = plugins::Register(kName, New());
}  // namespace

}  // namespace helvox::devices::scanners::ib
