// Who may use the local API: bearer tokens, checked before a route's handler.
//
// With a tokens file (api.tokens), every state-changing request (any method
// but GET and HEAD), and with api.protect_reads every read too, must carry
// "Authorization: Bearer <token>" with a token of the file. In this order:
//   1. a client address with 5 failures (below) within the last 60 s:
//      429 "too many failed attempts from this address" with Retry-After,
//      whatever the request carries, until fewer than 5 lie within 60 s;
//      one warn entry per client and minute;
//   2. no TLS on the listener: 403 "tokens need HTTPS" (a token on plain HTTP
//      can be read off the LAN);
//   3. a tokens file that its group or others may read or write: 403 "tokens
//      file is not private";
//   4. a missing, malformed or unknown token: 401 with "WWW-Authenticate:
//      Bearer" and a plain-text body; each is one failure of the client.
// Otherwise the request goes on, and its answer carries the token's name
// (ResponseWriter::SetToken), never the token. Failures are counted per IP
// address; beyond 1024 addresses with recent failures, new ones share one
// count (an attacker with many addresses then limits only the others that
// fail).
//
// Threads: a Guard may be used from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/server/http.hpp"
#include "pkg/server/tokens.hpp"

namespace tarsel::server {

struct FailureLimits {
  size_t failures = 5;
  std::chrono::seconds window{60};
  size_t clients = 1024;
};

struct GuardSettings {
  std::string tokens_file;  // empty: no tokens, nothing is checked
  bool tls = false;         // the listener speaks TLS
  bool protect_reads = false;
  FailureLimits limits{};
  std::function<std::chrono::steady_clock::time_point()> now{};  // the steady clock when unset
};

class Guard {
 public:
  // Logs what makes the API refuse requests at start-up: tokens without TLS,
  // a tokens file that cannot be read or is not private.
  explicit Guard(GuardSettings settings);

  bool TokensSet() const { return tokens_ != nullptr; }
  bool ProtectsReads() const { return settings_.protect_reads; }
  // Whether the request must carry a token.
  bool Protects(const Request& r) const;

  struct Verdict {
    int status = 0;  // 0: go on; else the refusal's status
    std::string message{};
    std::string token{};        // the token's name when it goes on
    long long retry_after = 0;  // seconds, with 429
  };
  Verdict Check(const Request& r);

 private:
  struct Client {
    std::deque<std::chrono::steady_clock::time_point> failures;  // within the window, oldest first
    std::chrono::steady_clock::time_point warned{};
    bool ever_warned = false;
  };
  std::chrono::steady_clock::time_point Now() const;
  Client& ClientFor(const std::string& address, std::chrono::steady_clock::time_point now);
  void Forget(Client& c, std::chrono::steady_clock::time_point now) const;
  Verdict Fail(const std::string& address, std::string message);

  const GuardSettings settings_;
  std::unique_ptr<TokenFile> tokens_;
  std::mutex mu_;
  std::map<std::string, Client> clients_;
  Client shared_;  // for clients beyond settings_.limits.clients
};

// Wraps `handler`: requests the guard protects are checked first, refusals
// answered as above.
Handler Authorized(Handler handler, std::shared_ptr<Guard> guard);

}  // namespace tarsel::server
