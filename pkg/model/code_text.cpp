#include "pkg/model/code_text.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>

namespace tarsel::model {
namespace {
std::atomic<bool> g_clear{false};

// SHA-256 fetched from the provider once: the one-shot SHA256() looks the
// algorithm up afresh at every call, which costs more than the digest of a
// short code. Kept for the life of the process.
const EVP_MD* Sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
}  // namespace

std::string CodeFingerprint(std::string_view code) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const EVP_MD* md = Sha256();
  if (md == nullptr ||
      EVP_Digest(code.data(), code.size(), digest, &length, md, nullptr) != 1 ||
      length != SHA256_DIGEST_LENGTH) {
    SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), digest);
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

void SetCodesInClear(bool clear) { g_clear.store(clear, std::memory_order_relaxed); }
bool CodesInClear() { return g_clear.load(std::memory_order_relaxed); }

std::string LoggedCode(std::string_view code) {
  return CodesInClear() ? std::string(code) : CodeFingerprint(code);
}

}  // namespace tarsel::model
