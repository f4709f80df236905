#include "pkg/client/exchange.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>

#include <cerrno>

#include <algorithm>
#include <mutex>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "pkg/client/http.hpp"

namespace tarsel::client {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// TCP keep-alive: the first probe after `period` of silence, then one every
// `period`.
void SetKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = static_cast<int>(std::max<int64_t>(1, period.count()));
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// The errors of a connection that the peer has closed or reset.
bool PeerCloseError(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
         ec == http::error::end_of_stream;
}

// Two round trips of the connection as the kernel measures them (its
// smoothed estimate), plus 5 ms for a peer that is slow to act.
std::chrono::microseconds TwoRoundTrips(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  std::chrono::microseconds wait = std::chrono::milliseconds(5);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
    wait += 2 * std::chrono::microseconds(info.tcpi_rtt);
  }
  return wait;
}

}  // namespace

void InitOpenSSL() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The heartbeat and reader loops run until the process ends; OpenSSL's
    // exit-time clean-up would free TLS state under a request in flight.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  });
}

// ---- Connection

Connection::Connection(std::shared_ptr<TlsContext> tls_context, Url target, uint64_t settings)
    : tls(std::move(tls_context)),
      url(std::move(target)),
      generation(settings),
      stream(io, tls->asio()) {}

Connection::~Connection() {
  error_code ignored;
  stream.next_layer().close(ignored);
}

bool Connection::Established() const {
  return established_at != std::chrono::steady_clock::time_point{} &&
         stream.next_layer().is_open();
}

bool Connection::PeerClosed() {
  if (!stream.next_layer().is_open()) return true;
  pollfd p{.fd = fd(), .events = POLLRDHUP, .revents = 0};
  if (::poll(&p, 1, 0) < 0) return true;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void Connection::Discard() {
  // No close_notify is sent; without this mark OpenSSL would take the
  // session for a failed one when the connection is freed.
  if (Established()) SSL_set_shutdown(stream.native_handle(), SSL_SENT_SHUTDOWN);
  error_code ignored;
  stream.next_layer().close(ignored);
}

// ---- Exchange

Exchange::Exchange(std::shared_ptr<Connection> connection, std::optional<HttpRequest> request)
    : connection_(std::move(connection)),
      request_(std::move(request)),
      timer_(connection_->io),
      buffer_(kMaxBodyBytes) {}

void Exchange::Run(const Timeouts& t, const helvox::Context& ctx, Clock::time_point not_after) {
  Clock::time_point start = Clock::now();
  end_of_exchange_ = std::min(start + t.total, not_after);
  keep_alive_ = t.keep_alive;
  Clock::time_point ctx_deadline;
  if (ctx.Deadline(&ctx_deadline)) end_of_exchange_ = std::min(end_of_exchange_, ctx_deadline);
  asio::io_context& io = connection_->io;
  io.restart();
  std::weak_ptr<Exchange> weak = shared_from_this();
  uint64_t watch = ctx.OnDone([weak, ctx] {
    // The context's deadline is the exchange's own deadline too (whichever
    // timer comes first): either way the exchange has timed out.
    bool deadline = helvox::Is(ctx.Err(), helvox::ErrDeadlineExceeded);
    if (auto self = weak.lock()) {
      asio::post(self->connection_->io, [weak, deadline] {
        if (auto s = weak.lock()) s->Stop(deadline);
      });
    }
  });
  const Url& url = connection_->url;
  if (connection_->Established()) {
    on_prepared_ = true;
    Arm(end_of_exchange_);
    Write();
  } else if (url.ip_literal) {
    Arm(std::min(start + t.connect, end_of_exchange_));
    error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address(url.host, ec), url.port);
    Connect(tcp::resolver::results_type::create(endpoint, url.host, std::to_string(url.port)));
  } else {
    Arm(std::min(start + t.connect, end_of_exchange_));
    Resolve();
  }
  if (on_the_way) {
    // After the write or connect just begun (a write has gone out already):
    // the work runs while the peer answers.
    asio::post(io, [self = shared_from_this()] { self->on_the_way->Run(); });
  }
  io.run();
  ctx.RemoveCallback(watch);
  if (!keep_open_) Close();  // abandons a look-up still running, if any
  ERR_clear_error();
}

bool Exchange::ClosedBeforeAnswer() const { return dropped_unread_; }

// Whether the request was thrown away unread by the peer's TCP stack: the
// write failed on a connection the peer had already reset, or, before a byte
// of the answer, the peer reset the connection. A stack resets a connection
// that receives data after its application closed it, or that its
// application closes with data unread: either way the application never read
// the whole request. A plain close (end of stream) may follow a request that
// was read; a reset that follows it within two round trips shows that it did
// not.
bool Exchange::DroppedUnread(error_code ec) {
  if (step_ != std::string_view("write") && step_ != std::string_view("read")) return false;
  if (answered_ || buffer_.size() > 0 || (parser && parser->got_some()) || !PeerCloseError(ec)) {
    return false;
  }
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) return true;
  if (step_ == std::string_view("write")) return true;  // nothing of the request was taken
  return AwaitReset();
}

bool Exchange::AwaitReset() {
  const int fd = connection_->fd();
  const Clock::time_point until = std::min(Clock::now() + TwoRoundTrips(fd), end_of_exchange_);
  for (;;) {
    pollfd p{.fd = fd, .events = 0, .revents = 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left)));
    if (n > 0) {
      int err = 0;
      socklen_t size = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size);
      return err == ECONNRESET || err == EPIPE;
    }
    if (n == 0 || errno != EINTR) return false;
  }
}

void Exchange::Arm(Clock::time_point deadline) {
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->Stop(true);
  });
}

// The deadline has passed (`timed_out`) or the caller has cancelled.
void Exchange::Stop(bool deadline) {
  if (finished_) return;
  (deadline ? timed_out : cancelled) = true;
  Fail(asio::error::operation_aborted);
}

void Exchange::Close() {
  if (lookup_) lookup_->Abandon();
  lookup_.reset();
  lookup_work_.reset();
  error_code ignored;
  connection_->stream.next_layer().close(ignored);
}

void Exchange::Fail(error_code ec) {
  if (finished_) return;
  // Only a request on a prepared connection is ever sent again.
  dropped_unread_ = on_prepared_ && DroppedUnread(ec);
  failed_step = step_;
  error = ec;
  // A peer that threw the request away unread closed an idle connection; its
  // session is as good as before. So are the kept sessions when no TLS was
  // spoken at all (a look-up or connect that failed: a service that is down
  // or restarting), or when a handshake ran out of time: a returning service
  // is then asked to resume, not for a full handshake by every terminal.
  const std::string_view step = step_;
  const bool before_tls = step == "resolve" || step == "connect" ||
                          (step == "TLS handshake" && (timed_out || cancelled));
  if (!dropped_unread_ && !before_tls) connection_->tls->Forget(connection_->url);
  Finish();
}

void Exchange::Finish(bool keep_open) {
  finished_ = true;
  keep_open_ = keep_open;
  timer_.cancel();
  if (!keep_open) Close();
}

void Exchange::Resolve() {
  step_ = "resolve";
  lookup_work_.emplace(connection_->io.get_executor());
  std::weak_ptr<Exchange> weak = shared_from_this();
  asio::io_context* io = &connection_->io;
  lookup_ = StartLookup(connection_->url.host, connection_->url.port,
                        [weak, io](LookupResult found) {
                          // On a look-up thread: hand the outcome to the
                          // exchange's own loop. The exchange abandons the
                          // look-up before it goes away, so it is alive here.
                          if (auto self = weak.lock()) {
                            asio::post(*io, [weak, found = std::move(found)]() mutable {
                              if (auto exchange = weak.lock()) {
                                exchange->Resolved(std::move(found));
                              }
                            });
                          }
                        });
}

void Exchange::Resolved(LookupResult found) {
  if (finished_) return;
  lookup_.reset();
  lookup_work_.reset();
  if (!found) {
    reason = found.error().Message();
    return Fail(asio::error::host_not_found);
  }
  const Url& url = connection_->url;
  Connect(tcp::resolver::results_type::create(found->begin(), found->end(), url.host,
                                              std::to_string(url.port)));
}

void Exchange::Connect(const tcp::resolver::results_type& endpoints) {
  step_ = "connect";
  asio::async_connect(connection_->stream.next_layer(), endpoints,
                      [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
                        if (ec) return self->Fail(ec);
                        if (!self->finished_) self->Handshake();
                      });
}

void Exchange::Handshake() {
  step_ = "TLS handshake";
  tcp::socket& socket = connection_->stream.next_layer();
  SetKeepAlive(socket, keep_alive_);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (auto err = connection_->tls->Prepare(connection_->stream.native_handle(), connection_->url)) {
    step_ = "TLS set-up";
    return Fail(asio::error::invalid_argument);
  }
  connection_->stream.async_handshake(
      asio::ssl::stream_base::client, [self = shared_from_this()](error_code ec) {
        if (ec) {
          self->verify_result = SSL_get_verify_result(self->connection_->stream.native_handle());
          return self->Fail(ec);
        }
        if (!self->finished_) self->Handshaken();
      });
}

void Exchange::Handshaken() {
  connection_->established_at = Clock::now();
  if (!request_) return TakeTickets();  // prepared: the request comes later
  Arm(end_of_exchange_);
  Write();
}

// A TLS 1.3 server sends its session tickets after the handshake, and this
// handshake has used up the kept session: a prepared connection that idles
// and is then replaced would leave them unread, and every later connection
// would need a full handshake. They are read now, for up to two round trips;
// then the read is cancelled (the TLS state stays whole: the engine only ever
// got complete input) and the connection is ready.
void Exchange::TakeTickets() {
  SSL* ssl = connection_->stream.native_handle();
  if (SSL_version(ssl) < TLS1_3_VERSION) return Finish(true);
  step_ = "session tickets";
  timer_.expires_at(std::min(Clock::now() + TwoRoundTrips(connection_->fd()), end_of_exchange_));
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->finished_) return;
    self->tickets_taken_ = true;
    error_code ignored;
    self->connection_->stream.next_layer().cancel(ignored);
  });
  connection_->stream.async_read_some(
      asio::buffer(unexpected_), [self = shared_from_this()](error_code ec, size_t) {
        if (self->finished_) return;
        if (self->tickets_taken_ && ec == asio::error::operation_aborted) {
          return self->Finish(true);
        }
        // Answer bytes before any request, or the peer's end: not usable.
        self->Fail(ec ? ec : asio::error::make_error_code(asio::error::invalid_argument));
      });
}

void Exchange::Write() {
  step_ = "write";
  http::async_write(connection_->stream, *request_,
                    [self = shared_from_this()](error_code ec, size_t) {
                      if (ec) return self->Fail(ec);
                      if (!self->finished_) self->Read();
                    });
}

void Exchange::Read() {
  step_ = "read";
  parser.emplace();
  parser->body_limit(kMaxBodyBytes);
  http::async_read_header(connection_->stream, buffer_, *parser,
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (ec) return self->Fail(ec);
                            if (self->finished_) return;
                            // Any answer, an interim one included, shows
                            // that the peer read the request.
                            const bool first = !self->answered_;
                            self->answered_ = true;
                            // An interim answer (100 Continue and the like):
                            // the final one follows.
                            const int status = self->parser->get().result_int();
                            if (status / 100 == 1) return self->Read();
                            if (status == 408 && self->on_prepared_ && first) {
                              return self->GaveUpWaiting();
                            }
                            auto length = self->parser->content_length();
                            if (length && *length > kMaxBodyBytes) {
                              return self->Fail(http::error::body_limit);
                            }
                            self->ReadBody();
                          });
}

// A 408 on a connection prepared ahead of its request: the server's wait for
// a request ran out and it is closing the connection (RFC 9110, 15.5.9). Some
// servers and load balancers send that before closing an idle connection; it
// answers no request, and the request it crossed was not read.
void Exchange::GaveUpWaiting() {
  dropped_unread_ = true;
  failed_step = step_;
  error = asio::error::connection_aborted;
  reason = "408 Request Timeout: the server stopped waiting for a request";
  Finish();
}

void Exchange::ReadBody() {
  http::async_read(connection_->stream, buffer_, *parser,
                   [self = shared_from_this()](error_code ec, size_t) {
                     if (ec) return self->Fail(ec);
                     if (self->finished_) return;
                     // The exchange is complete: the session may be resumed,
                     // although the connection is closed without a
                     // close_notify (OpenSSL would otherwise mark the session
                     // as not resumable when it is freed).
                     SSL_set_shutdown(self->connection_->stream.native_handle(),
                                      SSL_SENT_SHUTDOWN);
                     self->Finish(self->close_when_freed);
                   });
}

std::string Describe(const Exchange& x, const Timeouts& t) {
  if (x.cancelled) return x.failed_step + ": " + helvox::ErrCanceled.Message();
  if (x.timed_out) {
    return x.failed_step + ": timed out (limits: connect " + std::to_string(t.connect.count()) +
           " ms, exchange " + std::to_string(t.total.count()) + " ms)";
  }
  if (!x.reason.empty()) return x.failed_step + ": " + x.reason;
  std::string text = x.failed_step + ": " + x.error.message();
  if (x.failed_step == "TLS handshake" && x.verify_result != X509_V_OK) {
    text += std::string(": ") + X509_verify_cert_error_string(x.verify_result);
  }
  return text;
}

}  // namespace tarsel::client
