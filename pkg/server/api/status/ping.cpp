/*
 * Answers with a fixed success body that depends on no other state, and lets pages of any origin
 * read it.
 */
#include "pkg/server/api/status/ping.hpp"

namespace tarsel::server::api::status {

void Ping(ResponseWriter& w, const Request&) {
  w.header().Set("Access-Control-Allow-Origin", "*");
  w.header().Set("Content-Type", "application/json; charset=UTF-8");
  w.WriteHeader(200);
  w.Write("{\"data\":null,\"message\":null,\"status\":\"success\"}\n");
}

}  // namespace tarsel::server::api::status
