/*
 * Turns the text of a URL into a Url record and refuses text it cannot split cleanly. ParseUrl
 * works from left to right: it cuts off the scheme, passes the part up to the first "/", "?" or
 * "#" to ParseAuthority, and divides the remainder into target, query and fragment. ParseAuthority
 * fills host, port and ip_literal and leaves the port at its default when none is written. Scheme
 * and host end up in lower case; the remainder keeps its case.
 */
#include "pkg/client/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "helvox/pkg/core/json_text.hpp"
#include "pkg/config/network.hpp"

namespace tarsel::client {
namespace {

using helvox::Error;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ParsePort(std::string_view text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses "44a", where from_chars stops early without an error. Five digits can
  // still exceed a port, so 70000 needs the range test.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

// Splits "host[:port]" or "[v6][:port]" into `url`.
Error ParseAuthority(std::string_view authority, Url* url) {
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::New("unclosed IPv6 address");
    // For "[::1]:8443" the bracket closes at 4, which gives the host "::1" and the rest ":8443".
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return Error::New("bad port");
    if (!rest.empty()) port = rest.substr(1);
    in6_addr v6;
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) {
      return Error::New("bad IPv6 address");
    }
    url->ip_literal = true;
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return Error::New("no host");
    // One reading for the resolver and the certificate check alike.
    if (!config::IsHostOrAddress(std::string(host))) {
      return helvox::Errorf("host %s is neither an IPv4 address in dotted decimal nor a host name",
                            helvox::QuoteJSON(host));
    }
    in_addr v4;
    url->ip_literal = inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
  }
  // A colon with nothing after it still sets `port`, so "host:" is refused and does not fall back
  // to 443.
  if (port && !ParsePort(*port, &url->port)) return Error::New("bad port");
  url->host = std::string(host);
  std::transform(url->host.begin(), url->host.end(), url->host.begin(), Lower);
  return Error();
}

}  // namespace

helvox::Result<Url> ParseUrl(const std::string& text) {
  // The cast keeps bytes from 0x80 up from counting as negative and so as control characters.
  // Refusing NUL here matters later: inet_pton takes a C string and would stop at it.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
    return Error::New("blank or control character");
  }
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !IsAlpha(text[0])) {
    return Error::New("no scheme");
  }
  Url url;
  url.scheme = text.substr(0, colon);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), Lower);
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (!rest.starts_with("//")) return Error::New("no host");
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Only the authority is searched, so an "@" in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return Error::New("user information is not allowed");
  }
  if (auto err = ParseAuthority(authority, &url)) return err;
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  // The fragment goes first because it may contain a "?": "/a#b?c" has the fragment "b?c" and no
  // query.
  size_t hash = tail.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(tail.substr(hash + 1));
    tail = tail.substr(0, hash);
  }
  size_t question = tail.find('?');
  if (question != std::string_view::npos) url.query = std::string(tail.substr(question + 1));
  url.target = std::string(tail);
  if (url.target.empty() || url.target.front() == '?') url.target = "/" + url.target;
  return url;
}

}  // namespace tarsel::client
