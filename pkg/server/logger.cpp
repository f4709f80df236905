#include "pkg/server/logger.hpp"

#include <chrono>
#include <utility>

#include "helvox/pkg/core/safe_text.hpp"
#include "helvox/pkg/log/log.hpp"

namespace tarsel::server {

// The most of a request URI that a log line keeps; longer ones end with
// their full length.
constexpr size_t kLoggedURIBytes = 256;

Handler Logger(Handler handler, std::string name) {
  return
      [handler = std::move(handler), name = std::move(name)](ResponseWriter& w, const Request& r) {
        auto start = std::chrono::steady_clock::now();
        handler(w, r);
        auto elapsed = std::chrono::steady_clock::now() - start;
        helvox::log::Info()
            .Str("method", r.method)
            .Str("uri", r.uri.size() <= kLoggedURIBytes
                            ? std::string_view(r.uri)
                            : std::string_view(helvox::Truncate(r.uri, kLoggedURIBytes)))
            .Str("name", name)
            .Dur("duration", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))
            .Msg(name);
      };
}

}  // namespace tarsel::server
