#include "pkg/server/http_server.hpp"

// Boost 1.74's awaitable header uses std::exchange without including <utility>.
#include <utility>
// (keep the line above first)
#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <list>
#include <malloc.h>
#include <sys/resource.h>
#include <optional>

#include "helvox/pkg/log/log.hpp"
#include "pkg/server/tls_context.hpp"

namespace tarsel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using helvox::Error;

namespace {

using Clock = std::chrono::steady_clock;

// What counts as a burst worth returning memory after.
constexpr size_t kBurstConnections = 16;
constexpr size_t kBurstBytes = 256 * 1024;

// The two kinds of connection: plain HTTP, and HTTP over TLS. A connection's
// code is written once over its stream type; what differs (the handshake and
// the goodbye of TLS) is in the overloads of Handshake and Goodbye below, so
// the plain path carries nothing of TLS.
//
// Everything runs on the one io_context: its own executor type, rather than
// the type-erased default, spares each operation a polymorphic executor.
using Executor = asio::io_context::executor_type;
template <class T = void>
using Task = asio::awaitable<T, Executor>;
constexpr asio::use_awaitable_t<Executor> kAwait;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
using PlainStream = beast::basic_stream<tcp, Executor, beast::unlimited_rate_policy>;
using TLSStream = beast::ssl_stream<PlainStream>;

// What the accept loop and the shutdown need of any connection.
struct ConnectionBase {
  virtual ~ConnectionBase() = default;
  // Ends the connection's pending wait (it then closes).
  virtual void Cancel() = 0;
  bool idle = false;     // waiting for the first byte of a request (or its handshake)
  bool closing = false;  // told to go (shutdown or eviction)
  Clock::time_point idle_since;
  std::string remote;  // the client's IP address, "" when the socket could not tell
};
using ConnectionPtr = std::shared_ptr<ConnectionBase>;

template <class Stream>
struct Connection : ConnectionBase {
  template <class... Args>
  explicit Connection(Args&&... args) : stream(std::forward<Args>(args)...) {}
  void Cancel() override { beast::get_lowest_layer(stream).cancel(); }
  PlainStream& tcp() { return beast::get_lowest_layer(stream); }
  // The time-out of the stream's next operations.
  void Deadline(std::chrono::milliseconds timeout) {
    tcp().expires_after(timeout);
    timed = true;
  }
  // No time-out (the idle sweep keeps the idle one); costs nothing when none is set.
  void NoDeadline() {
    if (timed) tcp().expires_never();
    timed = false;
  }
  Stream stream;
  beast::flat_buffer buffer;
  std::string head;  // the head of the answer being written
  bool timed = true;  // a time-out may be set on the stream
};

// Plain HTTP has no handshake.
Task<bool> Handshake(PlainStream&, std::chrono::milliseconds) { co_return true; }

// The TLS handshake, within `timeout`; false when it failed.
Task<bool> Handshake(TLSStream& s, std::chrono::milliseconds timeout) {
  beast::get_lowest_layer(s).expires_after(timeout);
  error_code ec;
  co_await s.async_handshake(asio::ssl::stream_base::server,
                             asio::redirect_error(kAwait, ec));
  co_return !ec;
}

// Plain HTTP says nothing before closing.
Task<void> Goodbye(PlainStream&, std::chrono::milliseconds) { co_return; }

// TLS closes with close_notify, so the client knows the answer is complete;
// the peer's own close_notify is waited for at most `timeout`.
Task<void> Goodbye(TLSStream& s, std::chrono::milliseconds timeout) {
  beast::get_lowest_layer(s).expires_after(timeout);
  error_code ec;
  co_await s.async_shutdown(asio::redirect_error(kAwait, ec));
}

// What of `answer` a plain socket takes at once, without waiting: 0 when it
// would wait or fails (the waiting write that follows meets the failure).
// The socket is in non-blocking mode (Admit). TLS always takes the waiting write.
size_t WriteNow(PlainStream& s, const std::array<asio::const_buffer, 2>& answer) {
  if (!s.socket().non_blocking()) return 0;  // a write here could block the I/O thread
  error_code ec;
  size_t n = s.socket().write_some(answer, ec);
  return ec ? 0 : n;
}
size_t WriteNow(TLSStream&, const std::array<asio::const_buffer, 2>&) { return 0; }

// The client's IP address as text; "" when the socket cannot tell.
std::string RemoteAddress(const Socket& socket) {
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return "";
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// Descriptors the process keeps for its own files, devices and clients
// besides the API's connections.
constexpr rlim_t kOwnDescriptors = 128;

// The connections the server may hold: the setting for its kind, and no more
// than the process's descriptor limit leaves (a service's soft limit is often
// 1024), so that a full server waits instead of failing to accept.
size_t ConnectionBudget(const Options& options, bool tls) {
  size_t budget = tls ? std::min(options.max_connections, options.max_tls_connections)
                      : options.max_connections;
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    rlim_t room = limit.rlim_cur > 2 * kOwnDescriptors ? limit.rlim_cur - kOwnDescriptors
                                                       : limit.rlim_cur / 2;
    budget = std::min<size_t>(budget, room);
  }
  return std::max<size_t>(budget, 1);
}

// Accept failures that pass: out of descriptors or memory, an aborted handshake.
bool Temporary(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case EPERM: return true;
  }
  return false;
}

// Header text from a handler cannot end its line early.
void AppendFieldText(std::string& out, std::string_view text) {
  for (char ch : text) out.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
}

// The status line and header of an answer as Beast would write them, with
// the length of its body and the connection's fate: "Connection: close" on
// HTTP/1.1 when it ends, "Connection: keep-alive" on HTTP/1.0 when it stays.
void AppendHead(std::string& out, const ResponseWriter& w, unsigned version, bool keep) {
  auto status = static_cast<http::status>(w.status());
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(w.status());
  out.push_back(' ');
  auto reason = http::obsolete_reason(status);
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : w.sent_header().Fields()) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;  // the server's own, below
    }
    AppendFieldText(out, name);
    out += ": ";
    AppendFieldText(out, value);
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(w.body().size());
  out += "\r\n";
  // Only a departure from the version's default is stated: HTTP/1.1 stays open and HTTP/1.0 closes
  // unless told otherwise.
  if (version == 10 && keep) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep) out += "Connection: close\r\n";
  out += "\r\n";
}

// Tells malformed input, which gets a 400, from input that merely ended: end_of_stream and
// partial_message share the parser's error category but are left out. header_limit is in that
// category too, so Exchange has to test for it first.
bool IsParseError(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_target).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

std::string HostPort(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return fmt::format("{}:{}", host, ep.port());
}

// "host:port" or "[v6]:port" into its parts; an empty host means every IPv4 interface.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  if (host->empty()) *host = "0.0.0.0";
  return !port->empty();
}

}  // namespace

class HTTPServer::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(Handler handler, const Options& options)
      : handler_(std::move(handler)),
        options_(options),
        tls_(options.tls),
        pool_(options.handler_threads == 0 ? 1 : options.handler_threads),
        budget_(ConnectionBudget(options, tls_ != nullptr)) {}

  Error Listen();
  std::string Address() const { return HostPort(endpoint_); }
  uint16_t Port() const { return endpoint_.port(); }
  Error Serve();
  void Shutdown();

 private:
  Task<void> Accept();
  // Returns once a new connection fits the budget (or the server shuts down).
  // While the budget is full, clients wait in the listener's backlog; when one
  // waits, the connection idle the longest makes room once it has been idle
  // for idle_eviction.
  Task<void> WaitForRoom();
  size_t OpenConnections() const;
  // The open connection idle the longest; null when none is idle.
  ConnectionBase* LongestIdle() const;
  // Wakes WaitForRoom when it waits for a connection to end or turn idle.
  void RoomMayHaveChanged();
  // Idle connections past idle_timeout are ended by one timer for all, set
  // for the earliest of them.
  void ArmSweep(Clock::time_point at);
  void Sweep();
  void Admit(Socket socket);
  template <class Stream>
  Task<void> Session(std::shared_ptr<Connection<Stream>> c);
  template <class Stream>
  Task<void> Exchange(Connection<Stream>& c);
  template <class Stream>
  Task<bool> AwaitRequest(Connection<Stream>& c);
  template <class Stream>
  Task<void> ReadBody(Connection<Stream>& c,
                                 http::request_parser<http::buffer_body>& parser, Request& req,
                                 size_t& charged, error_code& ec);
  template <class Stream>
  Task<void> Answer(Connection<Stream>& c, ResponseWriter& w, unsigned version,
                               bool keep, error_code& ec);
  template <class Stream>
  Task<void> AnswerError(Connection<Stream>& c, std::string_view message, int status,
                                    unsigned version);
  // Ends the connection; `sound`: the last exchange went well, so TLS says
  // goodbye first.
  template <class Stream>
  Task<void> Close(Connection<Stream>& c, bool linger, bool sound);
  void CallHandler(ResponseWriter& w, const Request& req);
  // Takes `bytes` more of the body budget for one request (false when they
  // do not fit) and adds them to what that request holds.
  bool Charge(size_t bytes, size_t& charged);
  void BeginShutdown();
  void MaybeFinish();

  Handler handler_;
  Options options_;
  std::shared_ptr<TLSContext> tls_;  // null: plain HTTP
  asio::io_context io_{1};
  Acceptor acceptor_{io_};
  tcp::endpoint endpoint_;
  Timer backoff_{io_};
  Timer room_{io_};     // WaitForRoom's wait for an end or an idle connection
  bool room_wanted_ = false;      // WaitForRoom waits on room_
  Timer sweep_{io_};
  bool sweep_armed_ = false;
  asio::thread_pool pool_;
  size_t budget_ = 0;  // open connections at most (ConnectionBudget)
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::list<ConnectionPtr> connections_;
  size_t buffered_ = 0;  // request body bytes held by all connections
  bool burst_ = false;   // many connections or bodies since memory was last returned
  bool accepting_ = false;
  bool shutting_down_ = false;
  error_code accept_error_;
};

// ---------------------------------------------------------------------------
// Listening and accepting

Error HTTPServer::Impl::Listen() {
  std::string host, port;
  if (!SplitHostPort(options_.address, &host, &port)) {
    return Error::New(fmt::format("listen tcp {}: missing port in address", options_.address));
  }
  // Only address literals: a listen address never waits for name resolution.
  error_code ec;
  if (host == "localhost") host = "127.0.0.1";
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Error::New(fmt::format("listen tcp {}: invalid IP address", options_.address));
  char* end = nullptr;
  unsigned long number = std::strtoul(port.c_str(), &end, 10);
  // strtoul accepts a sign or leading spaces, so the digits are checked as well; a number too big
  // for it comes back as its maximum and fails the range test. Port 0 passes and lets the system
  // choose, which is why endpoint_ is read back from the socket.
  if (port.find_first_not_of("0123456789") != std::string::npos || number > 65535) {
    return Error::New(fmt::format("listen tcp {}: invalid port", options_.address));
  }
  tcp::endpoint ep(address, static_cast<uint16_t>(number));
  auto fail = [&](std::string_view op) {
    return Error::New(fmt::format("listen tcp {}: {}: {}", options_.address, op, ec.message()));
  };
  if (acceptor_.open(ep.protocol(), ec); ec) return fail("socket");
  if (acceptor_.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail("setsockopt");
  if (acceptor_.bind(ep, ec); ec) return fail("bind");
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  endpoint_ = acceptor_.local_endpoint(ec);
  if (ec) return fail("getsockname");
  return {};
}

Error HTTPServer::Impl::Serve() {
  work_.emplace(io_.get_executor());
  accepting_ = true;
  asio::co_spawn(io_, Accept(), asio::detached);
  io_.run();
  pool_.join();
  if (accept_error_) return Error::New(fmt::format("accept: {}", accept_error_.message()));
  return ErrServerClosed;
}

void HTTPServer::Impl::Shutdown() {
  // A strong pointer queued in io_, which Impl owns, would keep Impl alive for as long as the task
  // was not run.
  asio::post(io_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->BeginShutdown();
  });
}

Task<void> HTTPServer::Impl::Accept() {
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    co_await WaitForRoom();
    if (shutting_down_) break;
    error_code ec;
    Socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(kAwait, ec));
    if (shutting_down_) break;
    if (ec && Temporary(ec)) {
      helvox::log::Warn().Str("error", ec.message()).Msg("http: accept failed; retrying");
      backoff_.expires_after(delay);
      co_await backoff_.async_wait(asio::redirect_error(kAwait, ec));
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    if (ec) {
      accept_error_ = ec;
      BeginShutdown();
      break;
    }
    delay = std::chrono::milliseconds(5);
    Admit(std::move(socket));
  }
  accepting_ = false;
  MaybeFinish();
}

size_t HTTPServer::Impl::OpenConnections() const {
  size_t open = 0;
  for (const auto& c : connections_) open += c->closing ? 0 : 1;
  return open;
}

ConnectionBase* HTTPServer::Impl::LongestIdle() const {
  ConnectionBase* longest = nullptr;
  for (const auto& c : connections_) {
    if (c->closing || !c->idle) continue;
    if (longest == nullptr || c->idle_since < longest->idle_since) longest = c.get();
  }
  return longest;
}

void HTTPServer::Impl::RoomMayHaveChanged() {
  if (room_wanted_) room_.cancel();
}

Task<void> HTTPServer::Impl::WaitForRoom() {
  // While nobody waits to be accepted, a full server waits for a client to
  // arrive (a connection that ends meanwhile needs no action); then for room.
  bool client_waits = false;
  while (!shutting_down_ && OpenConnections() >= budget_) {
    error_code ec;
    if (!client_waits) {
      co_await acceptor_.async_wait(tcp::acceptor::wait_read,
                                    asio::redirect_error(kAwait, ec));
      if (ec) co_return;  // closed by the shutdown
      client_waits = true;
      continue;
    }
    auto now = Clock::now();
    ConnectionBase* idle = LongestIdle();
    if (idle != nullptr && now - idle->idle_since >= options_.idle_eviction) {
      idle->closing = true;
      idle->Cancel();
      continue;
    }
    // Wait until a connection ends or turns idle, or the longest idle one has
    // been idle long enough; at most a second before looking again.
    auto until = now + std::chrono::seconds(1);
    if (idle != nullptr) until = std::min(until, idle->idle_since + options_.idle_eviction);
    room_.expires_at(until);
    room_wanted_ = true;
    co_await room_.async_wait(asio::redirect_error(kAwait, ec));
    room_wanted_ = false;
  }
}

void HTTPServer::Impl::ArmSweep(Clock::time_point at) {
  sweep_armed_ = true;
  sweep_.expires_at(at);
  sweep_.async_wait([this](const error_code& ec) {
    sweep_armed_ = false;
    if (!ec && !shutting_down_) Sweep();
  });
}

void HTTPServer::Impl::Sweep() {
  auto now = Clock::now();
  std::optional<Clock::time_point> next;
  for (const auto& c : connections_) {
    if (!c->idle) continue;
    auto deadline = c->idle_since + options_.idle_timeout;
    if (deadline <= now) {
      c->Cancel();
    } else if (!next || deadline < *next) {
      next = deadline;
    }
  }
  if (next) ArmSweep(*next);
}

void HTTPServer::Impl::Admit(Socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // for WriteNow
  std::string remote = RemoteAddress(socket);
  auto start = [this, &remote](auto c) {
    c->remote = std::move(remote);
    c->idle = true;  // waiting for its first request from the start
    c->idle_since = Clock::now();
    connections_.push_back(c);
    if (connections_.size() >= kBurstConnections) burst_ = true;
    asio::co_spawn(io_, Session(std::move(c)), asio::detached);
  };
  if (tls_) {
    start(std::make_shared<Connection<TLSStream>>(std::move(socket), tls_->asio()));
  } else {
    start(std::make_shared<Connection<PlainStream>>(std::move(socket)));
  }
}

// ---------------------------------------------------------------------------
// Shutdown

void HTTPServer::Impl::BeginShutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  backoff_.cancel();
  room_.cancel();
  sweep_.cancel();
  for (const auto& c : connections_) {
    if (c->idle) {
      c->closing = true;
      c->Cancel();
    }
  }
  MaybeFinish();
}

void HTTPServer::Impl::MaybeFinish() {
  if (shutting_down_ && !accepting_ && connections_.empty()) work_.reset();
}

// ---------------------------------------------------------------------------
// One connection

template <class Stream>
Task<void> HTTPServer::Impl::Session(std::shared_ptr<Connection<Stream>> c) {
  try {
    if (co_await Handshake(c->stream, options_.header_timeout)) {
      co_await Exchange(*c);
    } else {
      c->tcp().close();
    }
  } catch (const std::exception& e) {
    helvox::log::Error().Str("error", e.what()).Msg("http: connection failed");
    error_code ignored;
    c->tcp().socket().close(ignored);
  }
  connections_.remove(c);
  RoomMayHaveChanged();
  // After a burst, give the freed buffers back to the system once the
  // server has nothing left to serve.
  if (connections_.empty() && burst_) {
    ::malloc_trim(0);
    burst_ = false;
  }
  MaybeFinish();
}

// Waits until the first byte of the next request is in the buffer; false
// when the connection is to end instead.
template <class Stream>
Task<bool> HTTPServer::Impl::AwaitRequest(Connection<Stream>& c) {
  if (c.buffer.size() > 0) co_return true;
  if (shutting_down_ || c.closing) co_return false;
  c.idle = true;
  c.idle_since = Clock::now();
  RoomMayHaveChanged();
  // The idle time-out is kept by the sweep, not by a timer of each read.
  c.NoDeadline();
  if (!sweep_armed_) ArmSweep(c.idle_since + options_.idle_timeout);
  error_code ec;
  size_t n = co_await c.stream.async_read_some(c.buffer.prepare(512),
                                               asio::redirect_error(kAwait, ec));
  c.idle = false;
  if (ec || n == 0) co_return false;
  c.buffer.commit(n);
  co_return true;
}

template <class Stream>
Task<void> HTTPServer::Impl::Exchange(Connection<Stream>& c) {
  for (;;) {
    if (!co_await AwaitRequest(c)) co_return co_await Close(c, false, false);

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
    // The body limit is applied while reading (ReadBody). Boost 1.74 treats
    // "no limit" (boost::none) as exceeded for any Content-Length: use the maximum.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Mostly the whole head came with the first read: parse it from the
    // buffer, and go to the network only for the rest of one.
    error_code ec;
    c.buffer.consume(parser.put(c.buffer.data(), ec));
    if (ec == http::error::need_more) {
      ec = {};
      c.Deadline(options_.header_timeout);
      co_await http::async_read_header(c.stream, c.buffer, parser,
                                       asio::redirect_error(kAwait, ec));
    }
    if (ec == http::error::header_limit) {
      co_return co_await AnswerError(c, "431 Request Header Fields Too Large", 431, 11);
    }
    if (IsParseError(ec)) co_return co_await AnswerError(c, "400 Bad Request", 400, 11);
    if (ec) co_return co_await Close(c, false, false);

    auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.uri = std::string(head.target());
    req.version = head.version();
    req.remote = c.remote;
    for (const auto& field : head) {
      req.header.Add(std::string(field.name_string()), std::string(field.value()));
    }
    if (!SplitTarget(req.uri, &req)) {
      co_return co_await AnswerError(c, "400 Bad Request", 400, req.version);
    }

    // The body's share of the budget goes back when this request is done.
    size_t charged = 0;
    struct Refund {
      size_t& pool;
      size_t& amount;
      ~Refund() { pool -= amount; }
    } refund{buffered_, charged};
    bool skip_body = options_.takes_body && !options_.takes_body(req);
    // Gives the body's share back (the handler has what it needs).
    auto release = [&] {
      buffered_ -= charged;
      charged = 0;
      std::string().swap(req.body);
    };
    if (!skip_body) co_await ReadBody(c, parser, req, charged, ec);
    if (ec || req.body_error == ErrServerBusy) release();
    if (IsParseError(ec)) co_return co_await AnswerError(c, "400 Bad Request", 400, req.version);
    if (ec) co_return co_await Close(c, false, false);
    if (req.body_error == ErrServerBusy) {
      co_return co_await AnswerError(c, "503 Service Unavailable", 503, req.version);
    }

    ResponseWriter w;
    if (options_.quick && options_.quick(req)) {
      CallHandler(w, req);
    } else {
      co_await asio::co_spawn(
          pool_.get_executor(),
          [&]() -> asio::awaitable<void> {
            CallHandler(w, req);
            co_return;
          },
          kAwait);
    }
    release();

    bool unread = skip_body && !parser.is_done();
    bool keep = head.keep_alive() && !req.body_error && !unread && !w.close_requested() &&
                !shutting_down_;
    co_await Answer(c, w, req.version, keep, ec);
    if (ec) co_return co_await Close(c, false, false);
    if (!keep) {
      co_return co_await Close(c, req.body_error || unread || c.buffer.size() > 0, true);
    }
  }
}

template <class Stream>
Task<void> HTTPServer::Impl::ReadBody(Connection<Stream>& c,
                                                 http::request_parser<http::buffer_body>& parser,
                                                 Request& req, size_t& charged,
                                                 error_code& ec) {
  if (parser.is_done()) co_return;
  // A body of known length takes its share of the budget before any of it is
  // read (and before the client is told to send it).
  if (auto length = parser.content_length()) {
    size_t share = static_cast<size_t>(std::min<uint64_t>(*length, options_.body_limit + 1));
    if (!Charge(share, charged)) {
      req.body_error = ErrServerBusy;
      co_return;
    }
  }
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, req.version};
    c.Deadline(options_.write_timeout);
    co_await http::async_write(c.stream, go_on, asio::redirect_error(kAwait, ec));
    if (ec) co_return;
  }
  c.Deadline(options_.body_timeout);
  char chunk[16 * 1024];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    co_await http::async_read(c.stream, c.buffer, parser,
                              asio::redirect_error(kAwait, ec));
    if (ec == http::error::need_buffer) ec = {};
    size_t n = sizeof chunk - parser.get().body().size;
    size_t held = req.body.size() + n;
    if (held > charged && !Charge(held - charged, charged)) {
      req.body_error = ErrServerBusy;
      co_return;
    }
    req.body.append(chunk, n);
    if (ec) co_return;
    if (req.body.size() > options_.body_limit) {
      req.body.resize(options_.body_limit);
      req.body_error = ErrBodyTooLarge;
      co_return;
    }
  }
}

// All or nothing: with a budget of 1000 and 900 held, 100 more fit, and 101 are refused with
// neither count changed.
bool HTTPServer::Impl::Charge(size_t bytes, size_t& charged) {
  if (buffered_ + bytes > options_.body_budget) return false;
  buffered_ += bytes;
  charged += bytes;
  if (buffered_ >= kBurstBytes) burst_ = true;
  return true;
}

// Runs on a pool thread or on the loop, and several calls may overlap, so of Impl it touches only
// handler_ and none of the unlocked state.
void HTTPServer::Impl::CallHandler(ResponseWriter& w, const Request& req) {
  try {
    handler_(w, req);
  } catch (const std::exception& e) {
    helvox::log::Error().Str("error", e.what()).Str("uri", req.uri).Msg("http: handler failed");
    // Discards a half-built answer; without this an earlier status would stand and the 500 from
    // WriteError would be ignored.
    w = ResponseWriter();
    WriteError(w, "Internal Server Error", 500);
    w.CloseConnection();
  }
}

template <class Stream>
Task<void> HTTPServer::Impl::Answer(Connection<Stream>& c, ResponseWriter& w,
                                               unsigned version, bool keep, error_code& ec) {
  c.head.clear();
  AppendHead(c.head, w, version, keep);
  std::array<asio::const_buffer, 2> answer{asio::buffer(c.head), asio::buffer(w.body())};
  // A small answer mostly fits the socket's buffer at once: no timer, no wait.
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(answer);
  rest.consume(WriteNow(c.stream, answer));
  if (beast::buffer_bytes(rest) == 0) co_return;
  c.Deadline(options_.write_timeout);
  co_await asio::async_write(c.stream, rest, asio::redirect_error(kAwait, ec));
}

template <class Stream>
Task<void> HTTPServer::Impl::AnswerError(Connection<Stream>& c,
                                                    std::string_view message, int status,
                                                    unsigned version) {
  ResponseWriter w;
  WriteError(w, message, status);
  error_code ec;
  co_await Answer(c, w, version, false, ec);
  co_await Close(c, !ec, !ec);
}

// Ends the connection. With `linger`, input the server has not read is
// discarded for a moment first, so that closing does not reset the
// connection before the client has read the answer.
template <class Stream>
Task<void> HTTPServer::Impl::Close(Connection<Stream>& c, bool linger, bool sound) {
  if (sound) co_await Goodbye(c.stream, options_.linger_timeout);
  error_code ec;
  PlainStream& lowest = c.tcp();
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (linger && !ec) {
    lowest.expires_after(options_.linger_timeout);
    char sink[16 * 1024];
    while (!ec) {
      co_await lowest.async_read_some(asio::buffer(sink),
                                      asio::redirect_error(kAwait, ec));
    }
  }
  lowest.close();
}

// ---------------------------------------------------------------------------

helvox::Result<std::shared_ptr<HTTPServer>> HTTPServer::Make(Handler handler,
                                                            const Options& options) {
  std::shared_ptr<HTTPServer> server(new HTTPServer);
  try {
    // The handler pool starts its threads here.
    server->impl_ = std::make_shared<Impl>(std::move(handler), options);
  } catch (const std::exception& e) {  // boost's system_error: "thread: <reason>"
    return helvox::Errorf("can't start the handler threads: %s", e.what());
  }
  return server;
}

HTTPServer::~HTTPServer() = default;
Error HTTPServer::Listen() { return impl_->Listen(); }
std::string HTTPServer::Address() const { return impl_->Address(); }
uint16_t HTTPServer::Port() const { return impl_->Port(); }
Error HTTPServer::Serve() { return impl_->Serve(); }
// Returns at once; the server has ended only when Serve returns.
void HTTPServer::Shutdown() { impl_->Shutdown(); }

}  // namespace tarsel::server
