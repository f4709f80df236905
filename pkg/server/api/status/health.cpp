/*
 * Turns one health snapshot into the JSON answer of the health route. Health takes the snapshot,
 * derives the HTTP status from it and passes the same snapshot to HealthJSON, so the status and
 * the body describe one moment. Helpers such as Reader and Journal return finished JSON text,
 * which HealthJSON places in one large format string. Nothing here keeps state between calls.
 */
#include "pkg/server/api/status/health.hpp"

#include <fmt/format.h>

#include <ctime>

#include "helvox/pkg/core/json_text.hpp"
#include "pkg/version.hpp"

namespace tarsel::server::api::status {
namespace {

using health::Door;
using health::TimePoint;

// RFC 3339 in UTC with milliseconds: 2026-01-02T03:04:05.678Z.
std::string Time(TimePoint t) {
  // Whole seconds go through gmtime_r and the remainder is printed apart: 1767323045678 ms splits
  // into 1767323045 s and 678 ms, which gives 2026-01-02T03:04:05.678Z.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The quotes are part of the result, so callers must not pass it through Q again. tm_year counts
  // from 1900 and tm_mon from 0: 126 and 0 print as 2026-01.
  return fmt::format("\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z\"", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// Text values have to pass through here before they enter a format string; a raw quote or
// backslash in an error message would otherwise break the whole report.
std::string Q(std::string_view s) { return helvox::QuoteJSON(s); }

std::string Bool(bool b) { return b ? "true" : "false"; }

std::string Loop(const health::Reader& r) {
  // With no step there is nothing to say about progress, so the object shrinks to
  // {"running":false} or {"running":true}; readers of the report must accept the missing keys.
  if (r.step.empty()) return fmt::format(R"({{"running":{}}})", Bool(r.loop));
  return fmt::format(R"({{"running":{},"step":{},"progress":{},"stuck":{}}})", Bool(r.loop),
                     Q(r.step), Time(r.progress), Bool(r.stuck));
}

// The "loop" value is the object Loop builds, nested without further quoting.
std::string Reader(const health::Reader& r) {
  return fmt::format(R"({{"state":{},"since":{},"present":{},"error":{},"loop":{}}})",
                     Q(r.online ? "online" : "offline"), Time(r.since), Bool(r.present),
                     Q(r.error), Loop(r));
}

// The outputs that may have been left on: [{"line":66,"error":"...","since":"..."}].
std::string OutputFaults(const std::map<int, health::OutputFault>& faults) {
  std::string out = "[";
  for (const auto& [line, fault] : faults) {
    // The text starts as "[", so a length above 1 means an entry is already there and needs a
    // comma before the next. The map is ordered by key, so the lines come out in ascending order.
    if (out.size() > 1) out += ",";
    out += fmt::format(R"({{"line":{},"error":{},"since":{}}})", line, Q(fault.error),
                       Time(fault.since));
  }
  return out + "]";
}

// The terminal's view of the events service: reachable, unreachable (since
// when, and why) or unknown before the first exchange has ended.
std::string Events(const health::Snapshot& s) {
  const health::Reachability& r = s.events;
  // known is tested first: until it is set, reachable says nothing and the state is "unknown"
  // whatever reachable holds.
  const char* state = !r.known ? "unknown" : r.reachable ? "reachable" : "unreachable";
  // Returns bare members without the outer braces, because HealthJSON puts them into the
  // "events_service" object right after "last_exchange". Adding braces here would make that JSON
  // invalid.
  return fmt::format(R"("state":{},"unreachable_since":{},"last_success":{},"error":{})",
                     Q(state), r.unreachable_since ? Time(*r.unreachable_since) : "null",
                     r.last_success ? Time(*r.last_success) : "null",
                     Q(r.reachable ? "" : r.cause));
}

std::string Problems(const health::Snapshot& s) {
  std::string out = "[";
  for (const auto& p : s.Problems()) {
    if (out.size() > 1) out += ",";
    out += Q(p);
  }
  return out + "]";
}

// No exchange yet gives null, not an object with empty fields, so "never happened" stays distinct
// from an exchange that failed.
std::string Exchange(const std::optional<health::Exchange>& e) {
  if (!e) return "null";
  return fmt::format(R"({{"time":{},"request":{},"outcome":{},"error":{}}})", Time(e->time),
                     Q(e->kind), Q(e->ok ? "ok" : "error"), Q(e->error));
}

const char* OfflineState(const health::Snapshot& s) {
  // An error outranks the policy: with offline_error set the state is "disabled" even under
  // "deny". Without one, "deny" gives "off" and any other policy "on".
  if (!s.offline_error.empty()) return "disabled";
  return s.offline_policy == "deny" ? "off" : "on";
}

// The policy, whether offline decisions work, and the events service's outage.
std::string Offline(const health::Snapshot& s) {
  const auto& o = s.outage;
  return fmt::format(
      R"({{"policy":{},"state":{},"error":{},"unreachable_since":{},"decisions_since":{}}})",
      Q(s.offline_policy), Q(OfflineState(s)), Q(s.offline_error),
      o.since ? Time(*o.since) : "null", o.offline_decisions);
}

// The events journal: what waits for delivery and whether it can record.
std::string Journal(const health::Snapshot& s) {
  const auto& j = s.journal;
  return fmt::format(R"({{"state":{},"pending":{},"oldest_pending":{},"error":{}}})",
                     Q(s.JournalState()), j.pending,
                     j.oldest_pending ? Time(*j.oldest_pending) : "null", Q(j.error));
}

// Builds one object keyed by door name, holding only the doors listed in the snapshot; a door that
// is not listed has no key at all.
std::string Doors(const health::Snapshot& s) {
  std::string out = "{";
  for (Door d : s.doors) {
    if (out.size() > 1) out += ",";
    out += fmt::format("{}:{}", Q(health::DoorName(d)), s.DoorWorks(d) ? "true" : "false");
  }
  return out + "}";
}

std::string SpareInput(const std::optional<health::SpareInput>& input) {
  if (!input) return "null";
  return fmt::format(R"({{"role":{},"active":{}}})", Q(input->role), Bool(input->active));
}

// {"sensor":"idle","inputs":{"entry":{"role":"tamper","active":false},"exit":null}}
std::string Supervision(const health::Snapshot& s) {
  return fmt::format(R"({{"sensor":{},"inputs":{{"entry":{},"exit":{}}}}})",
                     Q(health::SensorStateName(s.sensor_state)), SpareInput(s.entry_input),
                     SpareInput(s.exit_input));
}

}  // namespace

std::string HealthJSON(const health::Snapshot& s) {
  // If now lies before started, the difference is negative and the report shows 0: -30 s becomes
  // 0.
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(s.now - s.started).count();
  const auto& g = s.gpio;
  const tarsel::BuildInfo build = tarsel::Build();
  // The adjacent literals form one format string, filled by position, with {{ and }} standing for
  // literal braces. Many arguments are strings, so two swapped ones would still compile and land
  // under the wrong keys: a new key needs its argument at the same place in the list.
  return fmt::format(
      R"({{"status":{},"problems":{},"version":{},"build":{{"profile":{},"build_type":{},"revision":{}}},)"
      R"("started":{},"uptime_seconds":{},"doors":{},)"
      R"("readers":{{"entry":{},"exit":{}}},)"
      R"("gpio":{{"state":{},"chip":{},"since":{},"error":{},"sensor":{},"uncertain_outputs":{}}},)"
      R"("events_service":{{"last_exchange":{},{}}},"heartbeat":{{"last":{}}},)"
      R"("api":{{"listening":{},"address":{}}},"lockdown":{},"clock":{},"offline":{},"supervision":{},)"
      R"("journal":{}}})"
      "\n",
      Q(s.Status()), Problems(s), Q(tarsel::Version()), Q(build.profile),
      Q(build.build_type), Q(build.revision), Time(s.started),
      uptime < 0 ? 0 : uptime, Doors(s), Reader(s.entry), Reader(s.exit),
      Q(g.open ? "open" : "unavailable"), Q(g.chip), Time(g.since), Q(g.error),
      Bool(g.sensor), OutputFaults(s.output_faults), Exchange(s.last_exchange), Events(s),
      Exchange(s.last_heartbeat), s.api_listening ? "true" : "false", Q(s.api_address),
      Bool(s.lockdown), Q(!s.clock_set ? "clock not set" : s.clock_back ? "clock went back" : "ok"),
      Offline(s), Supervision(s), Journal(s));
}

void Health(ResponseWriter& w, const Request&) {
  auto snapshot = health::Get();
  w.header().Set("Access-Control-Allow-Origin", "*");
  w.header().Set("Content-Type", "application/json; charset=UTF-8");
  w.header().Set("Cache-Control", "no-store");
  // Only the overall status "unavailable" gives 503. Other statuses answer 200, so a client has to
  // read "status" and "problems" in the body to notice lesser faults.
  w.WriteHeader(snapshot.Status() == "unavailable" ? 503 : 200);
  w.Write(HealthJSON(snapshot));
}

}  // namespace tarsel::server::api::status
