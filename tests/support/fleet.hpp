// A fleet of real `tarsel run` processes against one loopback HTTPS events
// service that goes down and comes back on the same port, as a site's power
// returning and a service restart would have it.
//
// Each terminal is its own process with its own folder (configuration, log
// files, offline store), a simulated GPIO chip and one entry reader on a
// pseudo terminal; its events URL carries its number (/t07/api/v1/events), so
// the service tells the terminals apart. The terminals start within
// `start_spread`; once all have started and `settle` has passed, the idle
// window of `idle` begins (nobody scans); then the service goes down for
// `outage` and comes back (a new process would have new ticket keys: so does
// the service here); `after` later the run ends.
//
// Scans: each terminal scans a code before the idle window (granted online
// and remembered), that code again and a new one during the outage (decided
// offline: granted, and refused as not remembered), and every other
// terminal a new one `scan_after_return` after the return, the scans spread
// over a second (asked online when the service is back); the terminals that
// do not scan then show how soon a terminal is back on its own.
//
//   FleetOptions o;  o.terminals = 10;  o.idle = 20s;  ...
//   auto r = RunFleet(o);
//   std::cout << FleetReport(o, *r);
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::testsupport {

struct FleetOptions {
  int terminals = 20;
  std::chrono::milliseconds start_spread{2000};
  std::chrono::milliseconds settle{5000};
  std::chrono::milliseconds idle{60000};
  std::chrono::milliseconds outage{20000};
  std::chrono::milliseconds after{15000};
  std::chrono::milliseconds scan_after_return{2000};
  bool heartbeat_spread = true;
  std::string tarsel;  // the binary; default: this build's
  std::function<void(const std::string&)> say;  // progress lines; null: quiet
};

struct TerminalOutcome {
  int number = 0;
  double back_after_s = -1;  // its "reachable again" after the return; -1: never
  int unreachable_entries = 0, reachable_entries = 0;  // during the outage and after
  std::string known_online, known_offline, never_offline, new_after;  // "decision/reason"
  bool scanned_after_return = false;
  std::vector<double> heartbeat_gaps_s;  // between its status requests, outside the outage
};

struct FleetResult {
  double load_average = 0;  // the machine's 1-minute load at the end
  // The idle window: every handshake and request at the service.
  size_t idle_handshakes = 0, idle_resumed = 0, idle_requests = 0;
  double handshakes_per_terminal_minute = 0;
  double peak_1s = 0, random_peak_1s = 0;        // busiest second: measured, random spread
  double peak_100ms = 0, random_peak_100ms = 0;  // busiest 100 ms
  double mean_1s = 0, mean_100ms = 0;
  // After the return.
  size_t return_peak_100ms = 0;  // connections accepted in the busiest 100 ms
  size_t return_peak_before_scans_100ms = 0;
  size_t return_terminals_peak_100ms = 0;  // terminals whose outage ended in the busiest 100 ms
  double median_back_s = -1, last_back_s = -1;  // of the terminals that did not scan
  int new_scanned = 0;
  int terminals_back = 0;
  int new_granted_online = 0;
  std::vector<TerminalOutcome> terminals;
};

helvox::Result<FleetResult> RunFleet(const FleetOptions& options);

// The figures as a text table.
std::string FleetReport(const FleetOptions& options, const FleetResult& result);

}  // namespace tarsel::testsupport
