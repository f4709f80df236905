/*
 * Finds the USB port path of a serial port by following the sysfs links from its tty class entry
 * to the real device directory. The subsystem tells how far above that directory the USB device
 * lies, and the devpath attribute is read there. Links are resolved first because the parent of a
 * link's own path is not the parent of the device.
 */
#include "pkg/terminal/tty/devpath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace tarsel::terminal::tty {

namespace fs = std::filesystem;
using helvox::Errorf;
using helvox::Result;

const helvox::Error ErrEOF = helvox::Error::New("EOF");

namespace {

constexpr size_t kLineBufferSize = 4096;

std::string ErrnoText(int err) { return std::system_category().message(err); }

Result<fs::path> RealPath(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return Errorf("Can't determine real path of %s: %s", path.string(), ec.message());
  return real;
}

}  // namespace

Result<std::string> ReadLine(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return Errorf("open %s: %s", file, ErrnoText(errno));
  }
  char buffer[kLineBufferSize];
  size_t filled = 0;
  helvox::Error err;
  // A read may give fewer bytes than asked, so bytes are gathered until an LF, the end of the file
  // or a full buffer; a longer line is cut at 4096 bytes.
  while (filled < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + filled, sizeof buffer - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Errorf("read %s: %s", file, ErrnoText(errno));
      break;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    if (std::string_view(buffer, filled).find('\n') != std::string_view::npos) break;
  }
  ::close(fd);
  if (!err && filled == 0) err = ErrEOF;
  if (err) return err;
  std::string line(buffer, filled);
  line = line.substr(0, line.find('\n'));
  // filled exceeds the line only when an LF was found: "1.2\r\n" (5 bytes, line of 4) loses its
  // CR, "1.2\r" without LF keeps it.
  if (filled > line.size() && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::string> GetDevPath(const std::string& sysfs_root, const std::string& port_name) {
  fs::path device =
      fs::path(sysfs_root) / "class" / "tty" / fs::path(port_name).filename() / "device";
  struct stat st;
  if (::stat(device.c_str(), &st) != 0) {
    return Errorf("stat %s: %s", device.string(), ErrnoText(errno));
  }
  auto real = RealPath(device);
  if (!real.ok()) return real.error();
  auto subsystem = RealPath(*real / "subsystem");
  if (!subsystem.ok()) return subsystem.error();

  fs::path usb_device;
  std::string kind = subsystem->filename().string();
  if (kind == "usb") {
    usb_device = real->parent_path();  // the device directory is the USB interface
  } else if (kind == "usb-serial") {
    // Such a directory is like 1-1.2/1-1.2:1.0/ttyUSB0: two steps up is 1-1.2.
    usb_device = real->parent_path().parent_path();  // the converter's port below the interface
  } else {
    return std::string();
  }
  return ReadLine((usb_device / "devpath").string());
}

}  // namespace tarsel::terminal::tty
