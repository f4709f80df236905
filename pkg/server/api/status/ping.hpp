// The health check of the local HTTP API.
#pragma once

#include "pkg/server/http.hpp"

namespace tarsel::server::api::status {

// GET /api/status/ping: 200 with {"data":null,"message":null,"status":"success"}.
void Ping(ResponseWriter& w, const Request& r);

}  // namespace tarsel::server::api::status
