#include "pkg/client/http.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <string_view>

#include "helvox/pkg/core/json_text.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/client/exchange.hpp"
#include "pkg/client/prepared.hpp"
#include "pkg/client/tls.hpp"
#include "pkg/client/url.hpp"
#include "pkg/health/reachability.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/version.hpp"

namespace tarsel::client {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using helvox::Errorf;
using Request = HttpRequest;
using Parser = HttpParser;

// Method names are HTTP tokens.
bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string HostHeader(const Url& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != 443) host += ":" + std::to_string(url.port);
  return host;
}

// A board without a real-time clock may start in the past, and certificates
// then look not yet valid: a failed exchange says so.
std::string ClockHint() {
  if (!ClockBeforeBuild()) return "";
  return " (the system clock is before this program's build date: clock not set?)";
}

// The exchange's duration and, when it failed, why, for monitoring. An
// exchange ended by the caller's context (the service stopping) says nothing
// about the events service and is not counted.
void CountExchange(const Exchange& x, Clock::duration took) {
  if (x.cancelled) return;
  metrics::ObserveExchange(took);
  if (x.failed_step.empty()) return;
  using Cause = metrics::ExchangeFailure;
  Cause cause = Cause::Answer;  // writing the request, reading the answer
  if (x.timed_out) {
    cause = Cause::Timeout;
  } else if (x.failed_step == "resolve" || x.failed_step == "connect") {
    cause = Cause::Connect;
  } else if (x.failed_step.starts_with("TLS")) {
    cause = Cause::Tls;
  }
  metrics::CountExchangeFailure(cause);
}

helvox::Result<Request> BuildRequest(const Url& url, const std::string& method,
                                     const std::string& body,
                                     const std::string& content_type = "") {
  Request request;
  request.version(11);
  request.method_string(method);
  request.target(url.target);
  request.set(http::field::host, HostHeader(url));
  if (!content_type.empty()) request.set(http::field::content_type, content_type);
  request.body() = body;
  if (method != "GET" || !body.empty()) request.content_length(body.size());
  return request;
}

// The request on the prepared connection, when one is ready: the exchange,
// or null when there was none or the peer closed it before a byte of the
// answer (the request then goes out once on a new connection; docs/client.md
// says why that cannot make the service decide twice).
std::shared_ptr<Exchange> OnPreparedConnection(const ActiveSettings& settings, const Url& url,
                                               const Request& request, const HttpClient& client,
                                               Clock::time_point not_after,
                                               metrics::PreparedUse* use) {
  Preparer& preparer = ThePreparer();
  auto connection = preparer.Take(settings, url);
  *use = metrics::PreparedUse::New;
  if (!connection) return nullptr;
  auto exchange = std::make_shared<Exchange>(connection, request);
  exchange->on_the_way = client.on_the_way;
  exchange->close_when_freed = client.later != nullptr;
  exchange->Run(settings.timeouts, client.ctx, not_after);
  if (!exchange->ClosedBeforeAnswer()) {
    *use = metrics::PreparedUse::Prepared;
    return exchange;
  }
  helvox::log::Info()
      .Str("error", Describe(*exchange, settings.timeouts))
      .Msg("prepared connection closed before the answer, request sent on a new connection");
  *use = metrics::PreparedUse::Resent;
  return nullptr;
}

}  // namespace

void Afterwards::Run() {
  auto work = std::move(work_);
  work_.clear();
  for (auto& w : work) w();
}

void RunLater(Afterwards* later, std::function<void()> work) {
  if (later) {
    later->Add(std::move(work));
  } else {
    work();
  }
}

HttpClient newClient() { return HttpClient{CurrentSettings()}; }

helvox::Result<std::string> sendRequest(const HttpClient& client, const std::string& url,
                                        const std::string& method, const std::string& body) {
  auto answer = sendRequestForAnswer(client, url, method, body, "");
  if (!answer.ok()) return answer.error();
  return std::move(answer->body);
}

helvox::Result<Answer> sendRequestForAnswer(const HttpClient& client, const std::string& url,
                                            const std::string& method, const std::string& body,
                                            const std::string& content_type) {
  InitOpenSSL();
  if (!ValidMethod(method)) {
    return Errorf("can't create request: invalid method %s", helvox::QuoteJSON(method));
  }
  if (url.empty()) return Errorf("can't create request: %s", "no events service URL is configured");
  auto parsed = ParseUrl(url);
  if (!parsed) return Errorf("can't create request: parse %s: %w", helvox::QuoteJSON(url), parsed.error());
  if (parsed->scheme != "https") {
    return Errorf("can't create request: unsupported protocol scheme %s",
                  helvox::QuoteJSON(parsed->scheme));
  }
  std::shared_ptr<const ActiveSettings> settings =
      client.settings ? client.settings : CurrentSettings();
  if (client.connect_limit.count() > 0 && client.connect_limit < settings->timeouts.connect) {
    auto limited = std::make_shared<ActiveSettings>(*settings);
    limited->timeouts.connect = client.connect_limit;
    settings = std::move(limited);
  }
  auto tls = TlsContextFor(*settings);
  if (!tls) return Errorf("can't create request: %w", tls.error());
  auto request = BuildRequest(*parsed, method, body, content_type);
  if (!request) return Errorf("can't create request: %w", request.error());

  const Clock::time_point started = Clock::now();
  const Clock::time_point not_after = started + settings->timeouts.total;
  std::shared_ptr<Exchange> exchange;
  // The next connection is prepared once this request has ended, a resend
  // included: the two would otherwise race for the one kept TLS session. With
  // a caller that acts on the answer first, once it has (the new handshake
  // then does not take a core from the door).
  struct NextPrepared {
    Afterwards* later = nullptr;
    bool took = false;
    ~NextPrepared() {
      if (took) RunLater(later, [] { ThePreparer().Done(); });
    }
  } next{.later = client.later};
  if (client.prepared) {
    metrics::PreparedUse use;
    exchange = OnPreparedConnection(*settings, *parsed, *request, client, not_after, &use);
    next.took = use != metrics::PreparedUse::New;
    if (client.count_prepared_use) RunLater(client.later, [use] { metrics::CountPreparedUse(use); });
  }
  if (!exchange) {
    auto connection = std::make_shared<Connection>(*tls, *parsed, settings->generation);
    exchange = std::make_shared<Exchange>(connection, std::move(*request));
    exchange->on_the_way = client.on_the_way;
    exchange->close_when_freed = client.later != nullptr;
    exchange->Run(settings->timeouts, client.ctx, not_after);
  }
  const Clock::duration took = Clock::now() - started;
  RunLater(client.later, [exchange, took] { CountExchange(*exchange, took); });
  const Parser* answer = exchange->parser ? &*exchange->parser : nullptr;
  if (!exchange->failed_step.empty() && (answer == nullptr || !answer->is_header_done())) {
    helvox::Error err = Errorf("can't send request: %s %s: %s%s", method, url,
                               Describe(*exchange, settings->timeouts), ClockHint());
    const std::string& step = exchange->failed_step;
    if (step == "resolve" || step == "connect" || step.starts_with("TLS")) {
      err = health::NotConnectedError(err.Message());
    }
    return err;
  }
  const auto& response = answer->get();
  if (client.status) *client.status = response.result_int();
  RunLater(client.later, [status = response.result_int(), reason = std::string(response.reason())] {
    std::string code = std::to_string(status);
    helvox::log::Debug().Msgf("Status: %s", code + " " + reason);
    helvox::log::Debug().Msgf("Status: %s", code);
  });
  if (exchange->error == http::error::body_limit) {
    return Errorf("can't read body: body longer than %d bytes", static_cast<int>(kMaxBodyBytes));
  }
  if (exchange->error == http::error::buffer_overflow) {
    return Errorf("can't read body: chunk framing or trailer longer than %d bytes",
                  static_cast<int>(kMaxBodyBytes));
  }
  if (!exchange->failed_step.empty()) {
    return Errorf("can't read body: %s%s", Describe(*exchange, settings->timeouts), ClockHint());
  }
  int status = exchange->parser->get().result_int();
  return Answer{status, std::move(exchange->parser->release().body())};
}

}  // namespace tarsel::client
