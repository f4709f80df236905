// Small file-system helpers of the configuration.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::config {

// The cause when a file or folder does not exist.
inline const helvox::Error ErrNotExist = helvox::Error::New("no such file or directory");

// "open /x: no such file or directory" (wrapping ErrNotExist) or "open /x: <reason>".
helvox::Error PathError(std::string_view op, std::string_view path, int errnum);

// The largest configuration file the loader reads, and so the largest custom
// file SetServer may write.
inline constexpr size_t kMaxConfigFileBytes = 4 << 20;

// The whole content of a regular file of at most kMaxConfigFileBytes.
helvox::Result<std::string> ReadSmallFile(const std::string& path);
// Creates `path` and its missing parents with `mode` (before the umask).
helvox::Error MakeDirs(const std::string& path, mode_t mode);
// The folder that holds the running executable.
helvox::Result<std::string> ExecutableDir();
// "a/b" from "a" and "b", without doubled slashes.
std::string JoinPath(std::string_view folder, std::string_view name);

// Replaces the file at `path` with `content` so that a crash at any moment
// leaves either the old or the new file whole: the content goes to a
// temporary file in the same folder, which is synced, given `mode` (and, when
// running as root, the old file's owner) and renamed over `path`; then the
// folder is synced. Stale temporary files of earlier crashes are removed.
helvox::Error ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode);

}  // namespace tarsel::config
