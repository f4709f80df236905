// The metrics of the service for monitoring systems that scrape.
#pragma once

#include "pkg/server/http.hpp"

namespace tarsel::server::api::status {

// GET /metrics: everything pkg/metrics counts, in the Prometheus text format
// 0.0.4 (docs/server.md lists the metrics). Read-only; it shows no code, no
// holder and no address. The route is left out of the router when the
// setting api.metrics is false.
void Metrics(ResponseWriter& w, const Request& r);

}  // namespace tarsel::server::api::status
