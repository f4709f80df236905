// Where the events service is and how long an exchange with it may take.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::client {

// Time limits of one exchange. The defaults are the production values; tests
// shorten them.
struct Timeouts {
  // TCP connect and TLS handshake together.
  std::chrono::milliseconds connect{5000};
  // The whole exchange, from the connect to the last byte of the body.
  std::chrono::milliseconds total{10000};
  // How long to wait for "100 Continue" before sending the body anyway. No
  // request asks for it (the client sends no Expect header), so this limit
  // never comes into play; kept as the documented value.
  std::chrono::milliseconds expect_continue{1000};
  // TCP keep-alive idle time and probe interval.
  std::chrono::seconds keep_alive{90};
  // Longest life of an idle connection. Connections are closed after their one
  // exchange, so none ever idles.
  std::chrono::seconds idle{90};
};

struct Settings {
  // The events service's base URL (config key events.url), for example
  // https://events.example.org/api/v1/events. "/access" and "/status" are
  // appended. Must be https; empty leaves the client unconfigured, so every
  // request fails until a URL is set.
  std::string events_url;
  // Optional PEM file (config key events.ca_file) with CA certificates that
  // are trusted in addition to the system's trust store.
  std::string ca_file{};
  Timeouts timeouts{};
  // Keep a connection to the events service opened and verified ahead of the
  // next access request (config key events.prepare), so that the request goes
  // out at once. Each prepared connection carries one request.
  bool prepare = true;
  // An unused prepared connection is replaced after this long (config key
  // events.prepare_refresh), before servers and routers drop idle ones; at
  // most kLongestPrepareRefresh. Each connection's refresh is moved by up to
  // ± 20 %, so that a fleet's terminals do not all replace theirs at once.
  // Longer than the heartbeat's period: while nobody scans, the heartbeat
  // takes the prepared connection before its refresh is due.
  std::chrono::milliseconds prepare_refresh{45000};
  // The second status request follows the first after a random share of the
  // period (0 to 30 s) instead of the whole period (config key
  // events.heartbeat_spread), so that terminals that started together spread
  // their heartbeats for good.
  bool heartbeat_spread = false;
};

inline constexpr std::chrono::milliseconds kLongestPrepareRefresh = std::chrono::hours(24);

// The settings as the requests use them, with the CA file already read.
struct ActiveSettings {
  std::string events_url;  // without a trailing slash
  std::string ca_file;
  std::string ca_pem;       // the CA file's text; empty without a CA file
  uint64_t generation = 0;  // a new number for every Configure
  Timeouts timeouts;
  bool prepare = true;
  std::chrono::milliseconds prepare_refresh{45000};
  bool heartbeat_spread = false;
};

// Validates and installs `s` for all later requests. Refuses a URL that is
// not https and a CA file that cannot be read or holds no certificate; the
// previous settings stay in force then. Safe to call while requests run.
helvox::Error Configure(const Settings& s);

// The settings in force (never null).
std::shared_ptr<const ActiveSettings> CurrentSettings();

// The connection limit: 4 × the processors available to the process,
// computed once.
int ConnectionLimit();

}  // namespace tarsel::client
