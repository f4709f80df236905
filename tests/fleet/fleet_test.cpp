// A fleet of real `tarsel run` processes against one loopback HTTPS events
// service that goes down and comes back on the same port (tests/support/fleet.hpp).
//
// The short form runs in the suite. TARSEL_FLEET=full runs 40 terminals, a
// 60 s idle window and a 20 s outage and prints the figures for
// bench/RESULTS.md (TARSEL_FLEET_TERMINALS, _IDLE_S and _OUTAGE_S change them;
// TARSEL_FLEET_SPREAD=0 leaves events.heartbeat_spread off).
#include "tests/support/fleet.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace tarsel::testsupport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

TEST(Fleet, SpreadsItsLoadAndIsBackWithinSecondsOfAnOutage) {
  const bool full = std::getenv("TARSEL_FLEET") && std::string(std::getenv("TARSEL_FLEET")) == "full";
  FleetOptions o;
  o.terminals = EnvInt("TARSEL_FLEET_TERMINALS", full ? 40 : 8);
  o.idle = seconds(EnvInt("TARSEL_FLEET_IDLE_S", full ? 60 : 20));
  o.outage = seconds(EnvInt("TARSEL_FLEET_OUTAGE_S", full ? 20 : 8));
  o.after = seconds(full ? 15 : 13);
  o.settle = seconds(5);
  o.heartbeat_spread = EnvInt("TARSEL_FLEET_SPREAD", 1) != 0;
  o.say = [](const std::string& s) { std::cerr << "fleet: " << s << std::endl; };
  auto r = RunFleet(o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::cout << FleetReport(o, *r) << std::flush;

  // What holds however loaded the machine is: every terminal sees the outage
  // once and its end once, comes back (it tries at least every 10 s), grants
  // a new code online after the return, decides the outage's codes offline
  // as before, and keeps its heartbeat every 30 s.
  for (const auto& t : r->terminals) {
    SCOPED_TRACE("terminal " + std::to_string(t.number));
    EXPECT_EQ(t.unreachable_entries, 1);
    EXPECT_EQ(t.reachable_entries, 1);
    EXPECT_GE(t.back_after_s, 0) << "never back";
    EXPECT_LE(t.back_after_s, 12.5);
    EXPECT_EQ(t.known_online.substr(0, 22), "granted/action output ");
    EXPECT_EQ(t.known_offline, "granted/offline: remembered grant");
    EXPECT_EQ(t.never_offline.substr(0, 16), "refused/offline:") << t.never_offline;
    if (t.scanned_after_return) {
      EXPECT_EQ(t.new_after.substr(0, 22), "granted/action output ") << "asked after the return";
    }
    for (double gap : t.heartbeat_gaps_s) {
      EXPECT_GE(gap, 29.9);
      EXPECT_LE(gap, 32.0);
    }
  }
  // Idle: no handshake beyond the one that follows each heartbeat, resumed.
  EXPECT_LE(r->idle_handshakes, r->idle_requests + 1);
  EXPECT_GE(static_cast<double>(r->idle_resumed), 0.95 * static_cast<double>(r->idle_handshakes));
  if (full) {
    EXPECT_LE(r->handshakes_per_terminal_minute, 2.0 + 1e-9);
    if (o.heartbeat_spread) {
      EXPECT_LE(r->peak_1s, 2 * r->random_peak_1s);
    }
    EXPECT_LE(r->return_terminals_peak_100ms, 0.15 * o.terminals);
    EXPECT_LE(r->return_peak_before_scans_100ms, 0.15 * o.terminals);
    EXPECT_LE(r->median_back_s, 5.0);
    EXPECT_GE(r->new_granted_online, 0.95 * r->new_scanned);
  }
}

}  // namespace
}  // namespace tarsel::testsupport
