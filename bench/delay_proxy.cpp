#include "bench/delay_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <vector>

namespace tarsel::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<sockaddr_in> ParseAddress(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    return std::nullopt;
  }
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return std::nullopt;
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Small writes go out at once: the delay is the relay's, not Nagle's.
void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closes `fd` with a reset instead of an orderly end.
void CloseWithReset(int fd) {
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

enum class Kind { Data, End, Reset };

struct Chunk {
  Clock::time_point due;
  Kind kind;
  std::string bytes;
};

// One direction of a connection: what was read from one side, waiting for
// its time to be written to the other.
struct Direction {
  std::deque<Chunk> queue;
  size_t held = 0;                 // data bytes in `queue`
  size_t head_written = 0;         // bytes of the first chunk already written
  bool source_ended = false;       // an end or a reset was read: read no more
  bool blocked = false;            // the destination's send buffer is full
  bool ended = false;              // the end was passed on, or nothing more can pass
  Clock::time_point not_before{};  // no chunk leaves before this
};

struct Connection {
  int fd[2] = {-1, -1};    // 0: the client, 1: the target
  Direction dir[2];        // dir[i] carries fd[i]'s bytes to fd[1 - i]
  bool connecting = true;  // the connect to the target is under way
  int reset_side = -1;     // >= 0: close with a reset towards fd[reset_side]
};

}  // namespace

struct DelayProxy::Loop {
  DelayProxy::Options options;
  sockaddr_in target{};
  int listen_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> accepted{0};
  std::list<Connection> connections;

  ~Loop() {
    for (auto& c : connections) Close(c);
    if (listen_fd >= 0) close(listen_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Connection*, int>> owners;  // of fds[2..]
    while (!stopping.load()) {
      fds = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      owners.clear();
      for (auto& c : connections) {
        for (int side = 0; side < 2; ++side) {
          if (short events = Events(c, side)) {
            fds.push_back({c.fd[side], events, 0});
            owners.emplace_back(&c, side);
          }
        }
      }
      timespec wait{};
      timespec* timeout = nullptr;
      if (auto due = NextDue()) {
        auto left = std::max(Clock::duration::zero(), *due - Clock::now());
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        timeout = &wait;
      }
      if (ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) AcceptAll();
      for (size_t i = 0; i < owners.size(); ++i) {
        if (fds[i + 2].revents != 0) Handle(*owners[i].first, owners[i].second, fds[i + 2].revents);
      }
      for (auto& c : connections) {
        Deliver(c, 0);
        Deliver(c, 1);
      }
      connections.remove_if([this](Connection& c) {
        bool done = c.reset_side >= 0 || (c.dir[0].ended && c.dir[1].ended);
        if (done) Close(c);
        return done;
      });
    }
  }

  // What to wait for on fd[side].
  short Events(const Connection& c, int side) const {
    const Direction& from = c.dir[side];
    short events = 0;
    bool target_pending = side == 1 && c.connecting;
    if (!from.source_ended && from.held < options.queue_limit && !target_pending) events |= POLLIN;
    if (target_pending || c.dir[1 - side].blocked) events |= POLLOUT;
    return events;
  }

  // The earliest time a chunk can be written.
  std::optional<Clock::time_point> NextDue() const {
    std::optional<Clock::time_point> next;
    for (const auto& c : connections) {
      for (int d = 0; d < 2; ++d) {
        const Direction& q = c.dir[d];
        if (q.queue.empty() || q.blocked || (d == 0 && c.connecting)) continue;
        if (!next || q.queue.front().due < *next) next = q.queue.front().due;
      }
    }
    return next;
  }

  void AcceptAll() {
    for (;;) {
      int client = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) return;
      ++accepted;
      SetNoDelay(client);
      Connection& c = connections.emplace_back();
      c.fd[0] = client;
      // The round trip of the handshake the client did not wait for.
      c.dir[0].not_before = Clock::now() + 2 * options.one_way;
      c.fd[1] = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.fd[1] < 0) {
        TargetFailed(c);
        continue;
      }
      SetNoDelay(c.fd[1]);
      if (connect(c.fd[1], reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        c.connecting = false;
      } else if (errno != EINPROGRESS) {
        TargetFailed(c);
      }
    }
  }

  // The target refused or could not be reached: the client gets a reset.
  void TargetFailed(Connection& c) {
    c.connecting = false;
    ResetFrom(c, 1);
  }

  void Handle(Connection& c, int side, short revents) {
    if (side == 1 && c.connecting) {
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(c.fd[1], SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        TargetFailed(c);
      } else if (revents & POLLOUT) {
        c.connecting = false;
      }
      return;
    }
    if (revents & (POLLOUT | POLLERR | POLLHUP)) c.dir[1 - side].blocked = false;
    bool readable = revents & (POLLIN | POLLERR | POLLHUP);
    if (readable && !c.dir[side].source_ended) ReadFrom(c, side);
  }

  void ReadFrom(Connection& c, int side) {
    char buffer[65536];
    ssize_t n = read(c.fd[side], buffer, sizeof buffer);
    if (n > 0) {
      Push(c.dir[side], Kind::Data, std::string(buffer, static_cast<size_t>(n)));
    } else if (n == 0) {
      Push(c.dir[side], Kind::End, {});
      c.dir[side].source_ended = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      ResetFrom(c, side);
    }
  }

  // fd[side] was reset (or failed): that reset travels to the other side,
  // and nothing more can reach fd[side].
  void ResetFrom(Connection& c, int side) {
    Direction& from = c.dir[side];
    from.source_ended = true;
    Push(from, Kind::Reset, {});
    Direction& towards = c.dir[1 - side];
    towards.queue.clear();
    towards.held = 0;
    towards.head_written = 0;
    towards.blocked = false;
    towards.ended = true;
  }

  void Push(Direction& q, Kind kind, std::string bytes) {
    auto due = std::max(Clock::now(), q.not_before) + options.one_way;
    q.held += bytes.size();
    q.queue.push_back(Chunk{due, kind, std::move(bytes)});
  }

  // Writes what is due in dir[d] to fd[1 - d].
  void Deliver(Connection& c, int d) {
    Direction& q = c.dir[d];
    int to = c.fd[1 - d];
    if (d == 0 && c.connecting) return;
    auto now = Clock::now();
    while (!q.blocked && !q.queue.empty() && q.queue.front().due <= now && c.reset_side < 0) {
      Chunk& head = q.queue.front();
      if (head.kind == Kind::Reset) {
        c.reset_side = 1 - d;
        return;
      }
      if (head.kind == Kind::End) {
        shutdown(to, SHUT_WR);
        q.ended = true;
        q.queue.pop_front();
        continue;
      }
      ssize_t n = send(to, head.bytes.data() + q.head_written, head.bytes.size() - q.head_written,
                       MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          q.blocked = errno == EAGAIN;
        } else {
          ResetFrom(c, 1 - d);  // the destination is gone: its reset goes back
        }
        return;
      }
      q.head_written += static_cast<size_t>(n);
      if (q.head_written < head.bytes.size()) {
        q.blocked = true;
        return;
      }
      q.held -= head.bytes.size();
      q.head_written = 0;
      q.queue.pop_front();
    }
  }

  static void Close(Connection& c) {
    for (int side = 0; side < 2; ++side) {
      if (c.fd[side] < 0) continue;
      if (side == c.reset_side) {
        CloseWithReset(c.fd[side]);
      } else {
        close(c.fd[side]);
      }
      c.fd[side] = -1;
    }
  }
};

DelayProxy::DelayProxy() = default;

DelayProxy::~DelayProxy() { Stop(); }

helvox::Error DelayProxy::Start(Options options) {
  auto listen_at = ParseAddress(options.listen);
  if (!listen_at) return helvox::Error::New("bad address " + options.listen);
  auto target = ParseAddress(options.target);
  if (!target) return helvox::Error::New("bad address " + options.target);
  auto loop = std::make_unique<Loop>();
  loop->options = options;
  loop->target = *target;
  loop->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(loop->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t size = sizeof *listen_at;
  if (loop->listen_fd < 0 ||
      bind(loop->listen_fd, reinterpret_cast<const sockaddr*>(&*listen_at), size) != 0 ||
      listen(loop->listen_fd, 128) != 0 ||
      getsockname(loop->listen_fd, reinterpret_cast<sockaddr*>(&*listen_at), &size) != 0) {
    return helvox::Error::New("can't listen on " + options.listen + ": " + std::strerror(errno));
  }
  loop->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wake_fd < 0) {
    return helvox::Error::New("can't listen on " + options.listen + ": " + std::strerror(errno));
  }
  port_ = ntohs(listen_at->sin_port);
  options_ = std::move(options);
  loop_ = std::move(loop);
  thread_ = std::thread([loop = loop_.get()] { loop->Run(); });
  return {};
}

void DelayProxy::Stop() {
  if (!loop_) return;
  loop_->stopping = true;
  uint64_t one = 1;
  (void)!write(loop_->wake_fd, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  loop_.reset();
}

std::string DelayProxy::address() const {
  auto colon = options_.listen.rfind(':');
  return options_.listen.substr(0, colon) + ":" + std::to_string(port_);
}

size_t DelayProxy::Accepted() const { return loop_ ? loop_->accepted.load() : 0; }

}  // namespace tarsel::bench
