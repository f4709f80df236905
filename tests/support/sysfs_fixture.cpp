/*
 * Builds a small sysfs look-alike from plain directories, attribute files and relative links, and
 * opens pseudo-terminals that can stand behind its device nodes. The constructor makes the class
 * and bus folders and the root hub usb1; the Add methods then create device directories and list
 * each tty in class/tty. Apart from three stored paths the state is on the disk, so calls build on
 * what earlier ones left there.
 */
#include "tests/support/sysfs_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tarsel::testsupport {

namespace fs = std::filesystem;

namespace {

const char* kHostController = "devices/platform/soc/usb-host";

void WriteAttribute(const fs::path& file, const std::string& value) {
  std::ofstream out(file);
  out << value << "\n";
}

// A relative symbolic link, as the kernel makes them.
void Link(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  // Creating a symlink fails when the name is taken, so an old link goes first.
  fs::remove(link);
  fs::create_directory_symlink(fs::relative(target, link.parent_path()), link);
}

// Fills in only what is absent: two readers behind one hub share its directory, and the second
// leaves the hub's attributes alone. An empty `devpath` writes no such file.
void MakeUsbDevice(const fs::path& dir, const fs::path& root, const std::string& vid,
                   const std::string& pid, const std::string& devpath) {
  fs::create_directories(dir);
  if (!fs::exists(dir / "idVendor")) WriteAttribute(dir / "idVendor", vid);
  if (!fs::exists(dir / "idProduct")) WriteAttribute(dir / "idProduct", pid);
  if (!devpath.empty() && !fs::exists(dir / "devpath")) WriteAttribute(dir / "devpath", devpath);
  if (!fs::exists(dir / "subsystem")) Link(root / "bus/usb", dir / "subsystem");
}

// The tty's own directory: dev, subsystem, device.
void MakeTty(const fs::path& tty_dir, const fs::path& device_dir, const fs::path& root) {
  fs::create_directories(tty_dir);
  WriteAttribute(tty_dir / "dev", "166:0");
  Link(root / "class/tty", tty_dir / "subsystem");
  Link(device_dir, tty_dir / "device");
  Link(tty_dir, root / "class/tty" / tty_dir.filename());
}

}  // namespace

SysfsFixture::SysfsFixture() {
  std::string pattern = (fs::temp_directory_path() / "sysfs-fixture-XXXXXX").string();
  // mkdtemp replaces the X's inside `pattern` itself, so the string afterwards is the folder's
  // real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  dir_ = pattern;
  sysfs_root_ = dir_ + "/sys";
  dev_dir_ = dir_ + "/dev";
  fs::path root(sysfs_root_);
  for (const char* d : {"class/tty", "bus/usb", "bus/usb-serial", "bus/platform"}) {
    fs::create_directories(root / d);
  }
  fs::create_directories(root / kHostController / "usb1");
  fs::create_directories(dev_dir_);
  MakeUsbDevice(root / kHostController / "usb1", root, "1d6b", "0002", "0");
}

SysfsFixture::~SysfsFixture() {
  // With an error code remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string SysfsFixture::UsbDeviceDir(const std::string& port_path) const {
  // Port path 1.2.3 -> usb1/1-1/1-1.2/1-1.2.3: every hub on the way is a directory.
  fs::path dir = fs::path(sysfs_root_) / kHostController / "usb1";
  // For 1.2.3 the dots are found at 1 and 3, giving 1-1 and 1-1.2; the third search gives npos,
  // which makes substr take the whole path and ends the loop.
  for (size_t dot = 0; dot != std::string::npos;) {
    dot = port_path.find('.', dot + 1);
    dir /= "1-" + port_path.substr(0, dot);
  }
  return dir.string();
}

std::string SysfsFixture::AddUsbReader(const UsbReaderSpec& spec) {
  fs::path root(sysfs_root_);
  fs::path usb = UsbDeviceDir(spec.port_path);
  // Walks up to usb1: port path 1.2 has one hub, 1-1, and port path 1 has none.
  for (fs::path hub = usb.parent_path(); hub.filename() != "usb1"; hub = hub.parent_path()) {
    MakeUsbDevice(hub, root, "0424", "2514", "");  // a hub on the way
  }
  MakeUsbDevice(usb, root, spec.vid, spec.pid, spec.with_devpath ? spec.port_path : "");
  WriteAttribute(usb / "serial", spec.serial);
  WriteAttribute(usb / "product", spec.product);

  fs::path interface = usb / (usb.filename().string() + ":1.0");
  fs::create_directories(interface);
  fs::path device_dir = interface;
  std::string subsystem = "usb";
  // A converter puts a directory of its own between interface and tty, so the tty's device moves
  // down one level and the interface gets a separate usb link.
  if (spec.kind == SerialKind::UsbSerial) {
    device_dir = interface / spec.node;
    fs::create_directories(device_dir);
    subsystem = "usb-serial";
    Link(root / "bus/usb", interface / "subsystem");
  }
  if (!spec.subsystem.empty()) subsystem = spec.subsystem;
  // An overriding name may have no bus folder yet, and the link would dangle.
  fs::create_directories(root / "bus" / subsystem);
  Link(root / "bus" / subsystem, device_dir / "subsystem");
  MakeTty(device_dir / "tty" / spec.node, device_dir, root);

  if (!spec.node_target.empty()) SetNodeTarget(spec.node, spec.node_target);
  return dev_dir_ + "/" + spec.node;
}

std::string SysfsFixture::AddPlatformPort(const std::string& node) {
  fs::path root(sysfs_root_);
  fs::path device_dir = root / "devices/platform/serial8250";
  fs::create_directories(device_dir);
  Link(root / "bus/platform", device_dir / "subsystem");
  MakeTty(device_dir / "tty" / node, device_dir, root);
  return dev_dir_ + "/" + node;
}

void SysfsFixture::AddVirtualTerminal(const std::string& node) {
  fs::path root(sysfs_root_);
  fs::path tty_dir = root / "devices/virtual/tty" / node;
  fs::create_directories(tty_dir);
  WriteAttribute(tty_dir / "dev", "4:1");
  Link(root / "class/tty", tty_dir / "subsystem");
  Link(tty_dir, root / "class/tty" / node);
}

void SysfsFixture::SetNodeTarget(const std::string& node, const std::string& target) {
  fs::path link = fs::path(dev_dir_) / node;
  fs::remove(link);
  fs::create_symlink(target, link);
}

// Only the two links go; the directories under devices stay.
void SysfsFixture::RemovePort(const std::string& node) {
  fs::remove(fs::path(sysfs_root_) / "class/tty" / node);
  fs::remove(fs::path(dev_dir_) / node);
}

PtyPair::PtyPair() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[256];
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0) {
    ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
    return;
  }
  slave_path_ = name;
}

PtyPair::~PtyPair() { CloseMaster(); }

// A write may take only part of the bytes, so `done` marks where the next one starts; an
// interrupted call is repeated.
void PtyPair::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "write to pseudo-terminal: " << std::strerror(errno);
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) ::close(master_);
  // The -1 turns a second call into a no-op, so the destructor can follow a test that already hung
  // up.
  master_ = -1;
}

}  // namespace tarsel::testsupport
