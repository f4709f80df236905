/*
 * Runs blocking getaddrinfo calls on up to kLookupThreads detached threads fed by one bounded
 * queue. StartLookup puts a shared State in the queue, a worker resolves it and Deliver hands over
 * the result, while Abandon clears the callback. The State's own mutex settles the race between
 * those two, and the pool's mutex guards the queue and thread counts.
 */
#include "pkg/client/lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "helvox/pkg/core/thread.hpp"

namespace tarsel::client {

using boost::asio::ip::tcp;

struct Lookup::State {
  std::string host;
  uint16_t port = 0;
  std::mutex mu;                           // held while `done` runs
  std::function<void(LookupResult)> done;  // empty once abandoned or delivered

  // Submit calls this with the pool's mutex held, so the lock order is pool first, then State.
  bool Abandoned() {
    std::lock_guard lock(mu);
    return !done;
  }
  void Deliver(LookupResult result) {
    // Holding the lock through the call makes Abandon wait for a running callback, so `done` must
    // not call Abandon on its own look-up: the mutex is not recursive.
    std::lock_guard lock(mu);
    if (!done) return;
    auto call = std::move(done);
    done = nullptr;
    call(std::move(result));
  }
};

void Lookup::Abandon() {
  std::lock_guard lock(state_->mu);
  state_->done = nullptr;
}

namespace {

LookupResult Resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return helvox::Error::New(gai_strerror(rc));
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint e;
    if (a->ai_addrlen > e.capacity()) continue;
    std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
    // The copy fills only the bytes; resize records how many are valid.
    e.resize(a->ai_addrlen);
    endpoints.push_back(e);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return helvox::Error::New("no IPv4 or IPv6 address");
  return endpoints;
}

// The shared look-up threads and their queue. Never destroyed: a thread may
// still be inside getaddrinfo when the process ends.
class Pool {
 public:
  helvox::Error Submit(std::shared_ptr<Lookup::State> state) {
    std::lock_guard lock(mu_);
    // Abandoned entries go first, so they don't use up the queue's places.
    std::erase_if(queue_, [](const auto& s) { return s->Abandoned(); });
    if (queue_.size() >= kMaxQueuedLookups) {
      return helvox::Error::New("too many name look-ups in progress");
    }
    // With one idle thread and one look-up queued, 1 + 1 > 1 starts a second thread.
    if (queue_.size() + 1 > idle_ && threads_ < kLookupThreads) {
      auto thread = helvox::StartThread("name-lookup", [this] { Work(); });
      if (thread) {
        thread->detach();
        ++threads_;
        ++idle_;
      } else if (threads_ == 0) {
        // Nobody would ever take the look-up from the queue.
        return helvox::Errorf("can't look up the name: %w", thread.error());
      }
      // Otherwise a running thread takes it once it is free.
    }
    queue_.push_back(std::move(state));
    ready_.notify_one();
    return {};
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return !queue_.empty(); });
      auto state = std::move(queue_.front());
      queue_.pop_front();
      // Skipped before idle_ is lowered, so the count stays right.
      if (state->Abandoned()) continue;
      --idle_;
      // Unlocked so that other threads can queue and take work during a slow look-up.
      lock.unlock();
      state->Deliver(Resolve(state->host, state->port));
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Lookup::State>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

std::shared_ptr<Lookup> StartLookup(const std::string& host, uint16_t port,
                                    std::function<void(LookupResult)> done) {
  auto state = std::make_shared<Lookup::State>();
  state->host = host;
  state->port = port;
  state->done = std::move(done);
  auto lookup = std::make_shared<Lookup>(state);
  // On refusal the callback runs before the caller has the handle.
  if (auto err = ThePool().Submit(state)) state->Deliver(err);
  return lookup;
}

}  // namespace tarsel::client
