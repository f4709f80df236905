// The parts of an https URL that one exchange needs.
#pragma once

#include <cstdint>
#include <string>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::client {

struct Url {
  std::string scheme;  // lower case: "https"
  std::string host;    // a name or an IP literal, without brackets
  bool ip_literal = false;
  uint16_t port = 443;
  std::string target;  // path, query and fragment as written; "/" when empty
  std::string query;   // without "?"
  std::string fragment;
};

// Splits an absolute URL "scheme://host[:port][/path][?query][#fragment]".
// Refuses user information, an empty or malformed host (the configuration's
// host rule, config::IsHostOrAddress, for hosts outside brackets), a bad port
// and blanks or control characters anywhere. Any scheme is split; callers check it.
helvox::Result<Url> ParseUrl(const std::string& text);

}  // namespace tarsel::client
