// The local API kept up for the life of the service: it is never what stops
// the doors.
#pragma once

#include <chrono>

#include "helvox/pkg/core/context.hpp"
#include "pkg/server/serve.hpp"

namespace tarsel::server {

struct RetryOptions {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds max{30000};
};

// Serves the API with `options` until `ctx` ends. When the listener cannot be
// opened (port busy, bad address) or serving fails, logs the error ("local API
// unavailable", with the pause before the next attempt) and tries again after
// a bounded, doubling pause. The health record shows whether the API listens.
void KeepServing(const helvox::Context& ctx, Options options, RetryOptions retry = {});

}  // namespace tarsel::server
