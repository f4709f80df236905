/*
 * Builds the TLS context that the connections share, from a certificate and a key file. LoadTLS
 * first settles the cases that need no OpenSSL (no paths, one path, a key file open to others) and
 * then loads the certificate before the key, an order on which its mismatch check relies.
 */
#include "pkg/server/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "pkg/server/tls_context.hpp"

namespace tarsel::server {

using helvox::Error;
using helvox::Errorf;

namespace {

// The reason of the oldest queued OpenSSL error, and the queue cleared.
std::string OpenSSLReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unknown error";
}

}  // namespace

// False alone does not mean private: the caller must also look at `*err`, which is written only on
// failure. Mode 0640 gives true, 0600 and 0711 give false, as execute bits do not count. stat
// follows symbolic links, so the target's mode decides.
bool OpenToOthers(const std::string& path, Error* err) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    *err = Errorf("can't look at %s: %s", path, std::strerror(errno));
    return false;
  }
  return (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0;
}

helvox::Result<std::shared_ptr<TLSContext>> LoadTLS(const std::string& cert_file,
                                                    const std::string& key_file) {
  if (cert_file.empty() && key_file.empty()) return std::shared_ptr<TLSContext>();
  if (cert_file.empty() || key_file.empty()) {
    return Error::New("api.tls_cert and api.tls_key must be set together");
  }
  Error err;
  if (OpenToOthers(key_file, &err)) {
    return Errorf("tls key %s is readable or writable by group or others (chmod 600 it)",
                  key_file);
  }
  if (err) return Errorf("can't load tls key %s: %w", key_file, err);

  auto tls = std::make_shared<TLSContext>();
  SSL_CTX* ctx = tls->asio().native_handle();
  // OpenSSLReason reports the oldest queued error, so a leftover from earlier work on this thread
  // would be blamed on these files.
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // No renegotiation (a client could make the server work at will) and no
  // compression; the server picks the cipher.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return Errorf("can't load tls certificate %s: %s", cert_file, OpenSSLReason());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL compares the key with the certificate already loaded and queues this reason when
    // they differ. Peeking leaves the queue intact for OpenSSLReason below.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return Errorf("tls key %s does not match the certificate", key_file);
    }
    return Errorf("can't load tls key %s: %s", key_file, OpenSSLReason());
  }
  // A key of another type than the certificate's, such as RSA against EC, can load without
  // complaint; this check catches it.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Errorf("tls key %s does not match the certificate", key_file);
  }
  return tls;
}

}  // namespace tarsel::server
