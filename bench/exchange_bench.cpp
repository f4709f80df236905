// The events client's exchange alone against the TLS floor: the same POST to
// the same loopback HTTPS service, the client through sendRequest (a fresh
// connection each time, resuming its kept session as the service does), the
// floor program with --resume, interleaved so that noise hits both.
//
//   exchange-bench --floor PATH [--count N] [--gap-ms MS]
//
// --gap-ms sleeps before each exchange, as a reader waits between scans.
//
// Prints one line: "exchange n=.. median_ms=.. p99_ms=.. floor_median_ms=..
// floor_p99_ms=.. ratio=.. p99_ratio=.. floor_rss_kib=.. floor_private_dirty_kib=..".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "pkg/client/http.hpp"
#include "pkg/client/settings.hpp"
#include "tests/support/https_server.hpp"

namespace {

using tarsel::testsupport::HttpsServer;
using tarsel::testsupport::Reply;
using tarsel::bench::FloorProcess;
using tarsel::bench::Percentile;
using tarsel::bench::ProcKiB;

const char kBody[] =
    R"({"serialNumber":"4168f5f2-38ed-5979-ae46-5c89bed84d97","identification":{"credentials":)"
    R"({"tags":[{"type":12288,"number":"G-1"}]}},"workcode":0,"inOut":1,)"
    R"("ts":"2026-12-15T19:48:22.330424392Z"})";

}  // namespace

int main(int argc, char** argv) {
  std::string floor_program;
  int count = 300;
  int gap_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--floor") == 0) floor_program = argv[i + 1];
    if (std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--gap-ms") == 0) gap_ms = std::atoi(argv[i + 1]);
  }
  if (floor_program.empty() || count < 1) {
    std::fprintf(stderr, "usage: exchange-bench --floor PATH [--count N] [--gap-ms MS]\n");
    return 2;
  }
  HttpsServer server;
  Reply reply;
  reply.body = R"({"message":"welcome","action":{"output":"1"}})";
  server.SetReply("/events/access", reply);
  if (auto err = server.Start()) {
    std::fprintf(stderr, "exchange-bench: %s\n", err.Message().c_str());
    return 1;
  }
  std::string url = server.url() + "/events/access";
  tarsel::client::Settings settings{.events_url = server.url() + "/events",
                                    .ca_file = server.ca_file()};
  if (auto err = tarsel::client::Configure(settings)) {
    std::fprintf(stderr, "exchange-bench: %s\n", err.Message().c_str());
    return 1;
  }
  char body_file[] = "/tmp/exchange-bench-XXXXXX";
  int fd = mkstemp(body_file);
  if (fd < 0) return 1;
  close(fd);
  std::ofstream(body_file) << kBody;
  FloorProcess floor;
  if (!floor.Start(floor_program, url, server.ca_file(), body_file, /*resume=*/true)) return 1;

  std::vector<double> ours, theirs;
  auto client = tarsel::client::newClient();
  for (int i = 0; i < count + 5; ++i) {
    if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    auto start = std::chrono::steady_clock::now();
    auto answer = tarsel::client::sendRequest(client, url, "POST", kBody);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    auto floor_ms = floor.Once();
    if (i < 5) continue;  // both warm up
    if (answer) ours.push_back(ms);
    if (floor_ms) theirs.push_back(*floor_ms);
  }
  unlink(body_file);
  // The floor's memory after its exchanges: the least a process that loads
  // the TLS libraries and makes these exchanges keeps resident.
  long rss = ProcKiB(floor.pid(), "smaps_rollup", "Rss");
  long dirty = ProcKiB(floor.pid(), "smaps_rollup", "Private_Dirty");
  double median = Percentile(ours, 50), p99 = Percentile(ours, 99);
  double floor_median = Percentile(theirs, 50), floor_p99 = Percentile(theirs, 99);
  std::printf(
      "exchange n=%zu median_ms=%.3f p99_ms=%.3f floor_n=%zu floor_median_ms=%.3f "
      "floor_p99_ms=%.3f ratio=%.2f p99_ratio=%.2f floor_rss_kib=%ld floor_private_dirty_kib=%ld\n",
      ours.size(), median, p99, theirs.size(), floor_median, floor_p99,
      floor_median > 0 ? median / floor_median : 0, floor_p99 > 0 ? p99 / floor_p99 : 0, rss,
      dirty);
  return ours.size() == static_cast<size_t>(count) ? 0 : 1;
}
