/*
 * Encrypts short texts for the holder of one RSA certificate. Load reads the certificate and
 * refuses unsuitable keys, so Seal can rely on an RSA key of at least 2048 bits. Seal builds a new
 * CMS message for each call, writes it as DER into memory and returns it as base64; calls share
 * only the certificate.
 */
#include "pkg/journal/seal.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>

namespace tarsel::journal {
namespace {

// Reports the earliest queued OpenSSL error and clears the rest, so that a later failure is not
// explained by a stale one.
helvox::Error OpenSslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = {};
  if (code) ERR_error_string_n(code, text, sizeof text);
  return helvox::Errorf("%s%s%s", what, code ? ": " : "", text);
}

// Each started group of 3 bytes takes 4 characters, plus the NUL that EVP_EncodeBlock writes: 32
// bytes need 45, and the resize leaves 44.
std::string Base64(const unsigned char* data, int size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
  out.resize(n);
  return out;
}

}  // namespace

helvox::Result<std::shared_ptr<const Sealer>> Sealer::Load(const std::string& pem_file) {
  auto fail = [&](const helvox::Error& err) -> helvox::Result<std::shared_ptr<const Sealer>> {
    return helvox::Errorf("can't read the seal certificate %s: %w", pem_file, err);
  };
  FILE* f = std::fopen(pem_file.c_str(), "re");
  if (!f) return fail(helvox::Error::New("can't open the file"));
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return fail(OpenSslError("no PEM certificate"));
  // The sealer owns the certificate from here on, so the early returns below free it too.
  std::shared_ptr<const Sealer> sealer(new Sealer(cert));
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return fail(helvox::Error::New("the certificate's key is not an RSA key"));
  }
  if (EVP_PKEY_get_bits(key) < 2048) {
    return fail(helvox::Errorf("the RSA key has %d bits, at least 2048 are needed",
                               EVP_PKEY_get_bits(key)));
  }
  return sealer;
}

Sealer::~Sealer() { X509_free(cert_); }

helvox::Result<std::string> Sealer::Seal(std::string_view code) const {
  auto fail = [](const char* what) -> helvox::Result<std::string> {
    return helvox::Errorf("can't seal the code: %w", OpenSslError(what));
  };
  STACK_OF(X509)* certs = sk_X509_new_null();
  BIO* in = BIO_new_mem_buf(code.data(), static_cast<int>(code.size()));
  BIO* out = BIO_new(BIO_s_mem());
  CMS_ContentInfo* cms = nullptr;
  // Holds references, not copies, because cms is still null here and gets its value later; each
  // return then frees what exists by that time.
  struct Release {
    STACK_OF(X509) * &certs;
    BIO*& in;
    BIO*& out;
    CMS_ContentInfo*& cms;
    ~Release() {
      sk_X509_free(certs);  // the certificate itself stays the sealer's
      BIO_free(in);
      BIO_free(out);
      CMS_ContentInfo_free(cms);
    }
  } release{certs, in, out, cms};
  if (!certs || !in || !out || !sk_X509_push(certs, cert_)) return fail("out of memory");
  // CMS_PARTIAL leaves the message open until CMS_final, so the recipient can still be added;
  // CMS_KEY_PARAM provides the key context on which OAEP is set.
  constexpr unsigned kFlags = CMS_BINARY | CMS_PARTIAL | CMS_KEY_PARAM;
  cms = CMS_encrypt(nullptr, nullptr, EVP_aes_256_cbc(), kFlags);
  if (!cms) return fail("CMS_encrypt");
  CMS_RecipientInfo* ri = CMS_add1_recipient_cert(cms, cert_, kFlags);
  if (!ri) return fail("CMS_add1_recipient_cert");
  EVP_PKEY_CTX* pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
  if (!pctx || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(pctx, EVP_sha256()) <= 0) {
    return fail("RSA-OAEP parameters");
  }
  if (CMS_final(cms, in, nullptr, CMS_BINARY) != 1) return fail("CMS_final");
  if (i2d_CMS_bio(out, cms) != 1) return fail("i2d_CMS_bio");
  char* der = nullptr;
  // der points into the memory of out, so the base64 copy has to be made before release runs.
  long size = BIO_get_mem_data(out, &der);
  return Base64(reinterpret_cast<const unsigned char*>(der), static_cast<int>(size));
}

}  // namespace tarsel::journal
