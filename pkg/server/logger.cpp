/*
 * Writes request log lines and rations them per client address with token buckets. The handler
 * that Logger returns runs the wrapped handler first, because the line's level depends on the
 * status it leaves, and then asks the shared budget for permission. Take works under one mutex:
 * BucketFor finds or makes the bucket, Refill credits the time passed, and then a token is spent
 * or the held-back line is counted.
 */
#include "pkg/server/logger.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "helvox/pkg/core/safe_text.hpp"
#include "helvox/pkg/log/log.hpp"

namespace tarsel::server {

namespace {

using Steady = std::chrono::steady_clock;

// The most of a request URI that a log line keeps; longer ones end with
// their full length.
constexpr size_t kLoggedURIBytes = 256;

bool ReadOnly(const std::string& method) { return method == "GET" || method == "HEAD"; }

helvox::log::Level LevelFor(const Request& r, int status) {
  return ReadOnly(r.method) && status < 400 ? helvox::log::Level::Debug
                                             : helvox::log::Level::Info;
}

}  // namespace

RequestLogBudget::RequestLogBudget(RequestLogLimits limits, Clock now)
    : limits_(limits), now_(now ? std::move(now) : Clock([] { return Steady::now(); })) {}

// With the default limits, a bucket at 3 tokens filled 75 s ago earns 75 / 30 = 2, goes to 5 and
// moves `filled` on by 60 s, so the other 15 s count towards the next token. A refill period of
// zero or less leaves early: it would divide by zero, and spent tokens then never come back.
void RequestLogBudget::Refill(Bucket& b, Steady::time_point now) const {
  if (b.tokens >= limits_.burst || limits_.refill.count() <= 0) {
    b.filled = now;
    return;
  }
  auto earned = (now - b.filled) / limits_.refill;
  if (earned <= 0) return;
  b.tokens = std::min<int64_t>(limits_.burst, b.tokens + static_cast<int64_t>(earned));
  // Keep the part of a refill period already served, unless the budget is full.
  b.filled = b.tokens >= limits_.burst ? now : b.filled + earned * limits_.refill;
}

RequestLogBudget::Bucket& RequestLogBudget::BucketFor(const std::string& client,
                                                      Steady::time_point now) {
  if (auto it = buckets_.find(client); it != buckets_.end()) return it->second;
  if (buckets_.size() >= limits_.clients) {
    // A client whose budget is full and owes no count behaves like a new one.
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      // A bucket is otherwise refilled only when its client asks, so it must be brought up to date
      // before it can be judged idle.
      Refill(it->second, now);
      bool idle = it->second.tokens >= limits_.burst && it->second.suppressed == 0;
      it = idle ? buckets_.erase(it) : std::next(it);
    }
  }
  // The shared bucket starts full once and keeps its state from then on; its suppressed count sums
  // the lines of all clients that fall back on it.
  if (buckets_.size() >= limits_.clients) {
    if (!shared_used_) shared_ = Bucket{limits_.burst, now, 0};
    shared_used_ = true;
    return shared_;
  }
  return buckets_.emplace(client, Bucket{limits_.burst, now, 0}).first->second;
}

bool RequestLogBudget::Take(const std::string& client, uint64_t* suppressed) {
  std::lock_guard lock(mu_);
  auto now = now_();
  Bucket& b = BucketFor(client, now);
  Refill(b, now);
  if (b.tokens <= 0) {
    ++b.suppressed;
    return false;
  }
  --b.tokens;
  *suppressed = std::exchange(b.suppressed, 0);
  return true;
}

Handler Logger(Handler handler, std::string name, std::shared_ptr<RequestLogBudget> budget) {
  return [handler = std::move(handler), name = std::move(name), budget = std::move(budget)](
             ResponseWriter& w, const Request& r) {
    auto start = Steady::now();
    handler(w, r);
    auto elapsed = Steady::now() - start;
    auto line = helvox::log::Logger().At(LevelFor(r, w.status()));
    uint64_t suppressed = 0;
    if (!line.enabled()) return;
    // An authorized request skips Take, so `suppressed` stays 0 and the client's held-back count
    // waits for its next line without a token.
    if (w.token().empty() && !budget->Take(r.remote, &suppressed)) return;
    line.Str("method", r.method)
        .Str("uri", r.uri.size() <= kLoggedURIBytes
                        ? std::string_view(r.uri)
                        : std::string_view(helvox::Truncate(r.uri, kLoggedURIBytes)))
        .Str("name", name)
        .Int("status", w.status())
        .Str("client", r.remote);
    if (!w.token().empty()) line.Str("token", w.token());
    if (suppressed > 0) line.Int("suppressed", static_cast<long long>(suppressed));
    line.Dur("duration", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))
        .Msg(name);
  };
}

}  // namespace tarsel::server
