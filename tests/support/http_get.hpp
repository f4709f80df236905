// A plain HTTP/1.0 GET on a loopback port, for tests that read a whole answer
// (the metrics endpoint, the Prometheus query API). HTTP/1.0 keeps the answer
// simple: no chunks, the connection ends with the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarsel::testsupport {

struct HttpAnswer {
  int status = 0;    // 0 when nobody answered in time
  std::string head;  // status line and header fields
  std::string body;
};

// GET `target` (path and query) from 127.0.0.1:`port`, giving up after `timeout`.
HttpAnswer HttpGet(uint16_t port, const std::string& target, std::chrono::milliseconds timeout);

}  // namespace tarsel::testsupport
