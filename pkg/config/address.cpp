#include <arpa/inet.h>

#include <algorithm>
#include <string_view>

#include "helvox/pkg/core/safe_text.hpp"
#include "pkg/config/network.hpp"

namespace tarsel::config {
namespace {

using helvox::Errorf;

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

// All digits, or "0x" and hexadecimal digits: what a resolver may read as
// part of an IPv4 address.
bool IsNumericLabel(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return label.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
  }
  return label.find_first_not_of("0123456789") == std::string_view::npos;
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
  return !IsNumericLabel(last);
}

}  // namespace

bool IsHostOrAddress(const std::string& host) { return IsIPLiteral(host) || IsHostName(host); }

helvox::Error CheckServerAddress(const std::string& ip, uint32_t port) {
  if (port > 65535) {
    return Errorf("invalid server address: port %d is not between 1 and 65535",
                  static_cast<int64_t>(port));
  }
  if (ip.empty() || IsHostOrAddress(ip)) return {};
  if (ip.size() > kMaxHostNameBytes) {
    return Errorf("invalid server address: ip of %d bytes is longer than a host name may be (%d)",
                  static_cast<int64_t>(ip.size()), static_cast<int64_t>(kMaxHostNameBytes));
  }
  return Errorf("invalid server address: ip %s is neither an IP address nor a host name",
                helvox::QuoteText(ip));
}

}  // namespace tarsel::config
