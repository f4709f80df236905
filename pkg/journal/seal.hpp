// Sealing a scanned code for the site's service: a DER CMS EnvelopedData
// (RFC 5652) for the service's certificate, AES-256-CBC content encryption
// and RSA-OAEP (SHA-256) key transport, as base64 text. The service opens it
// with `openssl cms -decrypt -inform DER -inkey key.pem`; the terminal keeps
// nothing that could open it.
//
// Errors: "can't read the seal certificate %s: %w" (missing, not PEM, no RSA
// key, key shorter than 2048 bits), "can't seal the code: %w".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "helvox/pkg/core/errors.hpp"

typedef struct x509_st X509;

namespace tarsel::journal {

class Sealer {
 public:
  static helvox::Result<std::shared_ptr<const Sealer>> Load(const std::string& pem_file);
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  // Thread-safe.
  helvox::Result<std::string> Seal(std::string_view code) const;

 private:
  explicit Sealer(X509* cert) : cert_(cert) {}
  X509* cert_;
};

}  // namespace tarsel::journal
