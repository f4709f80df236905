#include "pkg/client/prepared.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "helvox/pkg/core/thread.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/client/exchange.hpp"
#include "pkg/client/tls.hpp"
#include "pkg/health/backoff.hpp"
#include "pkg/health/reachability.hpp"

namespace tarsel::client {
namespace {

using Clock = std::chrono::steady_clock;
namespace log = helvox::log;

// Pauses between failed preparations (jittered, growing by 1.6 from 1 s): a
// service that cannot be reached is asked at most every 10 s, so that a door
// is back within seconds of its return, and a fleet that lost it at the same
// instant does not come back at the same instant.
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr health::BackoffPolicy kRetry{.initial = kFirstRetry, .max = std::chrono::seconds(10)};

int PollTimeout(Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
}

}  // namespace

Preparer::Preparer() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Preparer::~Preparer() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Preparer::Start() {
  std::lock_guard lock(mu_);
  if (running_ || wake_fd_ < 0) return;
  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  stop_ = cancel;
  running_ = true;
  prepared_ = 0;
  auto thread = helvox::StartThread("prepare", [this, ctx = ctx] { Loop(ctx); });
  if (!thread) {
    // Requests then open their own connections, as with events.prepare off.
    running_ = false;
    helvox::log::Error().Err(thread.error()).Msg("can't prepare connections");
    return;
  }
  // A change of the events service's reachability is worth a look at once:
  // an outage to probe, or a return that ends the wait for the next attempt.
  watch_ = health::WatchEventsReachability([this](const health::Reachability&) { Wake(); });
  thread_ = std::move(*thread);
}

void Preparer::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    stop_();
    thread.swap(thread_);
  }
  health::UnwatchEventsReachability(watch_);
  Wake();
  thread.join();
  std::lock_guard lock(mu_);
  DropReady();
}

bool Preparer::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

void Preparer::Wake() {
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

std::shared_ptr<Connection> Preparer::Take(const ActiveSettings& s, const Url& url) {
  std::shared_ptr<Connection> taken;
  {
    std::lock_guard lock(mu_);
    if (!ready_ || in_use_ || ready_->generation != s.generation ||
        ready_->url.host != url.host || ready_->url.port != url.port) {
      return nullptr;
    }
    taken = std::move(ready_);
    ready_.reset();
    // A peer that has closed it would fail the request: the request takes a
    // fresh connection instead, and a new one is prepared.
    if (taken->PeerClosed()) {
      taken->Discard();
      taken.reset();
    } else {
      in_use_ = true;
    }
  }
  Wake();
  return taken;
}

void Preparer::Done() {
  {
    std::lock_guard lock(mu_);
    in_use_ = false;
  }
  Wake();
}

uint64_t Preparer::PreparedCount() {
  std::lock_guard lock(mu_);
  return prepared_;
}

void Preparer::DropReady() {
  if (ready_) ready_->Discard();
  ready_.reset();
}

// Waits on the prepared connection's socket (when `fd` >= 0) for the peer's
// close, until `until`, or until woken.
Preparer::Held Preparer::Hold(int fd, Clock::time_point until) {
  pollfd fds[2] = {{.fd = wake_fd_, .events = POLLIN, .revents = 0},
                   {.fd = fd, .events = POLLRDHUP, .revents = 0}};
  int n;
  do {
    n = ::poll(fds, fd >= 0 ? 2 : 1, PollTimeout(until));
  } while (n < 0 && errno == EINTR);
  if (fds[0].revents & POLLIN) {
    uint64_t count;
    (void)!::read(wake_fd_, &count, sizeof count);
    return Held::Woken;
  }
  if (n > 0 && fd >= 0 && fds[1].revents != 0) return Held::Closed;
  return Held::Expired;
}

std::shared_ptr<Connection> Preparer::Prepare(const ActiveSettings& s, const helvox::Context& ctx) {
  InitOpenSSL();
  auto url = ParseUrl(s.events_url);
  if (!url) return nullptr;  // Configure refuses such a URL; nothing to prepare
  auto tls = TlsContextFor(s);
  if (!tls) {
    log::Debug().Err(tls.error()).Msg("can't prepare a connection to the events service");
    health::ReportEventsFailure("handshake", tls.error());
    return nullptr;
  }
  auto connection = std::make_shared<Connection>(*tls, *url, s.generation);
  auto exchange = std::make_shared<Exchange>(connection, std::nullopt);
  exchange->Run(s.timeouts, ctx);
  if (!exchange->failed_step.empty()) {
    if (!exchange->cancelled) {
      std::string why = Describe(*exchange, s.timeouts);
      log::Debug().Str("error", why).Msg("can't prepare a connection to the events service");
      health::ReportEventsFailure("handshake", health::NotConnectedError(why));
    }
    return nullptr;
  }
  health::ReportEventsConnected("handshake");
  return connection;
}

// Keeps one connection prepared while preparation is on. While the events
// service is unreachable it also probes for its return when preparation is
// off: a connection made then only ends the outage and is closed.
void Preparer::Loop(const helvox::Context& ctx) {
  health::JitteredBackoff backoff(kRetry);
  Clock::time_point retry_at{};
  // When our last attempt failed; the epoch after a success.
  std::chrono::system_clock::time_point failed_at{};
  while (!ctx.Done()) {
    auto s = CurrentSettings();
    const health::Reachability events = health::EventsReachability();
    const bool probe = events.known && !events.reachable;
    const bool wanted = (s->prepare || probe) && !s->events_url.empty();
    // Another exchange has reached the service since our last attempt failed:
    // it is back, so the next attempt goes out now.
    const bool failed = failed_at != std::chrono::system_clock::time_point{};
    if (failed && events.reachable && events.last_success && *events.last_success > failed_at) {
      failed_at = {};
      retry_at = {};
      backoff.Reset();
    }
    if (!s->prepare && events.reachable) {  // nothing to probe: the next outage starts afresh
      retry_at = {};
      backoff.Reset();
    }
    int held_fd = -1;
    Clock::time_point held_until{};
    std::shared_ptr<Connection> held;
    bool busy;
    {
      std::lock_guard lock(mu_);
      if (ready_ && (!s->prepare || ready_->generation != s->generation)) DropReady();
      busy = in_use_;
      if (ready_) {
        held = ready_;
        held_fd = ready_->fd();
        held_until = ready_until_;
      }
    }
    if (!wanted || busy) {
      Hold(-1, Clock::time_point::max());
    } else if (held) {
      Held why = Hold(held_fd, held_until);
      if (why == Held::Woken) continue;
      // A peer that closes its connections at once is not asked again at
      // once: that would be a handshake loop.
      bool at_once = why == Held::Closed && Clock::now() - held->established_at < kFirstRetry;
      if (at_once) {
        retry_at = Clock::now() + backoff.Next();
      } else {
        backoff.Reset();
      }
      std::lock_guard lock(mu_);
      if (ready_ == held) DropReady();  // closed by the peer, or due for a refresh
    } else if (Clock::now() < retry_at) {
      Hold(-1, retry_at);
    } else if (auto connection = Prepare(*s, ctx)) {
      failed_at = {};
      std::lock_guard lock(mu_);
      if (!s->prepare) {
        // A probe: the handshake has been reported, the connection is not
        // kept. A service that connects and does not answer stays
        // unreachable; it is probed again after the next pause.
        connection->Discard();
        retry_at = Clock::now() + backoff.Next();
      } else if (ctx.Done() || CurrentSettings()->generation != connection->generation) {
        backoff.Reset();
        connection->Discard();
      } else {
        backoff.Reset();
        ready_ = std::move(connection);
        // Each terminal replaces its connection on a phase of its own.
        ready_until_ = ready_->established_at + health::Jittered(s->prepare_refresh);
        ++prepared_;
      }
    } else {
      failed_at = std::chrono::system_clock::now();
      retry_at = Clock::now() + backoff.Next();
    }
  }
}

Preparer& ThePreparer() {
  // Never destroyed: requests may run on detached threads until the process ends.
  static Preparer* preparer = new Preparer();
  return *preparer;
}

}  // namespace tarsel::client
