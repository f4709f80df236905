// The curl program as a client of the local API, for tests that check what a
// real HTTPS client gets: each call is one curl run with a time limit.
//
//   auto r = Curl({"--cacert", pki->ca_file(), "https://localhost:" + port + "/api/status/ping"});
//   EXPECT_EQ(r.status, 200);
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarsel::testsupport {

struct CurlResult {
  int exit = -1;       // curl's exit status (0: an answer came; 35, 60: TLS failures)
  int status = 0;      // the HTTP status of the last URL, 0 when there was no answer
  int connections = 0;  // connections opened for all the URLs together
  std::string body;    // the answer's body
  std::string head;    // the last answer's status line and header fields
  std::string errors;  // what curl wrote on standard error

  // The first header field called `name` (any case) of the last answer, or "".
  std::string Header(const std::string& name) const;
};

// Runs curl -sS --noproxy '*' --max-time 10 with `args` (options and URLs).
CurlResult Curl(const std::vector<std::string>& args);

}  // namespace tarsel::testsupport
