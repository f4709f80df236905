#include "pkg/model/code_text.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <atomic>

namespace tarsel::model {
namespace {
std::atomic<bool> g_clear{false};
}  // namespace

std::string CodeFingerprint(std::string_view code) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), digest);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

void SetCodesInClear(bool clear) { g_clear.store(clear, std::memory_order_relaxed); }
bool CodesInClear() { return g_clear.load(std::memory_order_relaxed); }

std::string LoggedCode(std::string_view code) {
  return CodesInClear() ? std::string(code) : CodeFingerprint(code);
}

}  // namespace tarsel::model
