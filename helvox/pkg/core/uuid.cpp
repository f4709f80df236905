#include "helvox/pkg/core/uuid.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace helvox {
namespace {

// The canonical text of 16 bytes with `version` and the variant (10xx) set.
std::string Canonical(unsigned char* bytes, unsigned char version) {
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | (version << 4));
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace

// RFC 9562, section 5.5: SHA-1 over the namespace's 16 bytes (all zero for
// the nil namespace) followed by the name; the digest's first 16 bytes.
std::string UUIDv5(std::string_view name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::array<unsigned char, 16> nil{};
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, nil.data(), nil.size()) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1 && length >= 16;
  EVP_MD_CTX_free(ctx);
  if (!ok) digest.fill(0);  // SHA-1 is always there in libcrypto; keep a defined value
  return Canonical(digest.data(), 5);
}

// RFC 9562, section 5.4: 122 random bits.
std::string UUIDv4() {
  std::array<unsigned char, 16> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {  // 16 bytes never block once the pool is up
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    if (n < 0 && errno != EINTR) break;
  }
  return Canonical(bytes.data(), 4);
}

}  // namespace helvox
