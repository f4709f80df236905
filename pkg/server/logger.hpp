// The request log of the local HTTP API.
//
// Every request a route answers makes one line with the fields method, uri
// (as received, with its query, cut at 256 bytes), name, status, client and
// duration (the handler's run time), and the route's name as message. Its
// level says what the request did:
//   - a read-only route (GET or HEAD) answered below 400: debug, so that a
//     host polling ping or health is not in the log at level info;
//   - everything else (state changes, refusals, failures): info.
// A client (by IP address) cannot decide how much is written: each has a
// budget of lines that refills at a fixed pace, and lines beyond it are
// counted instead of written. The next line the client gets carries the
// count in the field "suppressed". Lines that the log level holds back take
// nothing from the budget. A request that a token authorized names the
// token in the field "token" (its name, never the token) and takes nothing
// from the budget either: every authorized change is in the log.
//
// Threads: Logger's handlers and a RequestLogBudget may be used from many
// threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/server/http.hpp"

namespace tarsel::server {

struct RequestLogLimits {
  // Lines a client may have written in a row from a full budget.
  int64_t burst = 20;
  // One more line per `refill` after that: at most 2,880 a day per client.
  std::chrono::milliseconds refill{std::chrono::seconds(30)};
  // Clients followed one by one; beyond that, clients whose budget is full
  // are forgotten, and new ones share one budget while all are in use.
  size_t clients = 256;
};

class RequestLogBudget {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RequestLogBudget(RequestLogLimits limits = {}, Clock now = {});

  // Whether `client` may have a line written now. When true, `*suppressed`
  // is the number of its lines held back since its last written one.
  bool Take(const std::string& client, uint64_t* suppressed);

 private:
  struct Bucket {
    int64_t tokens = 0;
    std::chrono::steady_clock::time_point filled;  // when `tokens` was right
    uint64_t suppressed = 0;
  };
  Bucket& BucketFor(const std::string& client, std::chrono::steady_clock::time_point now);
  void Refill(Bucket& b, std::chrono::steady_clock::time_point now) const;

  const RequestLogLimits limits_;
  const Clock now_;
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
  Bucket shared_;  // for clients beyond limits_.clients
  bool shared_used_ = false;
};

// Wraps `handler` so that every request it answers writes its request line
// (above), within `budget`.
Handler Logger(Handler handler, std::string name, std::shared_ptr<RequestLogBudget> budget);

}  // namespace tarsel::server
