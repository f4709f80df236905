// The events-service client: access requests, status requests and the
// status heartbeat. Every function may be called from several threads at once.
#pragma once

#include <chrono>
#include <memory>

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/core/errors.hpp"
#include "pkg/client/http.hpp"
#include "pkg/client/interfaces.hpp"
#include "pkg/client/serial.hpp"
#include "pkg/client/settings.hpp"
#include "pkg/model/records.hpp"

namespace tarsel::client {

// Pause between the end of one status request and the start of the next.
inline constexpr std::chrono::seconds kStatusPeriod{30};

// How an access request treats the service's answers.
struct AccessOptions {
  // An answer with a status of 500 or above is no answer: the request fails
  // ("can't send request: the events service answered 503: <body>"), as a
  // time-out would, and is recorded as a failed exchange. Without it such an
  // answer is decoded like any other (it usually has no action: a refusal).
  bool server_error_is_no_answer = false;
  // The request's own log line, and whatever the caller adds here, are
  // written once the request is on its way, while its answer is awaited (see
  // HttpClient::on_the_way); the caller runs what is left after the return.
  // Null: the request's line is written before it goes out.
  Afterwards* on_the_way = nullptr;
};

// Asks the events service ("<base>/access") whether the holder of
// `identification` may pass on side `inOut` (1 entry, 2 exit), on the
// prepared connection when one is ready. The exchange's log lines and
// records are left in `later` (when given) for the caller to run once it has
// acted on the answer; without it they are written before the return.
// `connect_limit`, when above zero and below the settings' connect limit,
// bounds the TCP connect and TLS handshake of a new connection (a fast
// attempt while the service may still be away).
helvox::Result<std::shared_ptr<model::AccessResponse>> RequestAccess(
    int32_t inOut, const helvox::model::Identification& identification,
    Afterwards* later = nullptr, std::chrono::milliseconds connect_limit = {},
    AccessOptions options = {});

// Tells the events service ("<base>/status") that the terminal is alive and
// prints the request on standard output (a dump line and the JSON line). The
// answer is not decoded: success gives a new, empty AccessResponse.
helvox::Result<std::shared_ptr<model::AccessResponse>> RequestStatus();

// The heartbeat: a status request at once, then one `period` after each one
// has finished, until `ctx` ends. With events.heartbeat_spread the second one
// follows the first after SpreadPause instead (every later one again `period`
// after the previous), so that terminals that started together spread out
// for good. Results and errors are ignored. Meant to run on its own thread
// for the life of the process.
void Status(const helvox::Context& ctx, std::chrono::steady_clock::duration period = kStatusPeriod);

// A random pause from 0 to `period` (uniform), drawn from `seed`.
std::chrono::steady_clock::duration SpreadPause(std::chrono::steady_clock::duration period,
                                                uint64_t seed);

}  // namespace tarsel::client
