/*
 * Keeps the lockdown switch in memory and in a file. LoadLockdown reads the file, names the folder
 * for later stores and applies the result; SetLockdown writes first and then applies. Both hold
 * one mutex across file and switch, so two calls can't interleave. The switch itself is atomic, so
 * LockedDown answers without waiting for a disk write.
 */
#include "pkg/controller/lockdown.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "helvox/pkg/log/log.hpp"
#include "pkg/config/config.hpp"
#include "pkg/health/health.hpp"

namespace tarsel::controller {

using helvox::Error;
using helvox::Errorf;

namespace {

std::mutex g_mu;  // one store at a time
std::string g_folder;  // guarded by g_mu
std::atomic<bool> g_on{false};

void Apply(bool on) {
  g_on = on;
  health::SetLockdown(on);
}

std::string PathIn(const std::string& folder) { return folder + "/" + kLockdownFile; }

// Writes `text` to `path` whole or not at all: a new 0600 file renamed over it.
Error Replace(const std::string& path, const std::string& text) {
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return Errorf("%s: %s", temp, std::strerror(errno));
  // The text is flushed before the rename; otherwise a power cut could leave the final name on a
  // file whose data never reached the disk.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return {};
  if (ok) err = errno;
  ::unlink(temp.c_str());
  return Errorf("%s: %s", path, std::strerror(err));
}

}  // namespace

void LoadLockdown(const std::string& folder) {
  std::lock_guard lock(g_mu);
  g_folder = folder;
  std::string path = PathIn(folder);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return Apply(false);
  std::string text;
  if (fd >= 0) {
    // The buffer is longer than either valid text, so extra content is seen and fails the
    // comparison: "off\nx" reads as on, and so does "off" without its line end.
    char buf[16];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0) text.assign(buf, static_cast<size_t>(n));
  }
  if (text == "off\n") return Apply(false);
  if (text == "on\n") {
    helvox::log::Warn().Str("file", path).Msg("lockdown is on (kept from before the start)");
    return Apply(true);
  }
  helvox::log::Error()
      .Str("file", path)
      .Str("error", fd < 0 ? std::strerror(errno) : "neither on nor off")
      .Msg("can't read the lockdown: lockdown is on until it is switched off");
  Apply(true);
}

bool LockedDown() { return g_on; }

Error SetLockdown(bool on) {
  std::lock_guard lock(g_mu);
  Error err;
  // Without a folder from LoadLockdown, switching on works in memory only and switching off
  // changes nothing.
  if (g_folder.empty()) {
    err = Error::New("no data folder");
  } else if (auto made = config::createPath(g_folder); !made.ok()) {
    err = made.error();
  } else {
    err = Replace(PathIn(g_folder), on ? "on\n" : "off\n");
  }
  if (!err || on) Apply(on);
  if (err) return Errorf("can't store the lockdown: %w", err);
  return {};
}

}  // namespace tarsel::controller
