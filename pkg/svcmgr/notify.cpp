#include "pkg/svcmgr/notify.hpp"
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "helvox/pkg/core/thread.hpp"
#include "helvox/pkg/log/log.hpp"

namespace tarsel::svcmgr {
using helvox::Errorf;

namespace {
std::mutex g_mu;
Liveness g_liveness;
std::unique_ptr<Watchdog> g_watchdog;
bool g_ready = false;
bool g_stopping = false;  // a late Ready must not restart the watchdog
}  // namespace

// The notify protocol is one datagram to a local socket, so it is written here
// rather than taken from libsystemd, which maps seven more libraries into the
// process for it.

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The address named by NOTIFY_SOCKET: a path ("/run/...") or an abstract name
// ("@name", the '@' standing for the leading zero byte).
helvox::Error NotifyAddress(std::string_view name, sockaddr_un* addr, socklen_t* len) {
  if (name.empty() || (name[0] != '/' && name[0] != '@')) {
    return Errorf("NOTIFY_SOCKET is neither a path nor an abstract name: %s",
                  std::string(name).c_str());
  }
  // A path needs room for its terminating zero byte; an abstract name has none.
  if (name.size() + (name[0] == '/' ? 1 : 0) > sizeof addr->sun_path) {
    return Errorf("NOTIFY_SOCKET is longer than a socket address: %zu bytes", name.size());
  }
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  name.copy(addr->sun_path, name.size());
  size_t used = name.size() + 1;  // the path and its zero byte
  if (name[0] == '@') {
    addr->sun_path[0] = '\0';
    used = name.size();  // exactly the name's bytes
  }
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);
  return {};
}

// A positive decimal number in the variable `name`; nullopt when unset,
// an error when it is not one.
helvox::Result<std::optional<uint64_t>> PositiveEnv(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::optional<uint64_t>();
  uint64_t value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || ptr == text || value == 0) {
    return Errorf("%s is not a positive number: %s", name, text);
  }
  return std::optional<uint64_t>(value);
}

}  // namespace

helvox::Error Notify(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return {};
  sockaddr_un addr;
  socklen_t len = 0;
  if (helvox::Error err = NotifyAddress(name, &addr, &len)) {
    return Errorf("can't notify systemd: %w", err);
  }
  Fd sock{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return Errorf("can't notify systemd: %s", std::strerror(errno));
  ssize_t n = sendto(sock.fd, state.data(), state.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&addr), len);
  if (n < 0) return Errorf("can't notify systemd: %s", std::strerror(errno));
  if (static_cast<size_t>(n) != state.size()) {
    return Errorf("can't notify systemd: %zd of %zu bytes sent", n, state.size());
  }
  return {};
}

// Off unless WATCHDOG_USEC is a positive number and WATCHDOG_PID, when set,
// names this process; malformed values turn it off, as with sd_watchdog_enabled.
std::chrono::microseconds WatchdogInterval() {
  auto usec = PositiveEnv("WATCHDOG_USEC");
  if (!usec.ok() || !usec.value()) return std::chrono::microseconds(0);
  auto pid = PositiveEnv("WATCHDOG_PID");
  if (!pid.ok()) return std::chrono::microseconds(0);
  if (pid.value() && *pid.value() != static_cast<uint64_t>(getpid())) {
    return std::chrono::microseconds(0);
  }
  return std::chrono::microseconds(*usec.value());
}

Watchdog::Watchdog(std::chrono::microseconds interval, Liveness alive) {
  auto thread = helvox::StartThread(
      "watchdog", [this, interval, alive = std::move(alive)] { Loop(interval, alive); });
  if (!thread) {
    // Unfed, systemd ends the service after its WatchdogSec and restarts it.
    helvox::log::Error().Err(thread.error()).Msg("can't feed the watchdog");
    return;
  }
  thread_ = std::move(*thread);
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::Loop(std::chrono::microseconds interval, const Liveness& alive) {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (alive && !alive()) {
      helvox::log::Error().Msg(
          "service no longer alive: watchdog not fed, systemd will restart it");
      return;
    }
    if (helvox::Error err = Notify("WATCHDOG=1")) helvox::log::Error().Err(err).Send();
    cv_.wait_for(lock, interval / 2, [this] { return stop_; });
  }
}

void SetLiveness(Liveness alive) {
  std::lock_guard lock(g_mu);
  g_liveness = std::move(alive);
}

void Ready() {
  std::lock_guard lock(g_mu);
  if (g_ready || g_stopping) return;
  g_ready = true;
  if (helvox::Error err = Notify("READY=1")) helvox::log::Error().Err(err).Send();
  if (auto interval = WatchdogInterval(); interval.count() > 0) {
    g_watchdog = std::make_unique<Watchdog>(interval, g_liveness);
  }
}

void Stopping() {
  std::unique_ptr<Watchdog> dog;
  {
    std::lock_guard lock(g_mu);
    dog = std::move(g_watchdog);
    g_stopping = true;
  }
  if (helvox::Error err = Notify("STOPPING=1")) helvox::log::Error().Err(err).Send();
}

void ResetReadiness() {
  std::unique_ptr<Watchdog> dog;
  std::lock_guard lock(g_mu);
  dog = std::move(g_watchdog);
  g_ready = false;
  g_stopping = false;
}

}  // namespace tarsel::svcmgr
