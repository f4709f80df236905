// One HTTPS exchange with the events service.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/core/errors.hpp"
#include "pkg/client/settings.hpp"

namespace tarsel::client {

// The largest answer body that is read; a longer one fails the exchange.
inline constexpr size_t kMaxBodyBytes = 4 << 20;

// An HTTP/1.1-over-TLS client for one exchange: its own TCP connection
// (never shared or kept; the TLS session may be resumed from an earlier
// exchange with the same host and port under the same settings), standard
// certificate verification with a host-name or IP-address check against the
// system trust store plus the configured CA file, no proxy, no redirects, the
// time-outs of its settings. Ending `ctx` aborts the exchange.
struct HttpClient {
  std::shared_ptr<const ActiveSettings> settings;
  helvox::Context ctx = helvox::Context::Background();
};

// A client with the settings now in force.
HttpClient newClient();

// Sends `body` with `method` to `url` and returns the answer's body, whatever
// its status. Adds no header of its own (only Host and Content-Length).
// Errors: "can't create request: %w", "can't send request: %w",
// "can't read body: %w".
helvox::Result<std::string> sendRequest(const HttpClient& client, const std::string& url,
                                        const std::string& method, const std::string& body);

}  // namespace tarsel::client
