// The prepared connection: one connection to the events service, connected
// and verified (TCP, TLS handshake, certificate and host checks, session
// resumption, all as for any request) before a code arrives, so that an
// access request costs one round trip instead of three.
//
// Each prepared connection carries exactly one request and is closed after
// its answer; the next one is prepared when that exchange has ended. An
// unused one is replaced after events.prepare_refresh, at once when the peer
// closes it, and when the settings change. While none is ready (preparation
// off, the service unreachable, the connection in use by the other door) a
// request opens its own connection, as without preparation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "helvox/pkg/core/context.hpp"
#include "pkg/client/settings.hpp"
#include "pkg/client/url.hpp"

namespace tarsel::client {

struct Connection;

class Preparer {
 public:
  using Clock = std::chrono::steady_clock;

  Preparer();
  ~Preparer();
  Preparer(const Preparer&) = delete;
  Preparer& operator=(const Preparer&) = delete;

  // Starts the thread that keeps the prepared connection ("prepare"); does
  // nothing when it runs already.
  void Start();
  // Ends that thread and closes the prepared connection; Start may follow.
  void Stop();
  bool Running();

  // The prepared connection, when one is ready for `url`'s host and port
  // under settings `s` and its peer has not closed it; null otherwise. It is
  // handed out once: the caller runs one exchange on it and then calls Done.
  std::shared_ptr<Connection> Take(const ActiveSettings& s, const Url& url);
  // The exchange on the taken connection has ended: the next one is prepared.
  void Done();
  // Something changed (the settings): look again now.
  void Wake();

  // Connections prepared since Start.
  uint64_t PreparedCount();

 private:
  enum class Held { Closed, Expired, Woken };

  void Loop(const helvox::Context& ctx);
  std::shared_ptr<Connection> Prepare(const ActiveSettings& s, const helvox::Context& ctx);
  Held Hold(int fd, std::chrono::steady_clock::time_point until);
  void DropReady();

  std::mutex mu_;
  std::condition_variable changed_;
  std::thread thread_;
  helvox::CancelFunc stop_;
  int wake_fd_ = -1;  // an eventfd: wakes the poll on the prepared connection
  bool running_ = false;
  bool in_use_ = false;  // a taken connection's exchange has not ended yet
  std::shared_ptr<Connection> ready_;
  Clock::time_point ready_until_{};  // when ready_ is due for its refresh
  uint64_t prepared_ = 0;
  uint64_t watch_ = 0;  // the reachability watcher
};

// The process's preparer, used by access requests. The service starts it;
// until then (and in every other command) no connection is prepared.
Preparer& ThePreparer();

}  // namespace tarsel::client
