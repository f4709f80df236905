// The merge behind Refresh (device.hpp), on any list of device pointers.
#pragma once

#include <string>

namespace helvox::devices {

// Refresh with the identifier taken by `id_of`: a manager that knows its
// devices' identifiers compares them without calling ID(), which a device
// may log. Known objects stay, new ones are appended in order, vanished ones
// are dropped; an empty `found` closes every device of `current`.
template <typename List, typename IdOf>
List RefreshBy(const List& current, const List& found, IdOf id_of) {
  if (found.empty()) {
    for (const auto& d : current) (void)d->Close();
    return {};
  }
  auto has = [&](const List& list, const std::string& id) {
    for (const auto& d : list) {
      if (id_of(d) == id) return true;
    }
    return false;
  };
  List merged = current;
  for (const auto& f : found) {
    if (!has(merged, id_of(f))) merged.push_back(f);
  }
  List result;
  for (const auto& d : merged) {
    if (has(found, id_of(d))) result.push_back(d);
  }
  return result;
}

}  // namespace helvox::devices
