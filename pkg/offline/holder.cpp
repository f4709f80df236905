/*
 * Turns a scanned code into the keyed digest under which the offline store files its grants and
 * counts. LoadOrMakeKey reads the key file, has WriteNewKey create it when it is missing, then
 * reads it again, so the key in use is the one on disk. HolderOf applies that key to a code and
 * passes the raw digest through ToHex. Nothing here is shared between calls except the file
 * itself.
 */
#include "pkg/offline/holder.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarsel::offline {
namespace {

using helvox::Error;
using helvox::Errorf;

Error Errno(int code) { return Error::New(std::strerror(code)); }

helvox::Result<std::string> ReadKey(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno(errno);
  // One byte more than a key, so that a longer file reads as 33 bytes and fails the length test
  // instead of passing as its first 32.
  char buf[kKeyBytes + 1];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // Kept before close(), which may overwrite errno.
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return Errno(read_errno);
  if (static_cast<size_t>(n) != kKeyBytes) {
    return Errorf("want %d bytes, the file has %d", static_cast<int>(kKeyBytes),
                  static_cast<int>(n));
  }
  return std::string(buf, kKeyBytes);
}

// "/a/b.key" gives "/a", "/b.key" gives "/", and a bare "b.key" gives ".".
std::string FolderOf(const std::string& file) {
  auto slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

// Makes the key in a temporary file of its own (mkstemp: unique, mode 0600),
// written whole and synced, then links it to its name and syncs the folder.
// link() never replaces: when another process (the service beside `tarsel
// offline`) made the key meanwhile, that key stays and this one is dropped.
Error WriteNewKey(const std::string& file) {
  unsigned char key[kKeyBytes];
  if (RAND_bytes(key, sizeof key) != 1) return Error::New("no random bytes");
  std::string tmp = file + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Errno(errno);
  // The sync comes before the link, so the final name can't appear ahead of the key's bytes after
  // a crash.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) && ::fsync(fd) == 0;
  int write_errno = errno;
  ::close(fd);
  if (ok && ::link(tmp.c_str(), file.c_str()) != 0 && errno != EEXIST) {
    ok = false;
    write_errno = errno;
  }
  ::unlink(tmp.c_str());
  if (!ok) return Errno(write_errno);
  // Syncing the file doesn't cover its directory entry; the folder needs its own sync for the new
  // name to survive a power cut.
  int dir = ::open(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Errno(errno);
  int synced = ::fsync(dir);
  int sync_errno = errno;
  ::close(dir);
  return synced == 0 ? Error() : Errno(sync_errno);
}

}  // namespace

helvox::Result<HolderKey> LoadOrMakeKey(const std::string& file) {
  auto key = ReadKey(file);
  if (!key.ok()) {
    // Only a missing file leads to a new key. One that is unreadable or of the wrong length stays
    // an error, since holders stored under the old key would no longer match.
    if (::access(file.c_str(), F_OK) != 0 && errno == ENOENT) {
      if (Error err = WriteNewKey(file)) {
        return Errorf("can't make the offline key %s: %w", file, err);
      }
    }
    // Made here, or by another process since the first read.
    key = ReadKey(file);
  }
  if (!key.ok()) return Errorf("can't read the offline key %s: %w", file, key.error());
  return HolderKey{*key};
}

std::string HolderOf(const HolderKey& key, std::string_view code) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.bytes.data(), static_cast<int>(key.bytes.size()),
       reinterpret_cast<const unsigned char*>(code.data()), code.size(), mac, &size);
  return ToHex(std::string_view(reinterpret_cast<const char*>(mac), size));
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would index before kDigits; 0xAF gives "af".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::string(hex);
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::string(hex);
    // "4a" becomes 4 * 16 + 10 = 74, the byte 'J'.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace tarsel::offline
