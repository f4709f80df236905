// The local HTTP API server: start, serve, shut down.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/core/errors.hpp"
#include "pkg/server/guard.hpp"
#include "pkg/server/http.hpp"
#include "pkg/server/tls.hpp"

namespace tarsel::server {

// The condition with which serving ends after a shutdown.
extern const helvox::Error ErrServerClosed;  // "http: Server closed"

// The default of the setting api.listen: every IPv4 interface, port 46846.
inline constexpr std::string_view kDefaultListenAddress = "0.0.0.0:46846";

// The process-wide listen address ("host:port", "[v6]:port"); the
// configuration sets it from api.listen before the server starts.
void SetListenAddress(std::string address);
std::string ListenAddress();

// The API's security settings: api.tls_cert, api.tls_key, api.tokens and
// api.protect_reads; the configuration sets them before the server starts.
struct Security {
  std::string tls_cert, tls_key;  // PEM paths, taken as given
  std::string tokens;             // the tokens file; empty: no tokens
  bool protect_reads = false;
};
void SetSecurity(Security security);
Security CurrentSecurity();

struct Options;
// Loads the TLS certificate and key of `security` into `options` and gives it
// the guard of its tokens. An error means the API must not start (tls.hpp);
// a tokens file that cannot be used is not one (the guard refuses requests).
helvox::Error Secure(const Security& security, Options* options);

struct Options {
  std::string address = std::string(kDefaultListenAddress);
  // Set: every connection speaks TLS (LoadTLS), and nothing else; null: plain HTTP.
  std::shared_ptr<TLSContext> tls;
  // Who may use which route (guard.hpp); null: everybody may use every route.
  std::shared_ptr<Guard> guard;
  // Called once the listener is open, with the port it is bound to (useful
  // with port 0).
  std::function<void(uint16_t port)> on_listen;
  // Threads that run handlers; connections wait for input without one.
  size_t handler_threads = 4;
  // Open connections at most (and no more than the descriptor limit leaves,
  // less 128 for the process's own files). When full, new connections wait in the
  // listener's backlog (they are neither accepted nor refused) until one ends,
  // or until the connection idle the longest has been idle for idle_eviction,
  // which is then closed to make room. An idle plain connection holds about
  // 4.5 KiB; one that reads a request holds up to header_limit besides its body.
  size_t max_connections = 1024;
  // The budget with TLS, where a connection holds about 76 KiB of TLS state
  // and record buffers however idle it is; the smaller of the two applies.
  size_t max_tls_connections = 64;
  // How long a connection must have been idle before it is closed to make
  // room for a waiting one (so a keep-alive client between two requests is
  // not cut off).
  std::chrono::milliseconds idle_eviction{std::chrono::seconds(1)};
  // A connection waiting for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Reading a request's head, from its first byte.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // Reading a request's body, once the head is in.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // Writing an answer.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // Discarding unread input before closing, so the client gets the answer.
  std::chrono::milliseconds linger_timeout{std::chrono::seconds(1)};
  size_t header_limit = 16 * 1024;
  // The most of a body the server reads; more gives ErrBodyTooLarge.
  size_t body_limit = 1048576;
  // Request body bytes held by all connections together. A body that does
  // not fit is answered 503 and its connection closed.
  size_t body_budget = 8 << 20;
  // Whether a request's body is read at all. A request that gets false is
  // answered without its body, and its connection is closed afterwards. Unset:
  // every body is read. Run and httpServe with the router set it to the
  // routes that take a body.
  std::function<bool(const Request&)> takes_body;
  // Whether a request is answered on the connection's own thread as soon as
  // it is in, instead of on a handler thread: for answers that neither block
  // nor take long. Unset: every request goes to a handler thread. Run and
  // httpServe with the router set it to the router's own answers and the
  // routes that only read memory.
  std::function<bool(const Request&)> quick;
};

// Serves the API with the route table on ListenAddress() until `ctx` ends
// (success) or serving fails ("could not run servers: %w").
helvox::Error Run(helvox::Context ctx);
helvox::Error Run(helvox::Context ctx, const Options& options);

// Listens on options.address and serves `handler` (the router by default)
// until `ctx` ends. Ends with "http server: %w" around ErrServerClosed after
// an orderly shutdown, "fail to create http listener: %w" or
// "fail to start http server: %w" otherwise.
helvox::Error httpServe(helvox::Context ctx, const Options& options);
helvox::Error httpServe(helvox::Context ctx, const Options& options, Handler handler);

}  // namespace tarsel::server
