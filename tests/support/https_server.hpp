// A small threaded HTTPS server for tests, on loopback, with a certificate
// made at run time.
//
//   HttpsServer server;                       // makes its own CA and leaf
//   ASSERT_FALSE(server.Start());
//   server.SetReply("/api/v1/events/access", {.body = R"({"action":{"output":"1"}})"});
//   ... client posts to server.url() + "/api/v1/events/access",
//       trusting server.ca_file() ...
//   auto requests = server.Requests();        // method, path, headers, body
//
// Each connection carries one exchange (the answer says "Connection: close"),
// unless Options::keep_alive lets a client send more. Options can also close
// idle connections, as servers and load balancers do.
// A reply can be delayed, withheld until Stop ("hang") or replaced by closing
// the connection. Stop (also from the destructor) ends every exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

struct ssl_st;  // OpenSSL's SSL

namespace tarsel::testsupport {

// A private CA and a server certificate signed by it, as PEM files in a
// temporary folder that is removed with the object.
class TestPKI {
 public:
  // The server certificate names `dns_names` and `ip_addresses`; the CA is
  // called `ca_name`.
  static helvox::Result<std::shared_ptr<TestPKI>> Create(
      const std::vector<std::string>& dns_names = {"localhost"},
      const std::vector<std::string>& ip_addresses = {"127.0.0.1"},
      const std::string& ca_name = "Tarsel test CA");
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& ca_file() const { return ca_file_; }      // the CA certificate
  const std::string& cert_file() const { return cert_file_; }  // the server certificate
  const std::string& key_file() const { return key_file_; }    // the server's private key

  // A revocation list (PEM) signed by the CA, valid from an hour ago until
  // `next_update` from now (negative: already expired), that lists the server
  // certificate when `revoke_server`.
  helvox::Result<std::string> MakeCRL(bool revoke_server,
                                      std::chrono::seconds next_update = std::chrono::hours(24)) const;

 private:
  TestPKI() = default;
  std::string dir_, ca_file_, cert_file_, key_file_, ca_key_file_;
};

struct Request {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::string path;                                          // without the query
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body{};
  std::chrono::steady_clock::time_point received;  // when the whole request had arrived
  bool resumed = false;                            // the TLS handshake resumed a session
  size_t connection = 0;                           // 1 for the first connection accepted, ...
  std::chrono::steady_clock::time_point handshaken{};  // when its connection's handshake ended
  // When its connection's handshake began. A connection prepared ahead of a
  // request began its handshake before the request was asked for; when the
  // server records the end may lag behind the client's end under load.
  std::chrono::steady_clock::time_point handshake_began{};

  // The first header named `name` (without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  enum class Kind {
    Answer,  // send the status and body after `delay`
    Hang,    // never answer; the connection stays open until Stop
    Close,   // close the connection without answering, after `delay`
    // Send `body` as it is (no status line or header of its own), then
    // `repeat` again and again until the client stops reading, Stop, or
    // `stream_limit` bytes in all.
    Stream,
  };
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  Kind kind = Kind::Answer;
  std::vector<std::pair<std::string, std::string>> headers{};  // further header fields
  std::string repeat{};      // Stream only
  size_t stream_limit = 0;   // Stream only
  // Close the connection after the reply with a reset (SO_LINGER 0) rather
  // than an orderly close.
  bool reset = false;
};

using Handler = std::function<Reply(const Request&)>;

class HttpsServer {
 public:
  struct Options {
    std::shared_ptr<TestPKI> pki{};  // null: make a fresh one
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    // The highest TLS version offered (e.g. TLS1_2_VERSION); 0: the newest.
    int max_tls_version = 0;
    // Session tickets (stateless resumption); without them TLS 1.2 resumes by
    // session ID from the server's cache.
    bool tickets = true;
    // Keep the connection open after an answer for further requests
    // (answers then say nothing of closing).
    bool keep_alive = false;
    // Close a connection (close_notify, then FIN) when no request byte has
    // arrived this long after its handshake or its last answer; 0: never.
    std::chrono::milliseconds idle_close{0};
    // A request whose first byte arrives this long or longer after the
    // connection's handshake is not read: the connection is closed at that
    // moment (a reset, as the unread bytes are dropped), as by a server whose
    // idle limit ran out just as the request arrived; 0: never.
    std::chrono::milliseconds drop_late_requests{0};
    // With idle_close: these raw bytes (such as a "408 Request Timeout"
    // answer) are sent when the idle limit runs out, and the connection is
    // closed `idle_answer_linger` later, or when a request arrives meanwhile
    // (unread).
    std::string idle_answer{};
    std::chrono::milliseconds idle_answer_linger{0};
  };

  HttpsServer();
  explicit HttpsServer(Options options);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Listens and serves in the background.
  helvox::Error Start();
  // Ends every exchange and joins every thread. Harmless when not started.
  void Stop();

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string url() const;
  const std::string& ca_file() const { return pki_->ca_file(); }
  const std::shared_ptr<TestPKI>& pki() const { return pki_; }

  // What to answer on `path`; other paths get the default reply (404).
  void SetReply(const std::string& path, Reply reply);
  void SetHandler(const std::string& path, Handler handler);
  void SetDefaultReply(Reply reply);

  // The requests received so far, in order of arrival.
  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();
  // Waits until at least `n` requests have arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far (also those that failed the handshake).
  size_t ConnectionCount() const { return connections_.load(); }
  // Every handshake so far, in order of completion.
  struct Handshake {
    std::chrono::steady_clock::time_point accepted, done;
    bool ok = false;
    bool resumed = false;
  };
  std::vector<Handshake> Handshakes() const;
  // Bytes written by Stream replies so far (TLS payload).
  size_t StreamedBytes() const { return streamed_.load(); }

 private:
  struct Impl;
  void AcceptLoop();
  void Serve(int fd, size_t connection);
  // Waits for the first byte of the next request; false when the connection
  // is to be closed instead (idle limit, a late request, or Stop).
  bool AwaitRequest(int fd, ::ssl_st* ssl, std::chrono::steady_clock::time_point idle_since,
                    std::chrono::steady_clock::time_point handshaken);
  void Stream(::ssl_st* ssl, const Reply& reply);
  Reply Dispatch(const Request& request);
  bool Pause(std::chrono::milliseconds delay);  // false when stopped meanwhile

  Options options_;
  std::shared_ptr<TestPKI> pki_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<size_t> connections_{0};
  std::atomic<size_t> streamed_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::set<int> open_fds_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::thread acceptor_;
  std::map<std::string, Handler> handlers_;
  Handler default_handler_;
  std::vector<Request> requests_;
  std::vector<Handshake> handshakes_;
};

}  // namespace tarsel::testsupport
