// What a grant's release no longer waits for: the access answer's log lines,
// the health and monitoring records and the memory hand-back that the
// controller now runs after the release goes on, timed at each log level
// with the service's own file writer.
//
//   bookkeeping-bench [--count N]
//
// Prints one line per level: "bookkeeping level=.. n=.. median_us=.. p99_us=..".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "helvox/pkg/log/file_writer.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/client/client.hpp"
#include "pkg/health/health.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/model/json.hpp"
#include "tests/support/https_server.hpp"

namespace {

namespace hlog = helvox::log;
using tarsel::bench::Percentile;
using tarsel::testsupport::HttpsServer;

// An answer with a holder record, as services send it.
constexpr char kAnswer[] =
    R"({"message":"Welcome, Ada","action":{"output":"1"},"user":{"id":4711,"name":"Ada Example",)"
    R"("enabled":true,"adminLevel":0,"startDate":"2026-01-01T00:00:00Z",)"
    R"("endDate":"2027-01-01T00:00:00Z"}})";

helvox::model::Identification Code() {
  helvox::model::Tag tag;
  tag.type = helvox::model::TAG_TYPE_BARCODE;
  tag.number = "G-1";
  helvox::model::Identification id;
  id.credentials.emplace().tags.push_back(tag);
  return id;
}

// The bookkeeping of one grant, in microseconds: what the controller runs
// after the release is on.
double OneGrant() {
  tarsel::client::Afterwards later;
  auto answer = tarsel::client::RequestAccess(1, Code(), &later);
  if (!answer.ok()) return -1;
  auto start = std::chrono::steady_clock::now();
  later.Run();
  hlog::Debug().Msgf("Access: %s", tarsel::model::ToText(*answer.value()));
  tarsel::health::ReportProgress(tarsel::health::Door::Entry, "passage");
  tarsel::metrics::CountCode(tarsel::health::Door::Entry, tarsel::metrics::Outcome::Granted);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
  }
  HttpsServer server;
  server.SetReply("/events/access", {.body = kAnswer});
  if (auto err = server.Start()) {
    std::fprintf(stderr, "bookkeeping-bench: %s\n", err.Message().c_str());
    return 1;
  }
  tarsel::client::Settings settings{.events_url = server.url() + "/events",
                                    .ca_file = server.ca_file()};
  settings.prepare = false;  // only the time after the answer is measured
  if (auto err = tarsel::client::Configure(settings)) {
    std::fprintf(stderr, "bookkeeping-bench: %s\n", err.Message().c_str());
    return 1;
  }
  auto dir = std::filesystem::temp_directory_path() / ("bookkeeping-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  hlog::FileWriterOptions options;
  options.path = (dir / "error.log").string();
  hlog::SetWriters({std::make_shared<hlog::FileWriter>(options)});
  int status = 0;
  for (auto level : {hlog::Level::Error, hlog::Level::Info, hlog::Level::Debug, hlog::Level::Trace}) {
    hlog::SetLevel(level);
    std::vector<double> us;
    for (int i = 0; i < count + 5; ++i) {
      double took = OneGrant();
      if (took < 0) status = 1;
      if (i >= 5 && took >= 0) us.push_back(took);  // after a warm-up
    }
    std::printf("bookkeeping level=%s n=%zu median_us=%.1f p99_us=%.1f\n",
                std::string(hlog::LevelName(level)).c_str(), us.size(), Percentile(us, 50),
                Percentile(us, 99));
  }
  hlog::SetWriters({});
  std::filesystem::remove_all(dir);
  return status;
}
