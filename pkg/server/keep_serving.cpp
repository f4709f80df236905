/*
 * Runs the server again and again until the context ends, reporting each change to the health
 * record and pausing between failures; a successful listen resets the pause.
 */
#include "pkg/server/keep_serving.hpp"

#include "helvox/pkg/log/log.hpp"
#include "pkg/health/backoff.hpp"
#include "pkg/health/health.hpp"

namespace tarsel::server {

void KeepServing(const helvox::Context& ctx, Options options, RetryOptions retry) {
  health::Backoff backoff(retry.first, retry.max);
  const std::string address = options.address;
  auto on_listen = options.on_listen;
  // Runs on the thread that Run starts, yet `backoff` needs no lock: Run joins that thread before
  // it returns, so this never overlaps with Next below.
  options.on_listen = [&backoff, address, on_listen](uint16_t port) {
    backoff.Reset();
    health::SetApi(true, address, "");
    if (on_listen) on_listen(port);
  };
  while (!ctx.Done()) {
    helvox::Error err = Run(ctx, options);
    if (!err) break;  // ended by ctx
    health::SetApi(false, address, err.Message());
    auto pause = backoff.Next();
    helvox::log::Error()
        .Err(err)
        .Str("address", address)
        .Int("retry_ms", pause.count())
        .Msg("local API unavailable");
    if (ctx.WaitFor(pause)) break;
  }
  health::SetApi(false, address, "");
}

}  // namespace tarsel::server
