// TOML text for the configuration files that tests and tools write.
#pragma once

#include <string>

namespace tarsel::testsupport {

// `s` as a TOML basic string, quoted, with quotes and backslashes escaped.
inline std::string TomlString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace tarsel::testsupport
