/*
 * Lists serial ports from sysfs and drives one through termios. ListPorts resolves the device link
 * of a tty and climbs to the USB directory that holds its ids. OpenPort locks, claims and
 * configures a node, then hands the descriptor and a wake eventfd to a TermiosPort, which owns
 * both. Calls that use the descriptors go through Enter and Leave; Close bars new ones, wakes the
 * waiting ones through the eventfd and closes only after the last has left. A device that vanished
 * is reported as ErrPortClosed, the same as a local close.
 */
#include "pkg/terminal/tty/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace tarsel::terminal::tty {

namespace fs = std::filesystem;

const Error ErrPortClosed = Error::New("port has been closed");
const Error ErrPortInUse = Error::New("port is in use by another process");
const Error ErrNothingYet = Error::New("nothing received yet");

namespace {

Error SysError(std::string_view op, const std::string& what, int err) {
  return helvox::Errorf("%s %s: %s", std::string(op), what, std::system_category().message(err));
}

// ---- enumeration

// The first line of a sysfs attribute without its line end; empty when the
// attribute is missing.
std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool IsWithin(const fs::path& path, const fs::path& root) {
  // Compares whole path components, so /sys2/x is not within /sys although the text begins the
  // same. The root counts as within itself.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// The USB device (the directory with idVendor and idProduct) that the port's
// device directory is, or lies below.
std::optional<fs::path> FindUSBDevice(const fs::path& device_dir, const fs::path& root) {
  std::error_code ec;
  for (fs::path dir = device_dir; IsWithin(dir, root) && dir != root; dir = dir.parent_path()) {
    if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) return dir;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

PortDetails DescribePort(const fs::path& class_dir, const std::string& name,
                         const std::string& dev_dir, const fs::path& root) {
  PortDetails details;
  details.name = (fs::path(dev_dir) / name).string();
  std::error_code ec;
  // The class entry is a link into the device tree; the climb to the parents needs the real path,
  // below a root that ListPorts has resolved likewise.
  fs::path device_dir = fs::canonical(class_dir / name / "device", ec);
  if (ec) return details;
  if (auto usb = FindUSBDevice(device_dir, root)) {
    details.is_usb = true;
    details.vid = ReadAttribute(*usb / "idVendor");
    details.pid = ReadAttribute(*usb / "idProduct");
    details.serial_number = ReadAttribute(*usb / "serial");
    details.product = ReadAttribute(*usb / "product");
  }
  return details;
}

// ---- termios port

// The errors with which a tty answers once its device has gone away.
bool HungUp(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

Error InUse(const std::string& name) {
  return helvox::Errorf("%s: %w", name, ErrPortInUse);
}

// The advisory lock that keeps a second instance off the port.
Error Lock(int fd, const std::string& name) {
  // LOCK_NB answers at once rather than waiting for the holder. The lock goes with the open file,
  // so closing the descriptor releases it.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return InUse(name);
    return SysError("lock", name, errno);
  }
  return {};
}

speed_t BaudConstant(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    // B0 marks a rate that is not listed; Configure refuses it before it touches the port, since
    // setting B0 would hang up the line.
    default: return B0;
  }
}

tcflag_t DataBitsFlag(int bits) {
  switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// Raw mode: receiver on, modem lines ignored, no echo, no line editing, no
// character translation, no flow control, a read returns with one byte.
Error Configure(int fd, const std::string& name, const Mode& mode) {
  speed_t speed = BaudConstant(mode.baud_rate);
  if (speed == B0) return helvox::Errorf("unsupported baud rate %d", mode.baud_rate);
  if (mode.data_bits < 5 || mode.data_bits > 8) {
    return helvox::Errorf("unsupported number of data bits %d", mode.data_bits);
  }
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return SysError("tcgetattr", name, errno);
  t.c_iflag &=
      ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Cleared before the new bits are added, because CSIZE covers a multi-bit field: CS7 put on top
  // of an old CS8 would still read as CS8.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= DataBitsFlag(mode.data_bits) | CREAD | CLOCAL;
  if (mode.parity != Parity::None) t.c_cflag |= PARENB | INPCK;
  if (mode.parity == Parity::Odd) t.c_cflag |= PARODD;
  if (mode.stop_bits == 2) t.c_cflag |= CSTOPB;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) {
    return SysError("cfsetspeed", name, errno);
  }
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return SysError("tcsetattr", name, errno);
  return {};
}

class TermiosPort : public Port {
 public:
  TermiosPort(std::string name, int fd, int wake_fd)
      : name_(std::move(name)), fd_(fd), wake_fd_(wake_fd) {}
  ~TermiosPort() override { (void)Close(); }

  Result<size_t> Read(std::span<char> buffer) override { return ReadWithin(buffer, -1); }

  Result<size_t> ReadFor(std::span<char> buffer, std::chrono::milliseconds wait) override {
    // poll takes a negative timeout as no limit, so -5 becomes 0, which only looks; a wait beyond
    // INT_MAX is cut to it.
    auto ms = std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INT_MAX);
    return ReadWithin(buffer, static_cast<int>(ms));
  }

  Result<std::string> ReadWaiting(size_t limit) override {
    if (Error err = Enter()) return err;
    Result<std::string> result = std::string();
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0) {
      std::string bytes(std::min(static_cast<size_t>(waiting), limit), '\0');
      ssize_t n = ::read(fd_, bytes.data(), bytes.size());  // returns at once: the bytes are there
      if (n < 0) {
        int e = errno;
        result = HungUp(e) ? ErrPortClosed : SysError("read", name_, e);
      } else {
        bytes.resize(static_cast<size_t>(n));
        result = std::move(bytes);
      }
    }
    Leave();
    return result;
  }

  Error ResetInputBuffer() override {
    if (Error err = Enter()) return err;
    Error err;
    if (::tcflush(fd_, TCIFLUSH) != 0) {
      int e = errno;
      err = HungUp(e) ? ErrPortClosed : SysError("tcflush", name_, e);
    }
    Leave();
    return err;
  }

  Error Close() override {
    std::unique_lock lock(mu_);
    if (closing_) {
      idle_.wait(lock, [&] { return closed_; });
      return {};
    }
    // Set before the wake-up, so no new caller can enter while the present ones are leaving.
    closing_ = true;
    uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and wakes each waiting reader, also one that
    // has entered but not yet reached poll.
    ssize_t woke = ::write(wake_fd_, &one, sizeof one);
    (void)woke;  // cannot fail short of a full counter, which a single write never reaches
    // Closing earlier could let a reader poll or read a descriptor number that the system has
    // meanwhile given to another file. The wait releases mu_, which Leave needs.
    idle_.wait(lock, [&] { return users_ == 0; });
    ::ioctl(fd_, TIOCNXCL);  // give up the claim, the tty may outlive this descriptor
    int rc = ::close(fd_);
    int close_errno = errno;
    ::close(wake_fd_);
    closed_ = true;
    idle_.notify_all();
    if (rc != 0 && close_errno != EINTR) return SysError("close", name_, close_errno);
    return {};
  }

 private:
  // Registers a caller that uses the descriptors; they stay open until it leaves.
  Error Enter() {
    std::lock_guard lock(mu_);
    if (closing_) return ErrPortClosed;
    ++users_;
    return {};
  }

  void Leave() {
    std::lock_guard lock(mu_);
    if (--users_ == 0) idle_.notify_all();
  }

  // Read with a wait of at most `timeout_ms` for the first byte (-1: no limit).
  Result<size_t> ReadWithin(std::span<char> buffer, int timeout_ms) {
    if (Error err = Enter()) return err;
    // WaitAndRead returns from many places; wrapping it here pairs the one Enter with one Leave
    // for each of them.
    Result<size_t> result = WaitAndRead(buffer, timeout_ms);
    Leave();
    return result;
  }

  Result<size_t> WaitAndRead(std::span<char> buffer, int timeout_ms) {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return SysError("poll", name_, errno);
      }
      if (ready == 0) return ErrNothingYet;
      // Looked at before the data, so a close wins over bytes that are still waiting.
      if (fds[1].revents != 0) return ErrPortClosed;
      short events = fds[0].revents;
      if (events & POLLNVAL) return ErrPortClosed;
      if (events == 0) continue;
      // The buffer must not be empty: a read of zero bytes would also give 0 and pass for a
      // hang-up.
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return ErrPortClosed;  // hang-up: the device went away
      int err = errno;
      if (HungUp(err)) return ErrPortClosed;
      if (err == EAGAIN || err == EINTR) {
        // With a hang-up pending, poll would return at once each time and the loop would spin, so
        // the port counts as closed.
        if (events & (POLLHUP | POLLERR)) return ErrPortClosed;
        continue;
      }
      return SysError("read", name_, err);
    }
  }

  const std::string name_;
  const int fd_;
  const int wake_fd_;
  std::mutex mu_;
  // Signals two things: users_ has reached 0, for the closer, and closed_ is set, for later
  // closers.
  std::condition_variable idle_;
  int users_ = 0;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace

Result<std::vector<PortDetails>> ListPorts(const std::string& sysfs_root,
                                           const std::string& dev_dir) {
  std::error_code ec;
  fs::path root = fs::canonical(sysfs_root, ec);
  if (ec) return SysError("open", sysfs_root, ec.value());
  fs::path class_dir = root / "class" / "tty";
  std::vector<std::string> names;
  for (fs::directory_iterator it(class_dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A failed step turns the iterator into the end one, so the loop just stops; only ec tells that
  // from a full listing.
  if (ec) return SysError("open", class_dir.string(), ec.value());
  // Directory order is arbitrary; sorted by text, ttyACM10 comes before ttyACM2.
  std::sort(names.begin(), names.end());

  std::vector<PortDetails> ports;
  for (const auto& name : names) {
    if (!fs::exists(class_dir / name / "device", ec)) continue;  // a virtual terminal
    ports.push_back(DescribePort(class_dir, name, dev_dir, root));
  }
  return ports;
}

Result<PortPtr> OpenPort(const std::string& name, const Mode& mode) {
  // O_NONBLOCK keeps the open from waiting for a carrier and later lets a read without data return
  // EAGAIN; O_NOCTTY keeps the port from becoming the controlling terminal.
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EBUSY) return InUse(name);  // held in exclusive mode
  if (fd < 0) return SysError("open", name, errno);
  Error err = Lock(fd, name);
  // The lock comes before the claim and the settings, so a port that another instance holds is
  // left unchanged. The claim makes later opens fail with EBUSY, except for privileged processes.
  if (!err && ::ioctl(fd, TIOCEXCL) != 0) err = SysError("claim", name, errno);
  if (!err) err = Configure(fd, name, mode);
  int wake_fd = -1;
  if (!err) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) err = SysError("eventfd for", name, errno);
  }
  // The eventfd is the last step that can fail, so on an error only fd is there to close.
  if (err) {
    ::close(fd);
    return err;
  }
  return PortPtr(std::make_shared<TermiosPort>(name, fd, wake_fd));
}

}  // namespace tarsel::terminal::tty
