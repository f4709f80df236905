// The health report of the local HTTP API, beyond the ping.
#pragma once

#include <string>

#include "pkg/health/health.hpp"
#include "pkg/server/http.hpp"

namespace tarsel::server::api::status {

// GET /api/status/health: the health record as JSON (see docs/server.md);
// 200 when every door the board has can work, 503 otherwise.
void Health(ResponseWriter& w, const Request& r);

// The body of the report for `snapshot`.
std::string HealthJSON(const health::Snapshot& snapshot);

}  // namespace tarsel::server::api::status
