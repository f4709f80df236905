/*
 * Answers a scrape with the text exposition of the counters, marked no-store so that no cache
 * hands out old numbers.
 */
#include "pkg/server/api/status/metrics.hpp"

#include "pkg/metrics/metrics.hpp"
#include "pkg/metrics/text_format.hpp"

namespace tarsel::server::api::status {

void Metrics(ResponseWriter& w, const Request&) {
  w.header().Set("Content-Type", metrics::kTextContentType);
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(metrics::Exposition());
}

}  // namespace tarsel::server::api::status
