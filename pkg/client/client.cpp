#include "pkg/client/client.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "helvox/pkg/core/safe_text.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/health/health.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/model/code_text.hpp"
#include "pkg/model/json.hpp"

namespace tarsel::client {
namespace {

// The most of an events-service answer that a log line keeps; longer ones
// end with their full length.
constexpr size_t kLoggedAnswerBytes = 256;

// A large answer and its parsed document leave freed memory behind that the
// allocator would otherwise keep: give it back once the answer is dropped.
void ReturnMemoryAfter(std::string& body) {
  constexpr size_t kLargeAnswer = 256 * 1024;
  if (body.size() < kLargeAnswer) return;
  std::string().swap(body);
  ::malloc_trim(0);
}

using helvox::Errorf;
using Response = helvox::Result<std::shared_ptr<model::AccessResponse>>;

model::IOActions TerminalOutputs() {
  model::IOActions io;
  io.Outputs.push_back(model::IOAssociation{.Name = "enterOut", .IO = "1"});
  io.Outputs.push_back(model::IOAssociation{.Name = "exitOut", .IO = "2"});
  return io;
}

// One line on standard output, written in one piece.
void PrintLine(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

helvox::Result<std::string> Post(std::string_view path, const std::string& body,
                                 HttpClient client) {
  const std::string& base = client.settings->events_url;
  // Without a base URL the request cannot be built; sendRequest says so.
  std::string url = base.empty() ? "" : base + std::string(path);
  return sendRequest(client, url, "POST", body);
}

// The access request as the trace line shows it: its codes as
// model::LoggedCode gives them (a fingerprint unless log.codes = "clear").
void LogRequest(const model::AccessRequest& request, const std::string& json) {
  auto entry = helvox::log::Trace();
  if (!entry.enabled()) return;
  if (model::CodesInClear() || !request.Identification.credentials) {
    entry.Msgf("Request: %s", json);
    return;
  }
  model::AccessRequest logged = request;
  for (auto& tag : logged.Identification.credentials->tags) {
    if (tag) tag->number = model::LoggedCode(tag->number);
  }
  auto text = model::ToJSON(logged);
  entry.Msgf("Request: %s", text ? *text : std::string("(not shown)"));
}

Response SendAccess(int32_t inOut, const helvox::model::Identification& identification,
                    Afterwards* later, std::chrono::milliseconds connect_limit,
                    const AccessOptions& options) {
  auto serial = getSerie();
  if (!serial) return Errorf("can't get serie: %w", serial.error());

  model::AccessRequest request{
      .SerialNumber = *serial,
      .Identification = identification,
      .Workcode = 0,
      .InOut = static_cast<helvox::model::InOut>(inOut),
      .Timestamp = std::chrono::system_clock::now(),
  };
  auto json = model::ToJSON(request);
  if (!json) return Errorf("can't marshal request: %w", json.error());
  if (helvox::log::GetLevel() <= helvox::log::Level::Trace) {
    RunLater(options.on_the_way, [request, json = *json] { LogRequest(request, json); });
  }

  // Somebody waits at the door: the request takes the prepared connection.
  HttpClient client = newClient();
  client.later = later;
  client.on_the_way = options.on_the_way;
  client.prepared = true;
  client.connect_limit = connect_limit;
  int status = 0;
  client.status = &status;
  auto body = Post("/access", *json, std::move(client));
  if (!body) return Errorf("can't send request: %w", body.error());
  if (options.server_error_is_no_answer && status >= 500) {
    RunLater(later, [] { metrics::CountExchangeFailure(metrics::ExchangeFailure::Answer); });
    return Errorf("can't send request: the events service answered %d: %s", status,
                  helvox::Truncate(*body, kLoggedAnswerBytes));
  }
  auto response = std::make_shared<model::AccessResponse>();
  helvox::Error err = model::FromJSON(*body, response.get());
  // The answer's log lines and the memory it leaves wait until the door has
  // been released; they come out as they would have before the decoding.
  RunLater(later, [body = std::move(*body), response, decoded = !err]() mutable {
    helvox::log::Trace().Msgf("Response: %s", helvox::Truncate(body, kLoggedAnswerBytes));
    ReturnMemoryAfter(body);
    if (!decoded) return;
    helvox::log::Debug().Msgf("Response: %s",
                              helvox::Truncate(model::ToText(*response), kLoggedAnswerBytes));
  });
  if (err) metrics::CountExchangeFailure(metrics::ExchangeFailure::Answer);
  if (err) return Errorf("can't decode response: %w", err);
  return response;
}

Response SendStatus(const helvox::Context& ctx) {
  auto serial = getSerie();
  if (!serial) return Errorf("can't get serie: %w", serial.error());

  model::StatusRequest request;
  request.SerialNumber = *serial;
  request.Timestamp = std::chrono::system_clock::now();
  request.IOActions = TerminalOutputs();
  PrintLine(model::Dump(request));
  auto json = model::ToJSON(request);
  if (!json) return Errorf("can't marshal request: %w", json.error());
  PrintLine(*json);

  // On the prepared connection too, when one is ready: while nobody scans,
  // the heartbeat then costs no connection of its own, and the next one is
  // prepared when it has ended.
  HttpClient client = newClient();
  client.ctx = ctx;
  client.prepared = true;
  client.count_prepared_use = false;
  auto body = Post("/status", *json, std::move(client));
  if (!body) return Errorf("can't send request: %w", body.error());
  auto response = std::make_shared<model::AccessResponse>();
  helvox::log::Debug().Msgf("Response: %s", helvox::Truncate(*body, kLoggedAnswerBytes));
  helvox::log::Debug().Msgf("Response: %s", helvox::Truncate(model::ToText(*response), kLoggedAnswerBytes));
  return response;
}

}  // namespace

// Both record their outcome for the health report.
Response RequestAccess(int32_t inOut, const helvox::model::Identification& identification,
                       Afterwards* later, std::chrono::milliseconds connect_limit,
                       AccessOptions options) {
  Afterwards now;
  Afterwards* kept = later ? later : &now;
  auto response = SendAccess(inOut, identification, kept, connect_limit, options);
  kept->Add([err = response.error()] { health::RecordExchange("access", err); });
  return response;
}

namespace {
Response RequestStatusWithin(const helvox::Context& ctx) {
  auto response = SendStatus(ctx);
  health::RecordExchange("status", response.error());
  metrics::CountHeartbeat(response.ok());
  return response;
}
}  // namespace

Response RequestStatus() { return RequestStatusWithin(helvox::Context::Background()); }

std::chrono::steady_clock::duration SpreadPause(std::chrono::steady_clock::duration period,
                                                uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int64_t> share(0, std::max<int64_t>(0, period.count()));
  return std::chrono::steady_clock::duration(share(random));
}

void Status(const helvox::Context& ctx, std::chrono::steady_clock::duration period) {
  bool first = true;
  while (!ctx.Done()) {
    // Ending the heartbeat also ends a status request in flight.
    (void)RequestStatusWithin(ctx);
    auto pause = period;
    if (first && CurrentSettings()->heartbeat_spread) pause = SpreadPause(period, std::random_device{}());
    first = false;
    if (ctx.WaitFor(pause)) return;
  }
}

}  // namespace tarsel::client
