// A fake sysfs tree and device directory in a temporary folder, laid out and
// linked like the kernel's, for the serial reader enumeration:
//
//   sys/devices/platform/soc/usb-host/usb1/1-1/1-1.2           USB device (idVendor, devpath, ...)
//   sys/devices/.../1-1.2/1-1.2:1.0                            its interface
//   sys/devices/.../1-1.2:1.0/tty/ttyACM0                      a communication-class port
//   sys/devices/.../1-1.2:1.0/ttyUSB0/tty/ttyUSB0              a port of a USB-to-serial converter
//   sys/class/tty/ttyACM0 -> ../../devices/.../tty/ttyACM0
//   dev/ttyACM0 -> the node's target (a pseudo-terminal, for example)
#pragma once

#include <string>

namespace tarsel::testsupport {

enum class SerialKind {
  CdcAcm,     // the tty's device is the USB interface (subsystem "usb")
  UsbSerial,  // the tty's device is the converter's port (subsystem "usb-serial")
};

struct UsbReaderSpec {
  std::string port_path = "1.2";  // the USB port path below the root hub
  SerialKind kind = SerialKind::CdcAcm;
  std::string node = "ttyACM0";  // the tty's name, also its node below the device directory
  std::string node_target;       // what the node links to; no node when empty
  std::string vid = "0483";
  std::string pid = "5740";
  std::string serial = "SN0001";
  std::string product = "QR Scanner";
  bool with_devpath = true;  // write the USB device's devpath attribute
  std::string subsystem;     // the subsystem of the tty's device; by kind when empty
};

class SysfsFixture {
 public:
  SysfsFixture();  // an empty tree: sys/class/tty and dev/
  ~SysfsFixture();
  SysfsFixture(const SysfsFixture&) = delete;
  SysfsFixture& operator=(const SysfsFixture&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& SysfsRoot() const { return sysfs_root_; }
  const std::string& DevDir() const { return dev_dir_; }

  // A USB serial reader; returns its node path (DevDir()/node).
  std::string AddUsbReader(const UsbReaderSpec& spec);
  // An on-board serial port that is not USB; returns its node path.
  std::string AddPlatformPort(const std::string& node);
  // A virtual terminal: listed in class/tty without a device.
  void AddVirtualTerminal(const std::string& node);
  // Points the node DevDir()/node at `target`, replacing what was there.
  void SetNodeTarget(const std::string& node, const std::string& target);
  // The tty disappears from class/tty (the reader was unplugged).
  void RemovePort(const std::string& node);
  // The sysfs directory of the USB device at `port_path`.
  std::string UsbDeviceDir(const std::string& port_path) const;

 private:
  std::string dir_;
  std::string sysfs_root_;
  std::string dev_dir_;
};

// A pseudo-terminal pair: the test writes on the master side, the code under
// test opens the slave by its path.
class PtyPair {
 public:
  PtyPair();  // fails the current test (ADD_FAILURE) when no pair can be made
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& SlavePath() const { return slave_path_; }
  int MasterFd() const { return master_; }
  // Writes all of `bytes` to the master side in one call where possible.
  void Write(const std::string& bytes);
  // Hangs up the slave side.
  void CloseMaster();

 private:
  int master_ = -1;
  std::string slave_path_;
};

}  // namespace tarsel::testsupport
