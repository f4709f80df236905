/*
 * Holds the values a handler works with: a header list, an answer being collected, and the split
 * of a request target. ResponseWriter copies its header at the moment the status is set, and the
 * first status wins, so the order of calls decides what reaches the client. Header finds fields by
 * a linear scan under one case-blind comparison. SplitTarget cuts the target apart first and
 * decodes only the path.
 */
#include "pkg/server/http.hpp"

#include <algorithm>
#include <cctype>

namespace tarsel::server {

const helvox::Error ErrBodyTooLarge = helvox::Error::New("http: request body too large");
const helvox::Error ErrServerBusy = helvox::Error::New("http: request body budget exhausted");

namespace {
bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}
}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) return v;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return SameName(f.first, name); });
}

// A replaced field moves to the end, since the old ones are removed before the new one is added.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

void ResponseWriter::WriteHeader(int status) {
  // Zero means no status yet; a later call is ignored, so an error after the first Write cannot
  // change the status.
  if (status_ != 0) return;
  status_ = status;
  sent_header_ = header_;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  // A length set for the intended body would not match the message.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

}  // namespace tarsel::server

namespace tarsel::server {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    // Two digits must follow: in "a%4" i is 1 and 3 >= 3 fails it, while "%41" gives 4 * 16 + 1 =
    // 65, 'A'.
    if (i + 2 >= s.size()) return false;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}
}  // namespace

bool SplitTarget(std::string_view target, Request* r) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (StartsWithNoCase(target, scheme)) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (target.front() == '?') return false;
      break;
    }
  }
  if (target.empty() || target.front() != '/') return false;
  // The cut comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?c" gives
  // path "/a?b" and query "c".
  size_t q = target.find('?');
  r->has_query = q != std::string_view::npos;
  r->query = r->has_query ? std::string(target.substr(q + 1)) : std::string();
  return Unescape(target.substr(0, q), &r->path);
}

}  // namespace tarsel::server
