// The terminal's view of the events service: whether it answers, since when
// it does not, and why. Every exchange with it reports here, whatever carried
// it: access and status requests, the handshake of the prepared connection,
// deliveries of the events journal. The first success of any kind ends an
// outage; the first failure after a success (or after start) begins one.
//
// Each change of state is logged once, whichever exchange noticed it: an
// error entry "events service unreachable" (fields `error`: the cause,
// `since`: when the outage began, `exchange`: what noticed it) and an info
// entry "events service reachable again" (fields `since`, `exchange`,
// `outage_seconds`). Nothing is written while the state stays the same.
//
//   health::ReportEventsFailure("status", err);        // any failed exchange
//   health::ReportEventsSuccess("access");             // an answer came
//   health::ReportEventsConnected("handshake");        // a connection was made
//   auto r = health::EventsReachability();             // the state now
//   auto id = health::WatchEventsReachability([](const health::Reachability& r) {
//     if (r.reachable) delivery.Wake();                // told of every change
//   });
//
// Every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::health {

struct Reachability {
  using TimePoint = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  bool known = false;      // an exchange has ended since start
  bool reachable = false;  // the latest exchange that ended succeeded
  std::optional<TimePoint> last_success;
  std::optional<TimePoint> unreachable_since;  // set while an outage lasts
  std::optional<TimePoint> last_failure;       // the latest failed exchange
  SteadyTime last_failure_steady{};            // the same on the steady clock
  std::string cause;                           // that failure's error text
  bool not_connected = false;                  // that failure found no connection
  uint64_t outages = 0;                        // outages begun since start

  // How long the outage has lasted at `now`; zero while reachable.
  std::chrono::system_clock::duration UnreachableFor(TimePoint now) const {
    return unreachable_since ? now - *unreachable_since : std::chrono::system_clock::duration{};
  }
};

// Carried by the error of an exchange that failed before a connection to
// the events service was up (name look-up, TCP connect, TLS handshake).
struct NotConnected : helvox::ErrorDetail {};
// `text` as an error that carries NotConnected.
helvox::Error NotConnectedError(std::string text);

// An exchange with the events service ended: `exchange` names what it was
// ("access", "status", "handshake", "delivery"). Success: an answer came.
void ReportEventsSuccess(std::string_view exchange);
// A connection was made and verified, and nothing asked on it (yet).
void ReportEventsConnected(std::string_view exchange);
void ReportEventsFailure(std::string_view exchange, const helvox::Error& cause);

Reachability EventsReachability();

// `watcher` runs after every change of state (reachable to unreachable and
// back), on the thread that reported it, outside every lock; it must return
// quickly (wake a thread, set a flag) and must not call Unwatch. Returns an
// id for Unwatch; once Unwatch has returned, the watcher does not run again.
using ReachabilityWatcher = std::function<void(const Reachability&)>;
uint64_t WatchEventsReachability(ReachabilityWatcher watcher);
void UnwatchEventsReachability(uint64_t id);

// Back to the state at start-up; watchers stay (tests).
void ResetReachabilityForTest();

}  // namespace tarsel::health
