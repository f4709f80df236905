#include "pkg/svcmgr/notify.hpp"
#include <pthread.h>

#include <systemd/sd-daemon.h>

#include <cstring>
#include <memory>
#include <string>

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

helvox::Error Notify(std::string_view state) {
  int r = sd_notify(0, std::string(state).c_str());
  if (r < 0) return Errorf("can't notify systemd: %s", std::strerror(-r));
  return {};
}

std::chrono::microseconds WatchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

Watchdog::Watchdog(std::chrono::microseconds interval, Liveness alive)
    : thread_([this, interval, alive = std::move(alive)] {
        pthread_setname_np(pthread_self(), "watchdog");
        Loop(interval, alive);
      }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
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
