/*
 * Merges device lists by ID() and keeps the process-wide manager table.
 */
#include "helvox/pkg/devices/device.hpp"
#include "helvox/pkg/devices/refresh.hpp"

namespace helvox::devices {

DeviceList Refresh(const DeviceList& current, const DeviceList& found) {
  return RefreshBy(current, found, [](const DevicePtr& d) { return d->ID(); });
}

// Created on first call and never deleted, so references stay valid during static destruction.
ManagerTable& Managers() {
  static auto* table = new ManagerTable();
  return *table;
}

bool AddManager(std::string_view name, std::shared_ptr<Manager> manager) {
  return Managers().try_emplace(std::string(name), std::move(manager)).second;
}

}  // namespace helvox::devices
