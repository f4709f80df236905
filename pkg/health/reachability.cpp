/*
 * Folds the outcome of each exchange into one process-wide reachability record, and turns a flip
 * of that record into one log entry and one round of watcher calls. The three public reporters
 * meet in one function, which holds notify_mu from the update until the last watcher has returned,
 * while mu covers only short accesses to the data. Where both are held, notify_mu is taken first.
 * A watcher may therefore read the state, but would deadlock if it reported an exchange itself.
 */
#include "pkg/health/reachability.hpp"

#include <fmt/format.h>

#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "helvox/pkg/log/log.hpp"

namespace tarsel::health {
namespace {

namespace log = helvox::log;
using TimePoint = Reachability::TimePoint;

struct State {
  std::mutex mu;
  Reachability now;
  std::map<uint64_t, ReachabilityWatcher> watchers;
  uint64_t next_id = 1;
  // Serialises the notifications, so that watchers see the changes in order.
  std::mutex notify_mu;
};

State& S() {
  static auto* state = new State;  // lives until the process ends
  return *state;
}

// RFC 3339 in UTC with milliseconds.
std::string TimeText(TimePoint t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

void Tell(const Reachability& r, std::string_view exchange, const helvox::Error& cause,
          std::optional<TimePoint> outage_began) {
  if (r.reachable) {
    // Whole seconds, cut off: an outage of 12.9 s is logged as 12.
    auto lasted = std::chrono::duration_cast<std::chrono::seconds>(
        r.last_success.value_or(TimePoint{}) - outage_began.value_or(TimePoint{}));
    log::Info()
        .Str("exchange", exchange)
        .Str("since", outage_began ? TimeText(*outage_began) : "")
        .Int("outage_seconds", lasted.count())
        .Msg("events service reachable again");
  } else {
    log::Error()
        .Err(cause)
        .Str("exchange", exchange)
        .Str("since", TimeText(r.unreachable_since.value_or(TimePoint{})))
        .Msg("events service unreachable");
  }
  // A copy, so that mu is free while the watchers run and they can call EventsReachability.
  std::vector<ReachabilityWatcher> watchers;
  {
    std::lock_guard lock(S().mu);
    for (const auto& [id, w] : S().watchers) watchers.push_back(w);
  }
  for (const auto& w : watchers) w(r);
}

enum class Outcome { Answered, Connected, Failed };

void Report(std::string_view exchange, Outcome outcome, const helvox::Error& cause) {
  const TimePoint at = std::chrono::system_clock::now();
  const bool ok = outcome != Outcome::Failed;
  std::lock_guard order(S().notify_mu);
  Reachability after;
  std::optional<TimePoint> began;
  bool changed;
  {
    std::lock_guard lock(S().mu);
    Reachability& r = S().now;
    // A handshake says nothing about a service that connects and then does
    // not answer.
    if (outcome == Outcome::Connected && r.known && !r.reachable && !r.not_connected) return;
    // An unknown state counts as a flip, so a failure in the very first exchange is told.
    changed = !r.known || r.reachable != ok;
    // Reachable at start is no change worth telling: nothing was wrong.
    if (!r.known && ok) changed = false;
    // Read before the reset below, because the recovery entry needs the start of the outage.
    began = r.unreachable_since;
    r.known = true;
    r.reachable = ok;
    if (ok) {
      r.last_success = at;
      r.unreachable_since.reset();
    } else {
      // Later failures keep the start: with failures at 10:00:00 and 10:00:30, unreachable_since
      // stays at 10:00:00 and one outage is counted, while last_failure and cause move on.
      if (!r.unreachable_since) {
        r.unreachable_since = at;
        ++r.outages;
      }
      r.last_failure = at;
      r.last_failure_steady = std::chrono::steady_clock::now();
      r.cause = cause.Message();
      // Follows the latest failure, so once a request fails without this detail, a mere handshake
      // no longer ends the outage.
      r.not_connected = helvox::As<NotConnected>(cause).has_value();
    }
    after = r;
  }
  if (changed) Tell(after, exchange, cause, began);
}

}  // namespace

helvox::Error NotConnectedError(std::string text) {
  return helvox::Error::WithDetail(std::move(text), std::make_shared<NotConnected>());
}

void ReportEventsSuccess(std::string_view exchange) {
  Report(exchange, Outcome::Answered, helvox::Error());
}

void ReportEventsConnected(std::string_view exchange) {
  Report(exchange, Outcome::Connected, helvox::Error());
}

void ReportEventsFailure(std::string_view exchange, const helvox::Error& cause) {
  // A failure reported without an error still counts as one and gets a text for the log and the
  // state.
  Report(exchange, Outcome::Failed, cause ? cause : helvox::Error::New("failed"));
}

Reachability EventsReachability() {
  std::lock_guard lock(S().mu);
  return S().now;
}

uint64_t WatchEventsReachability(ReachabilityWatcher watcher) {
  std::lock_guard lock(S().mu);
  uint64_t id = S().next_id++;
  S().watchers[id] = std::move(watcher);
  return id;
}

// Tell calls the watchers from a copy, so erasing the entry alone would not stop a call about to
// happen.
void UnwatchEventsReachability(uint64_t id) {
  std::lock_guard order(S().notify_mu);  // a notification in progress ends first
  std::lock_guard lock(S().mu);
  S().watchers.erase(id);
}

void ResetReachabilityForTest() {
  std::lock_guard order(S().notify_mu);
  std::lock_guard lock(S().mu);
  // The next success is silent again, as at start.
  S().now = Reachability();
}

}  // namespace tarsel::health
