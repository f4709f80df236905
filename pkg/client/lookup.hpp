// Host-name look-ups that the caller can give up on.
//
// getaddrinfo cannot be interrupted: a dead name server holds it for as long
// as the resolver's own retries last. The look-ups therefore run on a small
// set of shared threads, started when first needed and kept for the life of
// the process (no thread per request); the caller waits for the answer on its
// own terms and may abandon the look-up at any time. An abandoned look-up
// finishes on its thread and its answer is dropped. When every look-up thread
// is held by a slow name server, new look-ups queue (each still bounded by
// its caller's wait), and beyond kMaxQueuedLookups they are refused at once.
//
//   auto lookup = StartLookup("events.example", 443, [](LookupResult r) { ... });
//   ...
//   lookup->Abandon();  // from here on the callback is not running and never runs
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::client {

// Threads that run look-ups at most.
inline constexpr size_t kLookupThreads = 4;
// Look-ups that may wait for a free thread; more are refused.
inline constexpr size_t kMaxQueuedLookups = 16;

// The addresses found (in getaddrinfo's order), or why none were:
// "<getaddrinfo's text>", "too many name look-ups in progress" or, when no
// look-up thread runs and none can be started (a process limit), "can't look
// up the name: can't start thread name-lookup: <the system's reason>". A
// look-up thread that cannot be started while others run is no error: the
// look-up waits for one of those.
using LookupResult = helvox::Result<std::vector<boost::asio::ip::tcp::endpoint>>;

class Lookup {
 public:
  // After Abandon returns, the callback is not running and will never run.
  // Harmless after the callback has run, and when called more than once.
  void Abandon();

  struct State;
  explicit Lookup(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Looks up the TCP addresses of `host` (a name or an address) for `port` on a
// look-up thread and calls `done` there with the outcome, unless the look-up
// is abandoned first. `done` should only hand the outcome on (post it to the
// caller's loop): it runs on a shared thread. A refused look-up calls `done`
// at once, on the calling thread.
std::shared_ptr<Lookup> StartLookup(const std::string& host, uint16_t port,
                                    std::function<void(LookupResult)> done);

}  // namespace tarsel::client
