/*
 * Rewrites the server address in app.toml and then in the shared state. SetServer validates the
 * address, takes the mutex, and has WriteServer resolve links, read and parse the file, set two
 * keys and replace it. The state changes only after the file does, so a failed write leaves the
 * running address alone. The lock spans the whole cycle; otherwise two calls could start from the
 * same old file and one change would be lost.
 */
#include "pkg/config/network.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pkg/config/config.hpp"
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
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static auto* mu = new std::mutex();
  return *mu;
}

// The file to rewrite: the custom file, or what it links to.
helvox::Result<std::string> TargetOf(const std::string& path) {
  struct stat st {};
  // Renaming over a link would replace the link and leave the file behind it unchanged. A path
  // that lstat cannot find is returned as it is, ready to be created.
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
    // Only a missing file may start from an empty table; doing so after another read error would
    // replace all existing settings with the two server keys.
    if (helvox::Is(text.error(), ErrNotExist)) return toml::table{};
    return text.error();
  }
  struct stat st {};
  // For example, 0666 becomes 0664; the 0777 mask also drops the set-user-ID, set-group-ID and
  // sticky bits.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777 & ~static_cast<mode_t>(S_IWOTH);
  auto table = ParseTOML(*text, path);
  if (!table) return Errorf("refusing to replace %s: %w", path, table.error());
  return table;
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

Error SetServer(const helvox::model::Network* network) {
  if (network == nullptr) return Error::New("network is nil");
  if (auto err = CheckServerAddress(network->ip, network->port)) return err;
  std::lock_guard lock(WriteMutex());
  const std::string folder = CurrentPaths().Config;
  if (folder.empty()) {
    return Errorf("could not update server settings: %w",
                  Error::New("no configuration folder (the configuration is not loaded)"));
  }
  if (auto made = createPath(folder); !made) {
    return Errorf("could not update server settings: %w", made.error());
  }
  if (auto err = WriteServer(JoinPath(folder, "app.toml"), *network)) {
    return Errorf("could not update server settings: %w", err);
  }
  detail::Put(&detail::State::server, ServerSettings{network->ip, network->port});
  fmt::print("{} {}\n", network->ip, network->port);
  // Output to a pipe is normally buffered, so without the flush a reading process could wait for
  // the line.
  std::fflush(stdout);
  return {};
}

}  // namespace tarsel::config
