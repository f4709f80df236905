#include <algorithm>

#include "helvox/pkg/devices/scanners/dp/dp.hpp"

namespace helvox::devices::scanners::dp {

namespace {
std::vector<abi::dev_info> InfoRecords(size_t count) {
  std::vector<abi::dev_info> records(count, abi::dev_info{});
  for (auto& r : records) r.size = sizeof(abi::dev_info);
  return records;
}
}  // namespace

// Two calls: the first, with room for one record, learns the number of
// readers; the second fills that many. A reader plugged in between the two
// makes the second fail, and there is no third.
Result<std::vector<abi::dev_info>> Manager::Query() {
  uint32_t count = 0;
  std::vector<abi::dev_info> records = InfoRecords(1);
  int32_t rc = api_->query_devices(&count, records.data());
  if (rc == abi::kMoreData) {
    records = InfoRecords(count);
    rc = api_->query_devices(&count, records.data());
  }
  if (rc != abi::kSuccess) return Errorf("could not query devices: %w", DPerror::New(rc));
  records.resize(std::min<size_t>(count, records.size()));  // never past what we offered
  return records;
}

Result<DeviceList> Manager::Devices() {
  auto records = Query();
  if (!records.ok()) return records.error();
  DeviceList found;
  for (const auto& r : *records) found.push_back(std::make_shared<Device>(api_, r));
  current_ = Refresh(current_, found);
  return current_;
}

Plugin::Plugin(std::function<Result<ApiPtr>()> load)
    : ScannerPlugin(kName), load_(std::move(load)) {}

// Loads the library and starts it.
Result<ApiPtr> Plugin::StartSdk() {
  auto api = load_();
  if (!api.ok()) return api.error();
  int32_t rc = (*api)->init();
  if (rc != abi::kSuccess) return DPerror::New(rc);
  return api;
}

Result<Plugin::Running> Plugin::Start() {
  auto api = StartSdk();
  if (!api.ok()) {
    details_.message = "could not initialize sdk";
    return Errorf("could not initialize sdk: %w", api.error());
  }
  abi::version version{};
  version.size = sizeof(abi::version);
  int32_t rc = (*api)->version(&version);
  if (rc != abi::kSuccess) return Errorf("sdk version: %w", DPerror::New(rc));
  api_ = *api;
  return Running{std::make_shared<Manager>(api_),
                 fmt::format("{}.{}.{}", version.lib_ver.major, version.lib_ver.minor,
                             version.lib_ver.maintenance)};
}

// Ends the library once the plug-in's devices are closed.
Error Plugin::ExitSdk() {
  int32_t rc = api_->exit();
  if (rc != abi::kSuccess) return Errorf("could not exit sdk: %w", DPerror::New(rc));
  return {};
}

Plugin& New() {
  static auto* instance = new Plugin();
  return *instance;
}

namespace {
[[maybe_unused]] const bool registered = plugins::Register(kName, New());
}  // namespace

}  // namespace helvox::devices::scanners::dp
