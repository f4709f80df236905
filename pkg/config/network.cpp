#include "pkg/config/network.hpp"

#include <fmt/format.h>
#include <arpa/inet.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "helvox/pkg/core/safe_text.hpp"
#include "pkg/config/files.hpp"
#include "pkg/config/state.hpp"
#include "pkg/config/toml_tree.hpp"

namespace tarsel::config {
namespace {

using helvox::Error;
using helvox::Errorf;

constexpr mode_t kNewFileMode = 0600;

// Serialises rewrites of the custom file; the later call wins.
std::mutex& WriteMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// The file to rewrite: the custom file, or what it links to.
helvox::Result<std::string> TargetOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return PathError("resolve", path, errno);
  return std::string(resolved);
}

// The existing settings of the custom file (empty when it does not exist yet)
// and the permission bits to give the new one.
helvox::Result<toml::table> ReadExisting(const std::string& path, mode_t& mode) {
  mode = kNewFileMode;
  auto text = ReadSmallFile(path);
  if (!text) {
    if (helvox::Is(text.error(), ErrNotExist)) return toml::table{};
    return text.error();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777 & ~static_cast<mode_t>(S_IWOTH);
  auto table = ParseTOML(*text, path);
  if (!table) return Errorf("refusing to replace %s: %w", path, table.error());
  return table;
}

bool IsIPLiteral(const std::string& s) {
  if (s.find('\0') != std::string::npos) return false;  // inet_pton would stop there
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// A host name of RFC 1123 labels. The last label may not be all digits, so a
// mistyped address such as 10.0.0.256 is not taken for a name.
bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > kMaxHostNameBytes) return false;
  std::string_view last;
  for (size_t start = 0; start <= s.size();) {
    size_t dot = std::min(s.find('.', start), s.size());
    last = s.substr(start, dot - start);
    if (!IsLabel(last)) return false;
    start = dot + 1;
  }
  return last.find_first_not_of("0123456789") != std::string_view::npos;
}

Error WriteServer(const std::string& custom, const helvox::model::Network& network) {
  auto target = TargetOf(custom);
  if (!target) return target.error();
  mode_t mode = kNewFileMode;
  auto table = ReadExisting(*target, mode);
  if (!table) return table.error();
  SetPath(*table, "server.ip", network.ip);
  SetPath(*table, "server.port", static_cast<int64_t>(network.port));
  std::string text = FormatTOML(*table);
  if (text.size() > kMaxConfigFileBytes) {
    return Errorf("%s would grow to %d bytes, more than the %d that are read at start",
                  *target, static_cast<int64_t>(text.size()),
                  static_cast<int64_t>(kMaxConfigFileBytes));
  }
  return ReplaceFileAtomically(*target, text, mode);
}

}  // namespace

Error CheckServerAddress(const std::string& ip, uint32_t port) {
  if (port > 65535) {
    return Errorf("invalid server address: port %d is not between 1 and 65535",
                  static_cast<int64_t>(port));
  }
  if (ip.empty() || IsIPLiteral(ip) || IsHostName(ip)) return {};
  if (ip.size() > kMaxHostNameBytes) {
    return Errorf("invalid server address: ip of %d bytes is longer than a host name may be (%d)",
                  static_cast<int64_t>(ip.size()), static_cast<int64_t>(kMaxHostNameBytes));
  }
  return Errorf("invalid server address: ip %s is neither an IP address nor a host name",
                helvox::QuoteText(ip));
}

Error SetServer(const helvox::model::Network* network) {
  if (network == nullptr) return Error::New("network is nil");
  if (auto err = CheckServerAddress(network->ip, network->port)) return err;
  std::lock_guard lock(WriteMutex());
  const std::string folder = CurrentPaths().Config;
  if (folder.empty()) {
    return Errorf("could not update server settings: %w",
                  Error::New("no configuration folder (the configuration is not loaded)"));
  }
  if (auto err = WriteServer(JoinPath(folder, "app.toml"), *network)) {
    return Errorf("could not update server settings: %w", err);
  }
  detail::Put(&detail::State::server, ServerSettings{network->ip, network->port});
  fmt::print("{} {}\n", network->ip, network->port);
  std::fflush(stdout);
  return {};
}

}  // namespace tarsel::config
