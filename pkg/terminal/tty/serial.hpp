// Serial ports: enumeration from sysfs and raw, blocking I/O over termios.
//
// Both the sysfs root (normally /sys) and the device directory (normally /dev)
// are parameters, so tests and the simulated board can point them at a tree
// of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::terminal::tty {

using helvox::Error;
using helvox::Result;

// A read, reset or close on a port that has been closed, by another thread or
// because the device went away (hang-up).
extern const Error ErrPortClosed;  // "port has been closed"
// Another process (or another open of the same node) holds the port.
extern const Error ErrPortInUse;  // "port is in use by another process"
// ReadFor: nothing arrived within the wait; the port is still open.
extern const Error ErrNothingYet;  // "nothing received yet"

enum class Parity { None, Odd, Even };

struct Mode {
  int baud_rate = 9600;
  int data_bits = 8;
  Parity parity = Parity::None;
  int stop_bits = 1;
};

// One serial port as the enumeration found it.
struct PortDetails {
  std::string name;  // device node, e.g. /dev/ttyACM0
  bool is_usb = false;
  std::string vid;  // idVendor as the kernel writes it: "0483"
  std::string pid;  // idProduct: "5740"
  std::string serial_number;
  std::string product;
};

// The serial ports below `sysfs_root`/class/tty that have a device (virtual
// terminals have none), sorted by name. Their nodes are named below `dev_dir`.
// A port is USB when its device directory or one of its ancestors is a USB
// device (has idVendor and idProduct).
Result<std::vector<PortDetails>> ListPorts(const std::string& sysfs_root,
                                           const std::string& dev_dir);

// An open port. Read, ResetInputBuffer and Close may be called from different
// threads: Close wakes a Read that is waiting and makes it fail with
// ErrPortClosed; the descriptor is released only after the reader left.
class Port {
 public:
  virtual ~Port() = default;

  // Blocks until at least one byte is there and returns how many were read.
  // ErrPortClosed once the port is closed or hung up.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
  // As Read, but waits at most `wait` for the first byte and fails with
  // ErrNothingYet then, so that a caller learns now and again that the port
  // is alive while nothing comes. By default it waits as long as Read.
  virtual Result<size_t> ReadFor(std::span<char> buffer, std::chrono::milliseconds wait) {
    (void)wait;
    return Read(buffer);
  }
  // Discards what was received and not yet read. ErrPortClosed once the
  // port is closed or hung up.
  virtual Error ResetInputBuffer() = 0;
  // Reads, without waiting, up to `limit` bytes of what was received and not
  // yet read (what ResetInputBuffer would discard). "" when nothing is
  // there; a port that cannot tell gives "".
  virtual Result<std::string> ReadWaiting(size_t /*limit*/) { return std::string(); }
  virtual Error Close() = 0;
};

using PortPtr = std::shared_ptr<Port>;
using PortOpener = std::function<Result<PortPtr>(const std::string& name, const Mode& mode)>;

// Opens a terminal device in raw mode with `mode`, no flow control, not as the
// controlling terminal, and claims it for exclusive use: an advisory lock
// (flock), which holds against every process including root's, and the
// tty's own exclusive mode (TIOCEXCL), which root may override. A port held
// by someone else fails with ErrPortInUse.
Result<PortPtr> OpenPort(const std::string& name, const Mode& mode);

}  // namespace tarsel::terminal::tty
