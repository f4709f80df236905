/*
 * Decides, before a handler runs, whether a request may go on. Authorized wraps a handler so that
 * Check runs first; Check lets unprotected requests pass, then looks at the client's recent
 * failures, the TLS setting, the tokens file and last the token. A failed token check goes through
 * Fail, which adds a time to the client's list, and later calls of Check count that list. mu_
 * guards these lists.
 */
#include "pkg/server/guard.hpp"

#include <string_view>

#include "helvox/pkg/log/log.hpp"

namespace tarsel::server {

namespace {

using Steady = std::chrono::steady_clock;

bool ReadOnly(const std::string& method) { return method == "GET" || method == "HEAD"; }

// The token of an "Authorization: Bearer <token>" value (RFC 6750's
// b64token); nothing when the value has another form.
std::optional<std::string_view> BearerToken(std::string_view value) {
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() <= kScheme.size()) return std::nullopt;
  // The scheme matches in any case, and exactly one space belongs to it. A second space would
  // start the token and fail the character check below.
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  std::string_view token = value.substr(kScheme.size());
  // Drops trailing spaces. If there are only spaces, the search gives npos, and npos + 1 wraps to
  // 0, which leaves an empty token.
  size_t end = token.find_last_not_of(' ');
  token = token.substr(0, end + 1);
  if (token.empty() || token.size() > 512) return std::nullopt;
  size_t i = 0;
  for (; i < token.size(); ++i) {
    char c = token[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
    if (!ok) break;
  }
  if (i == 0) return std::nullopt;
  // After the first other byte only "=" padding may follow: "abc==" passes, "ab=c" does not.
  for (; i < token.size(); ++i) {
    if (token[i] != '=') return std::nullopt;
  }
  return token;
}

}  // namespace

Guard::Guard(GuardSettings settings) : settings_(std::move(settings)) {
  // A null tokens_ marks the guard as off: Protects is then false for every request.
  if (settings_.tokens_file.empty()) return;
  tokens_ = std::make_unique<TokenFile>(settings_.tokens_file);
  if (!settings_.tls) {
    helvox::log::Error()
        .Str("file", settings_.tokens_file)
        .Msg("api.tokens is set without api.tls_cert and api.tls_key: state-changing API "
             "requests are refused (tokens need HTTPS)");
  }
  tokens_->Refresh();  // logs a file that cannot be read or is not private
}

Steady::time_point Guard::Now() const {
  return settings_.now ? settings_.now() : Steady::now();
}

bool Guard::Protects(const Request& r) const {
  if (!tokens_) return false;
  return !ReadOnly(r.method) || settings_.protect_reads;
}

// Times are appended in order, so the loop can stop at the first one still inside the window. With
// 60 s, a failure at t=0 no longer counts at t=60.
void Guard::Forget(Client& c, Steady::time_point now) const {
  while (!c.failures.empty() && now - c.failures.front() >= settings_.limits.window) {
    c.failures.pop_front();
  }
}

// Call with mu_ held, and use the reference only while holding it: another thread's sweep may
// erase the entry.
Guard::Client& Guard::ClientFor(const std::string& address, Steady::time_point now) {
  if (auto it = clients_.find(address); it != clients_.end()) return it->second;
  // The sweep over all clients runs only when the table is full and the address is new. If nothing
  // can be erased, the client is counted in shared_.
  if (clients_.size() >= settings_.limits.clients) {
    for (auto it = clients_.begin(); it != clients_.end();) {
      Forget(it->second, now);
      it = it->second.failures.empty() ? clients_.erase(it) : std::next(it);
    }
  }
  if (clients_.size() >= settings_.limits.clients) return shared_;
  return clients_[address];
}

// Locks mu_ itself, so the caller must not hold it; that is why Check closes its locked block
// before the token checks.
Guard::Verdict Guard::Fail(const std::string& address, std::string message) {
  std::lock_guard lock(mu_);
  auto now = Now();
  Client& c = ClientFor(address, now);
  Forget(c, now);
  c.failures.push_back(now);
  return {401, std::move(message)};
}

Guard::Verdict Guard::Check(const Request& r) {
  if (!Protects(r)) return {};
  {
    std::lock_guard lock(mu_);
    auto now = Now();
    Client& c = ClientFor(r.remote, now);
    Forget(c, now);
    if (c.failures.size() >= settings_.limits.failures) {
      // The count drops below the limit once the oldest failure that keeps
      // it there has left the window.
      auto until = c.failures[c.failures.size() - settings_.limits.failures] +
                   settings_.limits.window;
      // With a limit of 5 and 7 recorded failures, index 2 is the third oldest; once it expires, 4
      // remain. Rounding up avoids an early retry: 12.3 s becomes 13.
      auto wait = std::chrono::ceil<std::chrono::seconds>(until - now).count();
      if (!c.ever_warned || now - c.warned >= std::chrono::minutes(1)) {
        c.ever_warned = true;
        c.warned = now;
        helvox::log::Warn()
            .Str("client", r.remote)
            .Int("failures", static_cast<long long>(c.failures.size()))
            .Msg("API client refused for a while: too many failed attempts");
      }
      return {429, "too many failed attempts from this address", "", wait < 1 ? 1 : wait};
    }
  }
  if (!settings_.tls) return {403, "tokens need HTTPS"};
  TokenFile::Status status = tokens_->Refresh();
  if (status.readable && !status.private_) return {403, "tokens file is not private"};
  std::string header = r.header.Get("Authorization");
  // Get gives "" for an absent and for an empty field alike; Has tells them apart, so an empty one
  // is reported as malformed.
  if (!r.header.Has("Authorization")) return Fail(r.remote, "missing bearer token");
  auto token = BearerToken(header);
  if (!token) return Fail(r.remote, "malformed Authorization header: want Bearer and a token");
  auto name = tokens_->Match(*token);
  if (!name) return Fail(r.remote, "unknown token");
  // A success does not clear earlier failures; they leave only with the window.
  return {0, "", *name};
}

Handler Authorized(Handler handler, std::shared_ptr<Guard> guard) {
  return [handler = std::move(handler), guard = std::move(guard)](ResponseWriter& w,
                                                                  const Request& r) {
    Guard::Verdict v = guard->Check(r);
    // These fields must be set before WriteError writes the status, after which header changes are
    // lost.
    if (v.status == 401) w.header().Set("WWW-Authenticate", "Bearer");
    if (v.status == 429) w.header().Set("Retry-After", std::to_string(v.retry_after));
    if (v.status != 0) return WriteError(w, v.message, v.status);
    // Set before the handler runs, because handlers read w.token() for their own records.
    w.SetToken(v.token);
    handler(w, r);
  };
}

}  // namespace tarsel::server
