// Splitting a path at its last slash, for the file writers of the library
// and the service.
#pragma once

#include <string>

namespace helvox {

// The folder part of `path`: "." without a slash, "/" for a file at the root.
inline std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The part of `path` after its last slash.
inline std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace helvox
