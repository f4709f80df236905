// API tokens: the tokens file and what the service and `tarsel token` do with it.
//
// The file (setting api.tokens) has one token per line:
//
//   # the guard console
//   console 3f1c...e9   (64 hexadecimal digits)
//
// NAME is 1 to 64 letters, digits, ".", "_" or "-"; the digits are the
// SHA-256 of the token exactly as a client sends it (its base64url text), in
// lower case. `#` starts a comment; blank lines are ignored; a line of another
// form is skipped with a warning naming its line number. The file never holds
// a token, and nothing here writes one anywhere but to the caller.
//
// A token is 32 random bytes (OpenSSL's RAND_bytes) as unpadded base64url text
// (43 characters).
//
// Threads: TokenFile may be used from many threads; the other functions keep
// no state.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::server {

using TokenHash = std::array<unsigned char, 32>;

struct TokenEntry {
  std::string name;
  TokenHash hash{};
};

// The file's entries; `skipped` gets the numbers of the lines that were not
// entries, comments or blank.
std::vector<TokenEntry> ParseTokens(std::string_view text, std::vector<int>* skipped);

bool ValidTokenName(std::string_view name);
// The SHA-256 of `token`, and its lower-case hexadecimal text.
TokenHash HashToken(std::string_view token);
std::string HexHash(const TokenHash& hash);

// Makes a token, appends its line to `file` (made 0600 when missing) and
// returns the token. Refuses a malformed or existing name, and a file that
// its group or others may read or write.
helvox::Result<std::string> AddToken(const std::string& file, const std::string& name);
// Takes the lines of `name` out of `file` (comments and other lines stay;
// the file is replaced at once, 0600). "no token named %q in %s" when it has none.
helvox::Error RemoveToken(const std::string& file, const std::string& name);

// The service's view of the tokens file: looked at again on every use, and
// read again when it changed (another file, size, modification time or mode),
// so a removed token stops working with the next request.
class TokenFile {
 public:
  struct Status {
    bool readable = false;  // read and parsed
    bool private_ = false;  // neither group nor others may read or write it
    std::string error;      // why it cannot be read; "" when it can
    size_t tokens = 0;
  };

  explicit TokenFile(std::string path);

  const std::string& path() const { return path_; }
  // Looks at the file (reading it again when changed) and tells how it is.
  Status Refresh();
  // The name of the token `token`, compared with every entry in constant
  // time; nothing when no entry matches. Uses the entries of the last Refresh.
  std::optional<std::string> Match(std::string_view token);

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    mode_t mode = 0;
    bool operator==(const Stamp& o) const;
  };
  void Load(const Stamp& stamp);

  const std::string path_;
  std::mutex mu_;
  std::optional<Stamp> stamp_;  // of what entries_ were read from; none: not read
  Status status_;
  std::vector<TokenEntry> entries_;
};

}  // namespace tarsel::server
