// Holders as the offline store knows them: the HMAC-SHA256 of the code under
// a key of this terminal, so that a copied disk yields no usable code.
//
//   auto key = offline::LoadOrMakeKey("/var/lib/Orbin/oxa/offline.key");
//   std::string holder = offline::HolderOf(*key, code);   // 64 hex digits
//
// The key is 32 random bytes in a file of mode 0600, made on first use; a
// file of another length is refused. Errors: "can't make the offline key %s:
// %w", "can't read the offline key %s: %w".
#pragma once

#include <string>
#include <string_view>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::offline {

inline constexpr size_t kKeyBytes = 32;

struct HolderKey {
  std::string bytes;  // kKeyBytes raw bytes
};

// Reads the key in `file`, or makes it when the file does not exist: written
// whole and synced to a unique temporary file beside it, then linked to its
// name (never replacing a key another process made meanwhile) and the folder
// synced, so that neither a crash nor two processes at once leave an empty or
// short key. A key file that is empty or short is an error, never a key.
helvox::Result<HolderKey> LoadOrMakeKey(const std::string& file);

// The holder of `code`: HMAC-SHA256(key, code) in lower-case hex.
std::string HolderOf(const HolderKey& key, std::string_view code);

// Lower-case hex of `bytes`, and back (text that is not hex comes back as it is).
std::string ToHex(std::string_view bytes);
std::string FromHex(std::string_view hex);

}  // namespace tarsel::offline
