#include "pkg/client/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string_view>

namespace tarsel::client {
namespace {

using helvox::Error;
using helvox::Errorf;

using Infos = std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)>;

Infos ReadPEM(const std::string& text) {
  auto free_all = [](STACK_OF(X509_INFO)* s) { sk_X509_INFO_pop_free(s, X509_INFO_free); };
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  Infos infos(in ? PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr) : nullptr,
              free_all);
  ERR_clear_error();
  return infos;
}

// The certificates and revocation lists of PEM `text` added to `store`;
// returns how many revocation lists there were.
int AddPEM(X509_STORE* store, const std::string& text) {
  Infos infos = ReadPEM(text);
  int crls = 0;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509) X509_STORE_add_cert(store, info->x509);
    if (info->crl && X509_STORE_add_crl(store, info->crl) == 1) ++crls;
  }
  ERR_clear_error();
  return crls;
}

// With revocation lists in the CA file every certificate of a chain is
// checked against its issuer's list; an issuer without a list there (the
// system store's authorities, usually) is not checked. Any other revocation
// failure stands: a revoked certificate, a list past its next update, not
// yet valid or with a bad signature.
int VerifyWithCRLs(int ok, X509_STORE_CTX* store) {
  if (!ok && X509_STORE_CTX_get_error(store) == X509_V_ERR_UNABLE_TO_GET_CRL) return 1;
  return ok;
}

void CheckRevocation(SSL_CTX* ctx) {
  X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx),
                       X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &VerifyWithCRLs);
}

// TLS 1.3 tickets kept per host and port: OpenSSL servers send two per
// handshake by default.
constexpr size_t kKeptTickets = 4;

std::string KeyOf(const Url& url) { return url.host + ":" + std::to_string(url.port); }

// The TLS context and the session key of one connection, found from its SSL
// object when a session arrives.
struct ConnectionData {
  TlsContext* owner;
  std::string key;
};

void FreeConnectionData(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ConnectionData*>(data);
}

int ConnectionIndex() {
  static const int index =
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeConnectionData);
  return index;
}

}  // namespace

std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

int CountPEMCertificates(const std::string& text) {
  Infos infos = ReadPEM(text);
  int certificates = 0;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
    if (sk_X509_INFO_value(infos.get(), i)->x509) ++certificates;
  }
  return certificates;
}

TlsContext::TlsContext() : ctx_(boost::asio::ssl::context::tls_client) {}

TlsContext::~TlsContext() {
  for (auto& [key, kept] : sessions_) {
    for (SSL_SESSION* session : kept) SSL_SESSION_free(session);
  }
}

helvox::Result<std::shared_ptr<TlsContext>> TlsContext::Create(const std::string& ca_pem) {
  std::shared_ptr<TlsContext> tls(new TlsContext());
  SSL_CTX* ctx = tls->ctx_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_dir(ctx) != 1) {
    return Error::New(OpenSSLError("system certificate folder"));
  }
  if (!ca_pem.empty() && AddPEM(SSL_CTX_get_cert_store(ctx), ca_pem) > 0) CheckRevocation(ctx);
  // A client keeps its sessions itself: OpenSSL's cache is for servers.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsContext::OnNewSession);
  SSL_CTX_set_cert_verify_callback(ctx, &TlsContext::Verify, tls.get());
  return tls;
}

Error TlsContext::Prepare(SSL* ssl, const Url& url) {
  auto data = std::make_unique<ConnectionData>(ConnectionData{this, KeyOf(url)});
  bool ok;
  if (url.ip_literal) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set1_host(ssl, url.host.c_str()) == 1 &&
         SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1;
  }
  if (!ok) return Error::New(OpenSSLError("server name"));
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(data->key);
    std::vector<SSL_SESSION*>* kept = it == sessions_.end() ? nullptr : &it->second;
    // The newest resumable one; those that are not are dropped.
    while (kept && !kept->empty() && !SSL_SESSION_is_resumable(kept->back())) {
      SSL_SESSION_free(kept->back());
      kept->pop_back();
    }
    if (kept && !kept->empty()) {
      SSL_SESSION* session = kept->back();
      SSL_set_session(ssl, session);
      // A TLS 1.3 ticket is for one use; the server sends fresh ones.
      if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
        SSL_SESSION_free(session);
        kept->pop_back();
      }
    }
    if (kept && kept->empty()) sessions_.erase(it);
  }
  // Freed with the SSL object (FreeConnectionData).
  SSL_set_ex_data(ssl, ConnectionIndex(), data.release());
  return Error();
}

void TlsContext::Forget(const Url& url) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(KeyOf(url));
  if (it == sessions_.end()) return;
  for (SSL_SESSION* session : it->second) SSL_SESSION_free(session);
  sessions_.erase(it);
}

size_t TlsContext::KeptSessions() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

int TlsContext::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* data = static_cast<ConnectionData*>(SSL_get_ex_data(ssl, ConnectionIndex()));
  if (data == nullptr) return 0;
  // `session` is also the connection's own, which it reads again when a
  // further ticket arrives: keep a copy, so that another thread dropping the
  // kept one never frees what this connection still reads.
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return 0;
  data->owner->Keep(data->key, copy);
  return 0;  // OpenSSL drops its reference to `session`
}

int TlsContext::Verify(X509_STORE_CTX* store, void* self) {
  std::lock_guard lock(static_cast<TlsContext*>(self)->verify_mu_);
  return X509_verify_cert(store);
}

void TlsContext::Keep(const std::string& key, SSL_SESSION* session) {
  std::lock_guard lock(mu_);
  std::vector<SSL_SESSION*>& kept = sessions_[key];
  // A TLS 1.2 session is resumed again and again: the newest one is enough.
  const bool reusable = SSL_SESSION_get_protocol_version(session) < TLS1_3_VERSION;
  while (!kept.empty() && (reusable || kept.size() >= kKeptTickets)) {
    SSL_SESSION_free(kept.front());
    kept.erase(kept.begin());
  }
  kept.push_back(session);
}

helvox::Result<std::shared_ptr<TlsContext>> TlsContextFor(const ActiveSettings& s) {
  static std::mutex mu;
  static uint64_t made_for = 0;
  static std::shared_ptr<TlsContext>* current = new std::shared_ptr<TlsContext>();
  std::lock_guard lock(mu);
  if (*current && made_for == s.generation) return *current;
  auto made = TlsContext::Create(s.ca_pem);
  if (!made) return made.error();
  *current = *made;
  made_for = s.generation;
  return *current;
}

}  // namespace tarsel::client
