// One HTTPS exchange with the events service.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/core/errors.hpp"
#include "pkg/client/settings.hpp"

namespace tarsel::client {

// The largest answer body that is read; a longer one fails the exchange.
inline constexpr size_t kMaxBodyBytes = 4 << 20;

// Work that does not decide an answer (log lines, health and monitoring
// records, giving memory back), kept so that the caller can act on the answer
// first. It runs in the order it was added, by Run or at destruction.
class Afterwards {
 public:
  Afterwards() = default;
  ~Afterwards() { Run(); }
  Afterwards(const Afterwards&) = delete;
  Afterwards& operator=(const Afterwards&) = delete;

  void Add(std::function<void()> work) { work_.push_back(std::move(work)); }
  void Run();

 private:
  std::vector<std::function<void()>> work_;
};

// Adds `work` to `later`, or runs it now when `later` is null.
void RunLater(Afterwards* later, std::function<void()> work);

// An HTTP/1.1-over-TLS client for one exchange: its own TCP connection
// (never shared or kept; the TLS session may be resumed from an earlier
// exchange with the same host and port under the same settings), standard
// certificate verification with a host-name or IP-address check against the
// system trust store plus the configured CA file, no proxy, no redirects, the
// time-outs of its settings. Ending `ctx` aborts the exchange.
struct HttpClient {
  std::shared_ptr<const ActiveSettings> settings;
  helvox::Context ctx = helvox::Context::Background();
  // Send on the prepared connection when one is ready (see prepared.hpp);
  // its own connection otherwise.
  bool prepared = false;
  // Count how the request used the prepared connection (access requests).
  bool count_prepared_use = true;
  // Longest TCP connect and TLS handshake together, when shorter than the
  // settings' (a fast attempt); zero: the settings' limit.
  std::chrono::milliseconds connect_limit{0};
  // Where the exchange's own log lines and records go; null: written at once.
  Afterwards* later = nullptr;
  // Work run once the request is on its way (its bytes sent, or its
  // connection begun), while the answer is awaited: what need not hold the
  // request back. Null: none. Whatever the exchange did not run stays there.
  Afterwards* on_the_way = nullptr;
  // Where the answer's status goes once its header has arrived; null: nowhere.
  int* status = nullptr;
};

// A client with the settings now in force.
HttpClient newClient();

// Sends `body` with `method` to `url` and returns the answer's body, whatever
// its status. Adds no header of its own (only Host and Content-Length).
// Errors: "can't create request: %w", "can't send request: %w",
// "can't read body: %w".
helvox::Result<std::string> sendRequest(const HttpClient& client, const std::string& url,
                                        const std::string& method, const std::string& body);

// An answer with its status, for routes whose status code counts.
struct Answer {
  int status = 0;
  std::string body;
};
// As sendRequest, with a Content-Type header when `content_type` is not
// empty, and the answer's status.
helvox::Result<Answer> sendRequestForAnswer(const HttpClient& client, const std::string& url,
                                            const std::string& method, const std::string& body,
                                            const std::string& content_type);

}  // namespace tarsel::client
