// The serial code readers of the terminal: every USB serial port is taken as
// a reader, identified by the USB port path it is plugged into.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "helvox/pkg/devices/device.hpp"
#include "pkg/terminal/tty/device.hpp"
#include "pkg/terminal/tty/serial.hpp"

namespace tarsel::terminal::tty {

inline constexpr const char* kDefaultSysfsRoot = "/sys";
inline constexpr const char* kDefaultDevDir = "/dev";
// Environment variables that override the configured directories.
inline constexpr const char* kSysfsRootEnv = "TARSEL_SYSFS_ROOT";
inline constexpr const char* kDevDirEnv = "TARSEL_DEV_DIR";

struct Paths {
  std::string sysfs_root = kDefaultSysfsRoot;
  std::string dev_dir = kDefaultDevDir;
};

// Enumerates the readers. Safe to call from several threads. The controller
// enumerates every 2 s: a pass writes log lines only about ports that came
// since the last one (it compares readers by the identifier they were made
// with, without the debug line of each ID call).
class Manager : public helvox::devices::Manager {
 public:
  explicit Manager(PortOpener opener = OpenPort) : opener_(std::move(opener)) {}

  int Count() override;
  Result<helvox::devices::DeviceList> Devices() override;

  // Where enumeration looks: the sysfs root (setting tty.sysfs_root) and the
  // directory of device nodes (tty.dev_dir). An empty argument keeps the
  // current value. TARSEL_SYSFS_ROOT and TARSEL_DEV_DIR, when set and not
  // empty, win over both.
  void SetPaths(const std::string& sysfs_root, const std::string& dev_dir);
  // The directories in effect, environment overrides applied.
  Paths EffectivePaths() const;

 private:
  using Readers = std::vector<std::shared_ptr<Device>>;
  // Enumerates; `seen` holds the ports (node and port path) found by the
  // last pass, which are not described in the log again, and is replaced by
  // those of this pass.
  Result<Readers> Enumerate(const Paths& paths, std::set<std::string>* seen);

  mutable std::mutex mu_;  // guards configured_, readers_ and devices_
  Paths configured_;
  PortOpener opener_;
  Readers readers_;
  helvox::devices::DeviceList devices_;  // readers_ as the library's devices
  std::set<std::string> seen_;
};

// The process-wide reader manager; created on first call, always the same.
std::shared_ptr<Manager> New();

}  // namespace tarsel::terminal::tty
