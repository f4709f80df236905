// The TLS side of the events client: one context per installed settings,
// shared by every thread, with its trust store and a cache of resumable
// sessions (one per events-service host and port).
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "helvox/pkg/core/errors.hpp"
#include "pkg/client/settings.hpp"
#include "pkg/client/url.hpp"

namespace tarsel::client {

class TlsContext {
 public:
  // Trusts the certificates of `ca_pem` and the system store. The system
  // store is the hashed certificate folder (OpenSSL's default, on Debian
  // /etc/ssl/certs, or $SSL_CERT_DIR): a certificate is read from it only when
  // a chain needs it, instead of parsing the whole bundle up front.
  static helvox::Result<std::shared_ptr<TlsContext>> Create(const std::string& ca_pem);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  boost::asio::ssl::context& asio() { return ctx_; }

  // Sets up `ssl` for a connection to `url`'s host and port: server name,
  // host-name or IP-address check, and the session kept for that host and
  // port (if any), so the handshake can resume it.
  helvox::Error Prepare(SSL* ssl, const Url& url);
  // Drops the kept sessions of `url`'s host and port (after a failed exchange).
  void Forget(const Url& url);
  // How many hosts have a kept session.
  size_t KeptSessions();

 private:
  TlsContext();
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);
  static int Verify(X509_STORE_CTX* store, void* self);
  void Keep(const std::string& key, SSL_SESSION* session);

  boost::asio::ssl::context ctx_;
  std::mutex mu_;
  // "host:port" -> owned references, oldest first. A TLS 1.3 server sends
  // several single-use tickets per handshake: keeping a few lets two
  // connections that start at once (the heartbeat and the prepared one) both
  // resume.
  std::map<std::string, std::vector<SSL_SESSION*>> sessions_;
  // Held while a chain is verified. libcrypto fills a trusted certificate's
  // cached extension fields (its key identifier) the first time a chain uses
  // it, and another handshake may read them meanwhile: two verifications
  // never run at once. Resumed sessions skip verification.
  std::mutex verify_mu_;
};

// The TLS context for settings `s`: made once per settings generation, so a
// changed CA file or URL never resumes a session made under the old ones.
helvox::Result<std::shared_ptr<TlsContext>> TlsContextFor(const ActiveSettings& s);

// "`what`: " and the text of OpenSSL's oldest queued error ("unknown error"
// when none); the queue is cleared.
std::string OpenSSLError(std::string_view what);

// How many certificates PEM `text` holds.
int CountPEMCertificates(const std::string& text);

}  // namespace tarsel::client
