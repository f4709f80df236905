// Readiness and watchdog messages to systemd.
//
// Under Type=notify systemd waits for "READY=1" before it counts the service
// as started, and with WatchdogSec= it restarts the service when "WATCHDOG=1"
// stops arriving. Outside systemd (no NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::svcmgr {

// Sends one message ("READY=1", "STOPPING=1", "WATCHDOG=1", "STATUS=...") to
// the socket in NOTIFY_SOCKET; no error and nothing sent without one.
helvox::Error Notify(std::string_view state);

// The interval systemd asks this process to be fed at (WATCHDOG_USEC, when
// WATCHDOG_PID is unset or this process); zero when the watchdog is off.
std::chrono::microseconds WatchdogInterval();

// Whether the service does its work; asked before every feed.
using Liveness = std::function<bool()>;

// Feeds the watchdog every interval / 2 while `alive` says yes. Once it says
// no, feeding stops for good, so systemd ends and restarts the service.
class Watchdog {
 public:
  Watchdog(std::chrono::microseconds interval, Liveness alive);
  ~Watchdog();  // stops the feeding thread
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void Loop(std::chrono::microseconds interval, const Liveness& alive);
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The check the process-wide watchdog uses; without one the service counts
// as alive. Set before Ready.
void SetLiveness(Liveness alive);
// Sends "READY=1" and, when systemd asked for a watchdog, starts feeding it.
// Later calls, and calls after Stopping, do nothing.
void Ready();
// Sends "STOPPING=1" and stops feeding the watchdog.
void Stopping();
// Forgets an earlier Ready and Stopping (Service::Run calls it first).
void ResetReadiness();

}  // namespace tarsel::svcmgr
