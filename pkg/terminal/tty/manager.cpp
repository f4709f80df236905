/*
 * Makes a reader for each USB serial port that enumeration finds. Devices copies the set of ports
 * already logged, lets Enumerate work without the lock, then refreshes the kept readers with the
 * result and rebuilds the library's list. A reader with a port path carries a resolver that
 * enumerates again at open time, so it follows its port path to a new node.
 */
#include "pkg/terminal/tty/manager.hpp"

#include <cstdlib>

#include "helvox/pkg/core/uuid.hpp"
#include "helvox/pkg/devices/refresh.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/terminal/tty/devpath.hpp"

namespace tarsel::terminal::tty {

using helvox::Errorf;
namespace devices = helvox::devices;
namespace log = helvox::log;

namespace {

const char* KindMessage(const PortDetails& port) {
  if (port.vid == "0483" && port.pid == "5740") return "found serial device QR USB COM";
  if (port.vid == "067b" && port.pid == "2303") return "found serial device QR COM";
  return "found serial device QR Unknown";
}

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  // A variable set to the empty text counts as not set.
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The node of the USB serial port at `dev_path` as enumeration finds it now.
Result<std::string> CurrentNode(const Paths& paths, const std::string& dev_path) {
  auto ports = ListPorts(paths.sysfs_root, paths.dev_dir);
  if (!ports.ok()) return Errorf("could not list serial ports: %w", ports.error());
  for (const auto& port : *ports) {
    if (!port.is_usb) continue;
    auto path = GetDevPath(paths.sysfs_root, port.name);
    // A port whose path can't be read is passed over, since it need not be the wanted one;
    // Enumerate fails there instead.
    if (path.ok() && *path == dev_path) return port.name;
  }
  return Errorf("port path %s: %w", dev_path, ErrReaderAbsent);
}

}  // namespace

int Manager::Count() {
  std::lock_guard lock(mu_);
  return static_cast<int>(devices_.size());
}

void Manager::SetPaths(const std::string& sysfs_root, const std::string& dev_dir) {
  std::lock_guard lock(mu_);
  if (!sysfs_root.empty()) configured_.sysfs_root = sysfs_root;
  if (!dev_dir.empty()) configured_.dev_dir = dev_dir;
}

Paths Manager::EffectivePaths() const {
  std::lock_guard lock(mu_);
  return Paths{EnvOr(kSysfsRootEnv, configured_.sysfs_root),
               EnvOr(kDevDirEnv, configured_.dev_dir)};
}

Result<devices::DeviceList> Manager::Devices() {
  std::set<std::string> seen;
  {
    std::lock_guard lock(mu_);
    seen = seen_;
  }
  auto found = Enumerate(EffectivePaths(), &seen);
  // A failed pass leaves the readers, the list and the logged ports of the last good one in place.
  if (!found.ok()) return found.error();
  std::lock_guard lock(mu_);
  seen_ = std::move(seen);
  readers_ = devices::RefreshBy(readers_, *found, [](const auto& r) { return r->Uid(); });
  devices_.assign(readers_.begin(), readers_.end());
  return devices_;
}

Result<Manager::Readers> Manager::Enumerate(const Paths& paths, std::set<std::string>* seen) {
  std::set<std::string> now;
  auto ports = ListPorts(paths.sysfs_root, paths.dev_dir);
  if (!ports.ok()) return Errorf("could not list serial ports: %w", ports.error());
  Readers found;
  for (const auto& port : *ports) {
    if (!port.is_usb) continue;
    auto dev_path = GetDevPath(paths.sysfs_root, port.name);
    if (!dev_path.ok()) return Errorf("could not get device path: %w", dev_path.error());
    // The controller enumerates every few seconds: a port is described in
    // the log when it shows up, not at every pass.
    bool known = seen->count(port.name + "\n" + *dev_path) > 0;
    // The set is built anew on each pass, so a port that was missing for a pass is logged again
    // when it returns, and so is one that comes back under another node.
    now.insert(port.name + "\n" + *dev_path);
    if (!known) log::Debug().Str("port", *dev_path).Msg("using device path");
    // A port without a port path shares its identifier with every other such
    // port; it keeps the node it was found at.
    NodeResolver resolver;
    if (!dev_path->empty()) {
      // The paths are copied: the resolver runs later without the manager and does not see a
      // SetPaths made after this pass.
      resolver = [paths, dev = *dev_path] { return CurrentNode(paths, dev); };
    }
    auto device =
        std::make_shared<Device>(helvox::UUIDv5(*dev_path), port, opener_, std::move(resolver));
    if (!known) device->Logger().Debug().Msg(KindMessage(port));
    found.push_back(std::move(device));
  }
  *seen = std::move(now);
  return found;
}

std::shared_ptr<Manager> New() {
  // The pointer is never deleted, so the manager is not destroyed at exit while other threads or
  // statics may still use it.
  static auto* instance = new std::shared_ptr<Manager>(std::make_shared<Manager>());
  return *instance;
}

}  // namespace tarsel::terminal::tty
