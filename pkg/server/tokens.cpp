/*
 * Keeps API tokens as lines of a name and a SHA-256 hash, so a presented token is checked by
 * hashing it and comparing. AddToken and RemoveToken edit the file and share the line parser with
 * TokenFile, the service's reader. There, Refresh compares a stamp of the file with the last one
 * and calls Load when they differ; Match then searches the entries Load left. Both take mu_, which
 * guards the stamp, the status and the entries.
 */
#include "pkg/server/tokens.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "helvox/pkg/core/finally.hpp"
#include "helvox/pkg/core/json_text.hpp"
#include "helvox/pkg/log/log.hpp"

namespace tarsel::server {

using helvox::Error;
using helvox::Errorf;

namespace {

// What the service reads of a tokens file at most.
constexpr off_t kLargestFile = 1 << 20;

// Taking off "\r" lets a file with Windows line ends parse like any other; "\n" isn't in the set
// because lines are already split at it.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes exactly 64 digits of either case, two per byte: "3f" gives 3 * 16 + 15 = 63. A wrong
// length or a character that isn't a digit gives nothing, so no partly filled hash gets out.
std::optional<TokenHash> ParseHex(std::string_view hex) {
  TokenHash hash{};
  if (hex.size() != hash.size() * 2) return std::nullopt;
  for (size_t i = 0; i < hash.size(); ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    hash[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return hash;
}

// The entry of one line; nothing for a comment or a blank line; `*bad` for
// any other line.
std::optional<TokenEntry> ParseLine(std::string_view line, bool* bad) {
  *bad = false;
  if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  line = Trim(line);
  if (line.empty()) return std::nullopt;
  size_t gap = line.find_first_of(" \t");
  std::string_view name = line.substr(0, gap);
  std::string_view digits = gap == std::string_view::npos ? "" : Trim(line.substr(gap));
  auto parsed = ParseHex(digits);
  if (!ValidTokenName(name) || !parsed) {
    *bad = true;
    return std::nullopt;
  }
  return TokenEntry{std::string(name), *parsed};
}

std::string Base64URL(const unsigned char* data, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Leftover bits are padded with zeros on the right. For 32 bytes, 256 bits make 42 characters
  // and leave 4 bits, which are shifted by 2 into the 43rd.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

helvox::Result<std::string> ReadAll(int fd, const std::string& file) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("can't read %s: %s", file, std::strerror(errno));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    if (static_cast<off_t>(text.size()) > kLargestFile) {
      return Errorf("can't read %s: larger than 1 MiB", file);
    }
  }
}

// The text of `file`; "" when it does not exist.
helvox::Result<std::string> ReadIfThere(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::string();
  if (fd < 0) return Errorf("can't open %s: %s", file, std::strerror(errno));
  helvox::Finally closing([fd] { ::close(fd); });
  return ReadAll(fd, file);
}

// Execute bits don't count: 0600 and 0711 pass as private, 0640 doesn't, as it shares 040 with the
// mask 066.
bool NotPrivate(mode_t mode) {
  return (mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0;
}

Error NotPrivateError(const std::string& file) {
  return Errorf("tokens file %s is readable or writable by group or others (chmod 600 it)", file);
}

// A write may take fewer bytes than asked, so the loop goes on with the rest. The fsync flushes
// the data to storage before AddToken hands out the token or RemoveToken renames the file.
Error WriteAll(int fd, std::string_view text, const std::string& file) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("can't write %s: %s", file, std::strerror(errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return Errorf("can't write %s: %s", file, std::strerror(errno));
  return {};
}

}  // namespace

// Spaces, tabs and '#' are refused because ParseLine splits at them; a name accepted here
// therefore reads back as written.
bool ValidTokenName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<TokenEntry> ParseTokens(std::string_view text, std::vector<int>* skipped) {
  std::vector<TokenEntry> entries;
  int number = 0;
  while (!text.empty() || number == 0) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    bool bad = false;
    if (auto entry = ParseLine(line, &bad)) entries.push_back(std::move(*entry));
    if (bad && skipped) skipped->push_back(number);
    if (end == std::string_view::npos) break;
  }
  return entries;
}

TokenHash HashToken(std::string_view token) {
  TokenHash hash{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), hash.data());
  return hash;
}

std::string HexHash(const TokenHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : hash) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

helvox::Result<std::string> AddToken(const std::string& file, const std::string& name) {
  if (!ValidTokenName(name)) {
    return Errorf("token name %s: want 1 to 64 letters, digits, \".\", \"_\" or \"-\"",
                  helvox::QuoteJSON(name));
  }
  // O_APPEND puts the new line at the end wherever ReadAll left the offset, and O_NOFOLLOW refuses
  // a symbolic link as the last part of the path.
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("can't open %s: %s", file, std::strerror(errno));
  helvox::Finally closing([fd] { ::close(fd); });
  struct stat st{};
  // Looks at the open descriptor, so the mode checked is that of the very file that gets written.
  if (::fstat(fd, &st) != 0) return Errorf("can't look at %s: %s", file, std::strerror(errno));
  if (NotPrivate(st.st_mode)) return NotPrivateError(file);
  auto text = ReadAll(fd, file);
  if (!text.ok()) return text.error();
  for (const auto& entry : ParseTokens(*text, nullptr)) {
    if (entry.name == name) {
      return Errorf("a token named %s is in %s already (remove it first)",
                    helvox::QuoteJSON(name), file);
    }
  }
  unsigned char secret[32];
  if (RAND_bytes(secret, sizeof secret) != 1) return Error::New("can't make a random token");
  std::string token = Base64URL(secret, sizeof secret);
  OPENSSL_cleanse(secret, sizeof secret);
  std::string line = name + " " + HexHash(HashToken(token)) + "\n";
  // If the last line lacks its line end, the new entry would otherwise run on from it and not
  // parse.
  if (!text->empty() && text->back() != '\n') line = "\n" + line;
  if (Error err = WriteAll(fd, line, file)) return err;
  return token;
}

Error RemoveToken(const std::string& file, const std::string& name) {
  auto text = ReadIfThere(file);
  if (!text.ok()) return text.error();
  std::string kept;
  bool found = false;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    bool bad = false;
    auto entry = ParseLine(line, &bad);
    if (entry && entry->name == name) {
      found = true;
      continue;
    }
    kept += line + "\n";
  }
  if (!found) return Errorf("no token named %s in %s", helvox::QuoteJSON(name), file);

  std::filesystem::path target(file);
  // The temporary file sits in the same folder because rename can replace a file in one step just
  // within one file system. A file named tokens gets a name like .tokens.Ab3xYz.
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());  // 0600
  if (fd < 0) return Errorf("can't write %s: %s", file, std::strerror(errno));
  Error err = WriteAll(fd, kept, temp);
  ::close(fd);
  // Renamed after a complete write alone; on a failure the old file stays as it was and the
  // temporary one is removed.
  if (!err && ::rename(temp.c_str(), file.c_str()) != 0) {
    err = Errorf("can't replace %s: %s", file, std::strerror(errno));
  }
  if (err) ::unlink(temp.c_str());
  return err;
}

// ---------------------------------------------------------------------------

bool TokenFile::Stamp::operator==(const Stamp& o) const {
  // The mode is compared because a chmod changes neither size nor modification time; the inode
  // catches a file replaced by rename, as RemoveToken does.
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && mode == o.mode;
}

TokenFile::TokenFile(std::string path) : path_(std::move(path)) {}

TokenFile::Status TokenFile::Refresh() {
  std::lock_guard lock(mu_);
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) {
    std::string error = Errorf("can't read tokens file %s: %s", path_, std::strerror(errno))
                            .Message();
    // Logs when the file has just been lost or the reason is new, so repeated calls with the same
    // failure stay quiet.
    if (stamp_ || status_.error != error) {
      helvox::log::Error().Str("error", error).Msg("no API tokens: every token is refused");
    }
    // Without a stamp the next successful stat leads to Load, even if the same file comes back
    // unchanged.
    stamp_.reset();
    entries_.clear();
    status_ = Status{.error = error};
    return status_;
  }
  Stamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_mode};
  if (!stamp_ || !(*stamp_ == stamp)) Load(stamp);
  return status_;
}

// Called by Refresh with mu_ held. The stamp was taken before the file is read, so a change in
// between shows up as a difference at the next Refresh.
void TokenFile::Load(const Stamp& stamp) {
  // Has to be worked out before the next lines overwrite the stamp and the status it looks at.
  bool first = !stamp_ && status_.error.empty();
  stamp_ = stamp;
  entries_.clear();
  status_ = Status{};
  status_.private_ = !NotPrivate(stamp.mode);
  auto text = ReadIfThere(path_);
  if (!text.ok()) {
    status_.error = text.error().Message();
    helvox::log::Error().Err(text.error()).Msg("no API tokens: every token is refused");
    return;
  }
  std::vector<int> skipped;
  entries_ = ParseTokens(*text, &skipped);
  status_.readable = true;
  status_.tokens = entries_.size();
  for (int line : skipped) {
    helvox::log::Warn().Str("file", path_).Int("line", line).Msg(
        "tokens file: line skipped (want NAME and 64 hexadecimal digits)");
  }
  if (!status_.private_) {
    helvox::log::Error().Err(NotPrivateError(path_)).Msg(
        "state-changing API requests are refused: tokens file is not private");
  }
  helvox::log::Info()
      .Str("file", path_)
      .Int("tokens", static_cast<long long>(entries_.size()))
      .Msg(first ? "API tokens read" : "API tokens read again");
}

std::optional<std::string> TokenFile::Match(std::string_view token) {
  TokenHash presented = HashToken(token);
  std::lock_guard lock(mu_);
  const TokenEntry* found = nullptr;
  // Every entry is compared, the same way, whichever matches.
  for (const auto& entry : entries_) {
    bool same = CRYPTO_memcmp(entry.hash.data(), presented.data(), presented.size()) == 0;
    if (same && found == nullptr) found = &entry;
  }
  if (found == nullptr) return std::nullopt;
  // Copies the name while the lock is still held, as a later Load may free the entry.
  return found->name;
}

}  // namespace tarsel::server
