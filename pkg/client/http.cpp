#include "pkg/client/http.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>

#include "helvox/pkg/core/json_text.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/client/lookup.hpp"
#include "pkg/client/tls.hpp"
#include "pkg/client/url.hpp"
#include "pkg/version.hpp"
#include "pkg/metrics/metrics.hpp"

namespace tarsel::client {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using helvox::Error;
using helvox::Errorf;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The heartbeat and reader loops run until the process ends; OpenSSL's
    // exit-time clean-up would free TLS state under a request in flight.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  });
}

// Method names are HTTP tokens.
bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string HostHeader(const Url& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != 443) host += ":" + std::to_string(url.port);
  return host;
}

using Request = http::request<http::string_body>;
using Parser = http::response_parser<http::string_body>;

// One exchange on its own connection, driven by an I/O context that runs on
// the calling thread. A single timer holds the deadline of the current phase
// (look-up, connect and handshake, then the whole exchange); when it fires,
// or the caller's context ends, the exchange fails at the step it is in, the
// look-up is abandoned and the connection closed. Every completion that
// arrives after that is ignored.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<TlsContext> tls, Url url, Request request)
      : tls_(std::move(tls)),
        url_(std::move(url)),
        request_(std::move(request)),
        stream_(io_, tls_->asio()),
        buffer_(kMaxBodyBytes) {}

  // Runs the exchange to its end; the outcome is in the members below.
  void Run(const Timeouts& t, const helvox::Context& ctx);

  std::string failed_step;  // empty on success
  error_code error;
  bool timed_out = false;
  bool cancelled = false;
  long verify_result = X509_V_OK;  // the certificate check's outcome
  std::string lookup_error;        // why the name look-up found nothing
  std::optional<Parser> parser;

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  void Arm(Clock::time_point deadline);
  void Stop(bool deadline);
  void Fail(error_code ec);
  void Close();
  void Resolve();
  void Resolved(LookupResult found);
  void Connect(const tcp::resolver::results_type& endpoints);
  void Handshake();
  void Write();
  void Read();
  void ReadBody();
  void Finish();

  std::shared_ptr<TlsContext> tls_;
  Url url_;
  Request request_;
  asio::io_context io_{1};
  asio::ssl::stream<tcp::socket> stream_;
  asio::steady_timer timer_{io_};
  boost::beast::flat_buffer buffer_;
  Clock::time_point end_of_exchange_;
  std::chrono::seconds keep_alive_{};
  const char* step_ = "resolve";  // the step in progress
  std::shared_ptr<Lookup> lookup_;  // while a look-up runs
  std::optional<WorkGuard> lookup_work_;  // keeps io_.run() going meanwhile
  bool finished_ = false;
};

void Exchange::Run(const Timeouts& t, const helvox::Context& ctx) {
  Clock::time_point start = Clock::now();
  end_of_exchange_ = start + t.total;
  keep_alive_ = t.keep_alive;
  Clock::time_point ctx_deadline;
  if (ctx.Deadline(&ctx_deadline)) end_of_exchange_ = std::min(end_of_exchange_, ctx_deadline);
  std::weak_ptr<Exchange> weak = shared_from_this();
  uint64_t watch = ctx.OnDone([weak, ctx] {
    // The context's deadline is the exchange's own deadline too (whichever
    // timer comes first): either way the exchange has timed out.
    bool deadline = helvox::Is(ctx.Err(), helvox::ErrDeadlineExceeded);
    if (auto self = weak.lock()) {
      asio::post(self->io_, [weak, deadline] {
        if (auto s = weak.lock()) s->Stop(deadline);
      });
    }
  });
  Arm(std::min(start + t.connect, end_of_exchange_));
  if (url_.ip_literal) {
    error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address(url_.host, ec), url_.port);
    Connect(tcp::resolver::results_type::create(endpoint, url_.host, std::to_string(url_.port)));
  } else {
    Resolve();
  }
  io_.run();
  ctx.RemoveCallback(watch);
  Close();  // abandons a look-up still running, if any
  ERR_clear_error();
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
  stream_.next_layer().close(ignored);
}

void Exchange::Fail(error_code ec) {
  if (finished_) return;
  failed_step = step_;
  error = ec;
  tls_->Forget(url_);
  Finish();
}

void Exchange::Finish() {
  finished_ = true;
  timer_.cancel();
  Close();
}

void Exchange::Resolve() {
  step_ = "resolve";
  lookup_work_.emplace(io_.get_executor());
  std::weak_ptr<Exchange> weak = shared_from_this();
  lookup_ = StartLookup(url_.host, url_.port, [weak](LookupResult found) {
    // On a look-up thread: hand the outcome to the exchange's own loop. The
    // exchange abandons the look-up before it goes away, so it is alive here.
    if (auto self = weak.lock()) {
      asio::post(self->io_, [weak, found = std::move(found)]() mutable {
        if (auto exchange = weak.lock()) exchange->Resolved(std::move(found));
      });
    }
  });
}

void Exchange::Resolved(LookupResult found) {
  if (finished_) return;
  lookup_.reset();
  lookup_work_.reset();
  if (!found) {
    lookup_error = found.error().Message();
    return Fail(asio::error::host_not_found);
  }
  Connect(tcp::resolver::results_type::create(found->begin(), found->end(), url_.host,
                                              std::to_string(url_.port)));
}

void Exchange::Connect(const tcp::resolver::results_type& endpoints) {
  step_ = "connect";
  asio::async_connect(stream_.next_layer(), endpoints,
                      [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
                        if (ec) return self->Fail(ec);
                        if (!self->finished_) self->Handshake();
                      });
}

// TCP keep-alive: the first probe after `period` of silence, then one every
// `period`.
void SetKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = static_cast<int>(std::max<int64_t>(1, period.count()));
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

void Exchange::Handshake() {
  step_ = "TLS handshake";
  tcp::socket& socket = stream_.next_layer();
  SetKeepAlive(socket, keep_alive_);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (auto err = tls_->Prepare(stream_.native_handle(), url_)) {
    step_ = "TLS set-up";
    return Fail(asio::error::invalid_argument);
  }
  stream_.async_handshake(asio::ssl::stream_base::client,
                          [self = shared_from_this()](error_code ec) {
                            if (ec) {
                              self->verify_result =
                                  SSL_get_verify_result(self->stream_.native_handle());
                              return self->Fail(ec);
                            }
                            if (self->finished_) return;
                            self->Arm(self->end_of_exchange_);
                            self->Write();
                          });
}

void Exchange::Write() {
  step_ = "write";
  http::async_write(stream_, request_, [self = shared_from_this()](error_code ec, size_t) {
    if (ec) return self->Fail(ec);
    if (!self->finished_) self->Read();
  });
}

void Exchange::Read() {
  step_ = "read";
  parser.emplace();
  parser->body_limit(kMaxBodyBytes);
  http::async_read_header(stream_, buffer_, *parser,
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (ec) return self->Fail(ec);
                            if (self->finished_) return;
                            // An interim answer (100 Continue and the like):
                            // the final one follows.
                            if (self->parser->get().result_int() / 100 == 1) return self->Read();
                            auto length = self->parser->content_length();
                            if (length && *length > kMaxBodyBytes) {
                              return self->Fail(http::error::body_limit);
                            }
                            self->ReadBody();
                          });
}

void Exchange::ReadBody() {
  http::async_read(stream_, buffer_, *parser, [self = shared_from_this()](error_code ec, size_t) {
    if (ec) return self->Fail(ec);
    if (self->finished_) return;
    // The exchange is complete: the session may be resumed, although the
    // connection is closed without a close_notify (OpenSSL would otherwise
    // mark the session as not resumable when it is freed).
    SSL_set_shutdown(self->stream_.native_handle(), SSL_SENT_SHUTDOWN);
    self->Finish();
  });
}

// The text of a failed step: what failed, why, and for a refused
// certificate the verifier's reason.
std::string Describe(const Exchange& x, const Timeouts& t) {
  if (x.cancelled) return x.failed_step + ": " + helvox::ErrCanceled.Message();
  if (x.timed_out) {
    return x.failed_step + ": timed out (limits: connect " + std::to_string(t.connect.count()) +
           " ms, exchange " + std::to_string(t.total.count()) + " ms)";
  }
  if (!x.lookup_error.empty()) return x.failed_step + ": " + x.lookup_error;
  std::string text = x.failed_step + ": " + x.error.message();
  if (x.failed_step == "TLS handshake" && x.verify_result != X509_V_OK) {
    text += std::string(": ") + X509_verify_cert_error_string(x.verify_result);
  }
  return text;
}

// A board without a real-time clock may start in the past, and certificates
// then look not yet valid: a failed exchange says so.
std::string ClockHint() {
  if (!ClockBeforeBuild()) return "";
  return " (the system clock is before this program's build date: clock not set?)";
}

// The exchange's duration and, when it failed, why, for monitoring. An
// exchange ended by the caller's context (the service stopping) says nothing
// about the events service and is not counted.
void CountExchange(const Exchange& x, Clock::duration took) {
  if (x.cancelled) return;
  metrics::ObserveExchange(took);
  if (x.failed_step.empty()) return;
  using Cause = metrics::ExchangeFailure;
  Cause cause = Cause::Answer;  // writing the request, reading the answer
  if (x.timed_out) {
    cause = Cause::Timeout;
  } else if (x.failed_step == "resolve" || x.failed_step == "connect") {
    cause = Cause::Connect;
  } else if (x.failed_step.starts_with("TLS")) {
    cause = Cause::Tls;
  }
  metrics::CountExchangeFailure(cause);
}

helvox::Result<Request> BuildRequest(const Url& url, const std::string& method,
                                     const std::string& body) {
  Request request;
  request.version(11);
  request.method_string(method);
  request.target(url.target);
  request.set(http::field::host, HostHeader(url));
  request.body() = body;
  if (method != "GET" || !body.empty()) request.content_length(body.size());
  return request;
}

}  // namespace

HttpClient newClient() { return HttpClient{CurrentSettings()}; }

helvox::Result<std::string> sendRequest(const HttpClient& client, const std::string& url,
                                        const std::string& method, const std::string& body) {
  GlobalInit();
  if (!ValidMethod(method)) {
    return Errorf("can't create request: invalid method %s", helvox::QuoteJSON(method));
  }
  if (url.empty()) return Errorf("can't create request: %s", "no events service URL is configured");
  auto parsed = ParseUrl(url);
  if (!parsed) return Errorf("can't create request: parse %s: %w", helvox::QuoteJSON(url), parsed.error());
  if (parsed->scheme != "https") {
    return Errorf("can't create request: unsupported protocol scheme %s",
                  helvox::QuoteJSON(parsed->scheme));
  }
  std::shared_ptr<const ActiveSettings> settings =
      client.settings ? client.settings : CurrentSettings();
  auto tls = TlsContextFor(*settings);
  if (!tls) return Errorf("can't create request: %w", tls.error());
  auto request = BuildRequest(*parsed, method, body);
  if (!request) return Errorf("can't create request: %w", request.error());

  auto exchange = std::make_shared<Exchange>(*tls, *parsed, std::move(*request));
  const Clock::time_point started = Clock::now();
  exchange->Run(settings->timeouts, client.ctx);
  CountExchange(*exchange, Clock::now() - started);
  const Parser* answer = exchange->parser ? &*exchange->parser : nullptr;
  if (!exchange->failed_step.empty() && (answer == nullptr || !answer->is_header_done())) {
    return Errorf("can't send request: %s %s: %s%s", method, url,
                  Describe(*exchange, settings->timeouts), ClockHint());
  }
  const auto& response = answer->get();
  std::string status = std::to_string(response.result_int());
  helvox::log::Debug().Msgf("Status: %s", status + " " + std::string(response.reason()));
  helvox::log::Debug().Msgf("Status: %s", status);
  if (exchange->error == http::error::body_limit) {
    return Errorf("can't read body: body longer than %d bytes", static_cast<int>(kMaxBodyBytes));
  }
  if (exchange->error == http::error::buffer_overflow) {
    return Errorf("can't read body: chunk framing or trailer longer than %d bytes",
                  static_cast<int>(kMaxBodyBytes));
  }
  if (!exchange->failed_step.empty()) {
    return Errorf("can't read body: %s%s", Describe(*exchange, settings->timeouts), ClockHint());
  }
  return std::move(exchange->parser->release().body());
}

}  // namespace tarsel::client
