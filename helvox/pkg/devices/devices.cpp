#include <algorithm>

#include "helvox/pkg/devices/device.hpp"

namespace helvox::devices {

namespace {
bool HasID(const DeviceList& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const DevicePtr& d) { return d->ID() == id; });
}
}  // namespace

DeviceList Refresh(const DeviceList& current, const DeviceList& found) {
  if (found.empty()) {
    for (const auto& d : current) (void)d->Close();
    return {};
  }
  DeviceList merged = current;
  for (const auto& f : found) {
    if (!HasID(merged, f->ID())) merged.push_back(f);
  }
  DeviceList result;
  for (const auto& d : merged) {
    if (HasID(found, d->ID())) result.push_back(d);
  }
  return result;
}

ManagerTable& Managers() {
  static auto* table = new ManagerTable();
  return *table;
}

bool AddManager(std::string_view name, std::shared_ptr<Manager> manager) {
  return Managers().try_emplace(std::string(name), std::move(manager)).second;
}

}  // namespace helvox::devices
