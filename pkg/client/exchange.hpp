// One HTTPS exchange and the connection it runs on. Shared by the request
// path (http.cpp) and the connection that is prepared ahead of a request
// (prepared.cpp); not part of the client's public interface.
#pragma once

#include <openssl/x509.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "helvox/pkg/core/context.hpp"
#include "pkg/client/lookup.hpp"
#include "pkg/client/settings.hpp"
#include "pkg/client/tls.hpp"
#include "pkg/client/url.hpp"

namespace tarsel::client {

class Afterwards;

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpParser = boost::beast::http::response_parser<boost::beast::http::string_body>;

// A TCP and TLS connection to one host and port of the events service, with
// the I/O context that drives it. The context runs on whichever thread uses
// the connection, one thread at a time.
struct Connection {
  Connection(std::shared_ptr<TlsContext> tls, Url url, uint64_t generation);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // True once the TLS handshake has completed and the socket is still open.
  bool Established() const;
  // The peer has closed or reset its side, or the socket failed (checked
  // without blocking and without reading).
  bool PeerClosed();
  // Closes a connection that carried no request, keeping its TLS session
  // resumable.
  void Discard();
  int fd() { return stream.next_layer().native_handle(); }

  std::shared_ptr<TlsContext> tls;
  Url url;
  uint64_t generation;  // of the settings it was made under
  boost::asio::io_context io{1};
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
  std::chrono::steady_clock::time_point established_at{};
};

// One exchange, driven by the connection's I/O context on the calling
// thread. A single timer holds the deadline of the current phase (look-up,
// connect and handshake, then the whole exchange); when it fires, or the
// caller's context ends, the exchange fails at the step it is in, the
// look-up is abandoned and the connection closed. Every completion that
// arrives after that is ignored.
//
// Three shapes: a request on a new connection; a request on an established
// connection (it starts at the write); no request, which connects, completes
// the handshake and leaves the connection open (preparing it).
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using Clock = std::chrono::steady_clock;

  Exchange(std::shared_ptr<Connection> connection, std::optional<HttpRequest> request);

  // Runs the exchange to its end, at `not_after` at the latest; the outcome
  // is in the members below.
  void Run(const Timeouts& t, const helvox::Context& ctx,
           Clock::time_point not_after = Clock::time_point::max());

  // Failed after the connection was up, before a single byte of any answer
  // (an interim 1xx answer counts: the request was read), in a way that shows that the peer's application never read the request
  // (see DroppedUnread), or answered on a prepared connection with 408 (see
  // Read); not after a time-out or a cancellation.
  bool ClosedBeforeAnswer() const;

  std::string failed_step;  // empty on success
  boost::system::error_code error;
  bool timed_out = false;
  bool cancelled = false;
  long verify_result = X509_V_OK;  // the certificate check's outcome
  std::string reason;              // why, where the error code cannot say it
  std::optional<HttpParser> parser;
  // Run by Run once the first step is under way (see HttpClient::on_the_way).
  Afterwards* on_the_way = nullptr;
  // A complete exchange leaves its socket open: it closes when the
  // connection is freed, which the caller may leave until it has acted on
  // the answer. A failed one closes it at once.
  bool close_when_freed = false;

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  using error_code = boost::system::error_code;

  void Arm(Clock::time_point deadline);
  void Stop(bool deadline);
  void Fail(error_code ec);
  void Close();
  void Resolve();
  void Resolved(LookupResult found);
  void Connect(const boost::asio::ip::tcp::resolver::results_type& endpoints);
  void Handshake();
  void Handshaken();
  void TakeTickets();
  void Write();
  void Read();
  void ReadBody();
  void Finish(bool keep_open = false);
  bool DroppedUnread(error_code ec);
  void GaveUpWaiting();
  bool AwaitReset();

  std::shared_ptr<Connection> connection_;
  std::optional<HttpRequest> request_;
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  Clock::time_point end_of_exchange_;
  std::chrono::seconds keep_alive_{};
  const char* step_ = "resolve";  // the step in progress
  std::shared_ptr<Lookup> lookup_;  // while a look-up runs
  std::optional<WorkGuard> lookup_work_;  // keeps the I/O context going meanwhile
  bool finished_ = false;
  bool keep_open_ = false;
  bool tickets_taken_ = false;  // the wait for session tickets is over
  char unexpected_[1];          // where answer bytes before a request would go
  bool on_prepared_ = false;  // the connection was established before the exchange
  bool dropped_unread_ = false;
  bool answered_ = false;  // an answer's header has arrived (an interim one counts)
};

// Sets OpenSSL up for the process (once; later calls do nothing).
void InitOpenSSL();

// The text of a failed exchange's step: what failed, why, and for a refused
// certificate the verifier's reason.
std::string Describe(const Exchange& x, const Timeouts& t);

}  // namespace tarsel::client
