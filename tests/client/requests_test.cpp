/*
 * Drives the events client against a local HTTPS server and checks what goes over the wire, how
 * answers and failures come back, and which settings are accepted. The client's settings and
 * interface lister are set through free functions and outlive a test, so tests put them back when
 * they finish. The fixture does this for the request tests, while the settings tests do it by
 * hand. Standard output is captured where a status request prints, and is released before an
 * assertion can leave the test early.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "pkg/client/client.hpp"
#include "pkg/model/code_text.hpp"
#include "pkg/model/json.hpp"
#include "pkg/version.hpp"
#include "tests/client/support.hpp"
#include "tests/support/https_server.hpp"

namespace tarsel::client {
namespace {

using namespace std::chrono_literals;
using helvox::log::Level;
using test::ExampleInterfaces;
using test::FakeLister;
using test::kExampleSerial;
using test::ScannedCode;
using test::ScopedLogCapture;
using testsupport::HttpsServer;
using testsupport::Reply;
using testsupport::Request;

// The text appears twice because two layers each add it when the exchange itself fails. Failures
// in building the request or reading the body carry it once, so this prefix tells the cases apart.
// What follows depends on the cause and is not compared.
constexpr const char* kSendPrefix = "can't send request: can't send request: ";
// True when `text` is `before`, an RFC 3339 time text, then `after`.
bool MatchesAroundTime(const std::string& text, const std::string& before,
                       const std::string& after) {
  // Without this check the two affixes could overlap: with "ab" and "bc" the text "abc" passes
  // both tests below, and 3 - 2 - 2 would wrap to a huge unsigned length.
  if (text.size() < before.size() + after.size()) return false;
  if (!text.starts_with(before) || !text.ends_with(after)) return false;
  std::string ts = text.substr(before.size(), text.size() - before.size() - after.size());
  // A date such as 2024-01-02 fills indexes 0 to 9, so the separator must be at index 10. This
  // also rules out forms that the parser might take but that do not start with a ten-character
  // date.
  return ts.find('T') == 10 && model::ParseTime(ts).ok();
}

// A port on loopback where nothing listens.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  // Reads back the port the kernel picked. The socket never calls listen, so connecting to that
  // port is refused.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

class ClientRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // An error object tests true when it holds a failure, so ASSERT_FALSE here means success. The
    // server has to start first, because the settings below are built from its URL and CA file.
    ASSERT_FALSE(server.Start());
    SetInterfaceLister(std::make_shared<FakeLister>(ExampleInterfaces()));
    ASSERT_FALSE(Configure(SettingsFor(server)));
  }

  void TearDown() override {
    server.Stop();
    // Replaces the settings that point at the stopped server, so that a later test cannot use them
    // by accident.
    EXPECT_FALSE(Configure(Settings{}));
    SetInterfaceLister(std::make_shared<SystemInterfaceLister>());
  }

  // Generous limits: a loaded machine running sanitizers is slow to shake hands.
  static Settings SettingsFor(const HttpsServer& s, std::chrono::milliseconds total = 20000ms) {
    // The URL is only the base: the client appends "/access" or "/status" to it, as the paths
    // given to SetReply show.
    Settings settings{.events_url = s.url() + "/api/v1/events", .ca_file = s.ca_file()};
    // Both limits get the same value, so a short total is not paired with a longer connect limit.
    settings.timeouts.connect = total;
    settings.timeouts.total = total;
    return settings;
  }

  // GoogleTest builds a new fixture for each test, so the request and connection counts start from
  // zero every time.
  HttpsServer server;
};

TEST_F(ClientRequests, AccessRequestOnTheWireAndItsAnswer) {
  ScopedLogCapture log;
  server.SetReply("/api/v1/events/access", {.body = R"({"action":{"output":"1"}})"});
  auto got = RequestAccess(2, ScannedCode("ABC-123"));
  ASSERT_TRUE(got.ok()) << got.error().Message();

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/events/access");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  // The body is compared in full except for the time, which changes on each run. The 2 passed to
  // RequestAccess shows up as "inOut":2.
  EXPECT_TRUE(MatchesAroundTime(r.body,
                                std::string(R"({"serialNumber":")") + kExampleSerial +
                                    R"(","identification":{"credentials":{"tags":[{"type":12288,)"
                                    R"("number":"ABC-123"}]}},"workcode":0,"inOut":2,"ts":")",
                                R"("})"))
      << r.body;

  const model::AccessResponse& answer = **got;
  ASSERT_TRUE(answer.Action.has_value());
  EXPECT_EQ(answer.Action->Output, "1");
  // Fields absent from the answer keep their defaults: only "output" was sent, so Input is empty
  // and Timeout is zero.
  EXPECT_EQ(answer.Action->Input, "");
  EXPECT_EQ(answer.Action->Timeout, 0ns);
  EXPECT_FALSE(answer.User.has_value());

  // The trace line names the code by its fingerprint, as every log line does.
  std::string logged = r.body;
  // The 7 is the length of "ABC-123". Only the code is swapped, so the rest of the trace line must
  // equal the body that was sent, including its time.
  logged.replace(logged.find("ABC-123"), 7, model::CodeFingerprint("ABC-123"));
  EXPECT_EQ(
      log->Messages(Level::Trace),
      (std::vector<std::string>{"Request: " + logged, R"(Response: {"action":{"output":"1"}})"}));
  EXPECT_EQ(log->Messages(Level::Debug),
            (std::vector<std::string>{"Status: 200 OK", "Status: 200",
                                      "Response: " + model::ToText(answer)}));
}

TEST_F(ClientRequests, AnswersAreDecodedOrRefused) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> output;  // the action's output; nullopt: no action
    std::string error;                  // empty: success
  };
  // The HTTP status does not decide the outcome. This 502 fails because its body is not JSON,
  // while the 403 below succeeds with no action because its body is a JSON object.
  const std::string page = "<html><head><title>502 Bad Gateway</title></head></html>";
  const Case cases[] = {
      {"release", {.body = R"({"action":{"output":"1"}})"}, "1", ""},
      {"null action", {.body = R"({"action":null})"}, std::nullopt, ""},
      {"empty object", {.body = "{}"}, std::nullopt, ""},
      {"error status with a body",
       {.status = 403, .body = R"({"message":"no"})"},
       std::nullopt,
       ""},
      {"number output",
       {.body = R"({"action":{"output":1}})"},
       std::nullopt,
       "can't decode response: field action.output: want a string, got a number"},
      {"empty body",
       {.body = ""},
       std::nullopt,
       "can't decode response: invalid json at offset 0: the document is empty"},
      {"html error page",
       {.status = 502, .body = page, .content_type = "text/html"},
       std::nullopt,
       "can't decode response: invalid json at offset 0: invalid value"},
  };
  for (const auto& c : cases) {
    // Each case replaces the reply for the same path, so the cases can share one server.
    server.SetReply("/api/v1/events/access", c.reply);
    auto got = RequestAccess(1, ScannedCode("X"));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    // Presence is compared first, and fatally, so the dereference below happens only when an
    // action exists.
    ASSERT_EQ((*got)->Action.has_value(), c.output.has_value()) << c.name;
    if (c.output) {
      EXPECT_EQ((*got)->Action->Output, *c.output) << c.name;
    }
  }
}

TEST_F(ClientRequests, StatusRequestPrintsTwoLinesAndIgnoresTheAnswer) {
  ScopedLogCapture log;
  server.SetReply("/api/v1/events/status", {.body = "this is not JSON", .content_type = ""});
  testing::internal::CaptureStdout();
  auto got = RequestStatus();
  // Ends the capture before the first ASSERT. An early return with the capture still open would
  // break the next test that starts one.
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The unreadable answer is not an error here: the caller gets a default response instead.
  EXPECT_EQ(**got, model::AccessResponse{});

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/events/status");
  const std::string& body = requests[0].body;
  EXPECT_TRUE(MatchesAroundTime(
      body,
      std::string(R"({"serialNumber":")") + kExampleSerial +
          R"(","model":"","version":"","uptime":0,"temperature":0,"ip":"","ts":")",
      R"(","ioActions":{"inputs":null,"outputs":[{"name":"enterOut","io":"1"},)"
      R"({"name":"exitOut","io":"2"}]}})"))
      << body;

  // The dump line, then the JSON text that was sent.
  auto newline = out.find('\n');
  ASSERT_NE(newline, std::string::npos) << out;
  // The dump separates fields with single spaces, so empty ones show as runs of spaces. Three
  // follow the serial number because model and version are empty, and two follow "0s 0" because
  // the address is. Inputs that are null in the JSON print as [].
  EXPECT_TRUE(MatchesAroundTime(out.substr(0, newline),
                                std::string("{") + kExampleSerial + "   0s 0  ",
                                " {[] [{enterOut 1} {exitOut 2}]}}"))
      << out;
  // Both carry the same time, so the printed JSON must be the very text that was sent, not a
  // second encoding.
  EXPECT_EQ(out.substr(newline + 1), body + "\n");

  auto debug = log->Messages(Level::Debug);
  // The two status lines come first, as for an access request. The raw answer is logged at debug
  // level here, whereas an access request logs it at trace level.
  ASSERT_EQ(debug.size(), 4u);
  EXPECT_EQ(debug[2], "Response: this is not JSON");
  EXPECT_EQ(debug[3], "Response: " + model::ToText(model::AccessResponse{}));
}

TEST_F(ClientRequests, RefusedConnection) {
  Settings settings = SettingsFor(server);
  // Only the port differs from the working settings, so the failure comes from the connection and
  // not from the certificate.
  settings.events_url = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/api/v1/events";
  ASSERT_FALSE(Configure(settings));
  auto got = RequestAccess(1, ScannedCode("X"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(StartsWith(got.error().Message(), kSendPrefix)) << got.error().Message();
  testing::internal::CaptureStdout();
  auto status = RequestStatus();
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(StartsWith(status.error().Message(), kSendPrefix)) << status.error().Message();
}

TEST_F(ClientRequests, SilentServerIsBoundedByTheTimeLimit) {
  // Short enough to keep the test quick, long enough for the request to arrive.
  const auto limit = 5000ms;
  ASSERT_FALSE(Configure(SettingsFor(server, limit)));
  server.SetReply("/api/v1/events/access", {.kind = Reply::Kind::Hang});
  auto start = std::chrono::steady_clock::now();
  auto got = RequestAccess(1, ScannedCode("X"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(StartsWith(got.error().Message(), kSendPrefix)) << got.error().Message();
  // The lower bound shows that the limit ended the call and not some earlier failure, with 50 ms
  // of slack for timers. With a 5 s limit the call must take from 4.95 s to under 15 s.
  EXPECT_GE(took, limit - 50ms);
  EXPECT_LT(took, limit + 10s);
  // One request means that it did reach the server and was not sent again after the time limit.
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(ClientRequests, UntrustedCertificateFails) {
  auto other = testsupport::TestPKI::Create();
  ASSERT_TRUE(other.ok());
  Settings system_only = SettingsFor(server);
  system_only.ca_file = "";
  Settings wrong_ca = SettingsFor(server);
  wrong_ca.ca_file = (*other)->ca_file();
  // Neither setting names the CA file of the running server, so the certificate check has to fail
  // both times.
  for (const Settings& settings : {system_only, wrong_ca}) {
    ASSERT_FALSE(Configure(settings));
    auto got = RequestAccess(1, ScannedCode("X"));
    ASSERT_FALSE(got.ok()) << settings.ca_file;
    EXPECT_TRUE(StartsWith(got.error().Message(), kSendPrefix)) << got.error().Message();
  }
  // The connections are opened but no request arrives: the handshake fails first, so no scanned
  // code is sent to a server that was not verified.
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_GE(server.ConnectionCount(), 2u);
}

TEST_F(ClientRequests, TooLongAnswerBodyFailsWhileReading) {
  // One byte over the limit of 4194304, which is 4 * 1024 * 1024. The error speaks of reading, so
  // the length is refused before any attempt to decode the spaces.
  server.SetReply("/api/v1/events/access", {.body = std::string(kMaxBodyBytes + 1, ' ')});
  auto got = RequestAccess(1, ScannedCode("X"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "can't send request: can't read body: body longer than 4194304 bytes");
}

TEST_F(ClientRequests, SerialNumberFailureStopsTheRequest) {
  // Replaces the lister from SetUp with one that fails. The serial number is derived from the
  // interfaces, and the zero request count below shows that it is needed before anything is sent.
  SetInterfaceLister(std::make_shared<FakeLister>(helvox::Error::New("no netlink")));
  auto got = RequestAccess(1, ScannedCode("X"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "can't get serie: failed to get Net Interfaces: no netlink");
  EXPECT_EQ(RequestStatus().error().Message(),
            "can't get serie: failed to get Net Interfaces: no netlink");
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(ClientRequests, UnconfiguredURLFailsWhenBuildingTheRequest) {
  ASSERT_FALSE(Configure(Settings{}));
  auto got = RequestAccess(1, ScannedCode("X"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "can't send request: can't create request: no events service URL is configured");
}

TEST_F(ClientRequests, ConcurrentCallers) {
  server.SetReply("/api/v1/events/access", {.body = R"({"action":{"output":"2"}})"});
  server.SetReply("/api/v1/events/status", {.body = "{}"});
  constexpr int kThreads = 4, kEach = 3;
  std::atomic<int> succeeded{0};
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  // Capturing redirects the output of the whole process, so it starts before the threads and ends
  // after they are joined.
  testing::internal::CaptureStdout();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &succeeded, &mu, &errors] {
      for (int i = 0; i < kEach; ++i) {
        // Thread 0 sends status requests, and threads 1, 2 and 3 send access requests with
        // directions 2, 1 and 2, so both kinds overlap.
        auto got = t == 0 ? RequestStatus() : RequestAccess(t % 2 + 1, ScannedCode("C"));
        if (got.ok()) {
          ++succeeded;
        } else {
          std::lock_guard lock(mu);
          errors.push_back(got.error().Message());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(succeeded.load(), kThreads * kEach);
  // The threads are joined by now, so the list can be read without the lock.
  for (const auto& e : errors) ADD_FAILURE() << e;
  EXPECT_EQ(server.RequestCount(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(ClientRequests, HeartbeatSendsAtOnceThenAfterEachExchange) {
  const auto kDelay = 300ms;
  // Long enough that a slow first exchange (sanitizers, a loaded machine)
  // still comes well before one period.
  const auto kPeriod = 6000ms;
  server.SetReply("/api/v1/events/status", {.body = "{}", .delay = kDelay});
  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  // The thread holds its own copy of the context. Status blocks until that context is cancelled.
  std::thread heartbeat([ctx = ctx, kPeriod] { Status(ctx, kPeriod); });
  // The second request is due after about 6.3 s, so 20 s leaves room for a slow machine. The
  // result is checked only after the join, because returning with a joinable thread would
  // terminate the program.
  bool two = server.WaitForRequests(2, 20s);
  cancel();
  auto cancelled = std::chrono::steady_clock::now();
  heartbeat.join();
  auto joined = std::chrono::steady_clock::now();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(two);

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_LT(requests[0].received - start, kPeriod);  // the first one does not wait
  // The period runs from the end of an exchange, not from its start: 300 ms for the delayed answer
  // plus 6000 ms of waiting gives at least 6300 ms between arrivals.
  EXPECT_GE(requests[1].received - requests[0].received, kDelay + kPeriod);
  EXPECT_LT(joined - cancelled, kPeriod);  // cancelling ends the wait
  // Each status request prints two lines, the dump and the JSON, so two requests give four.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
}

TEST(ClientSettings, RefusesPlainHTTPAndKeepsThePreviousSettings) {
  ASSERT_FALSE(Configure(Settings{.events_url = "https://events.example/api/v1/events/"}));
  // The trailing slash is dropped, so appending "/access" does not give a double slash.
  EXPECT_EQ(CurrentSettings()->events_url, "https://events.example/api/v1/events");
  struct Case {
    const char* url;
    const char* why;
  };
  const Case refused[] = {
      {"http://events.example/api/v1/events", "must be an https URL"},
      {"ftp://events.example", "must be an https URL"},
      {"events.example/api/v1/events", "must be an https URL"},
      {"https://", "must be an https URL"},
      {"https://events.example/api?key=1", "must not have a query or fragment"},
  };
  for (const auto& c : refused) {
    auto err = Configure(Settings{.events_url = c.url});
    EXPECT_TRUE(err.Message().starts_with("events.url \"" + std::string(c.url) + "\": " + c.why))
        << err.Message();
  }
  // The scheme is matched without regard to case, and the URL is kept as written. This accepted
  // value is also the one that must survive the failed call below.
  EXPECT_FALSE(Configure(Settings{.events_url = "HTTPS://events.example"}));
  auto err = Configure(Settings{.events_url = "https://e.example", .ca_file = "/nonexistent.pem"});
  EXPECT_EQ(err.Message(), R"(events.ca_file: can't open "/nonexistent.pem")");
  // The URL in the failed call was valid and only its CA file was not, so this shows that settings
  // are replaced as a whole or not at all.
  EXPECT_EQ(CurrentSettings()->events_url, "HTTPS://events.example");
  EXPECT_FALSE(Configure(Settings{}));
}

// A host is read one way by the resolver and the certificate check alike:
// numeric forms that a resolver reads as an IPv4 address but that are not
// dotted decimal are refused at start-up.
TEST(ClientSettings, AmbiguousNumericHostsAreRefused) {
  struct Case {
    const char* host;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"[::1]", true},
      {"events.example", true},
      {"10.0.0.1.example", true},
      {"0177.0.0.1", false},   // octal: dialled as 127.0.0.1
      {"127.0.0.01", false},
      {"127.1", false},        // short form
      {"2130706433", false},   // one number
      {"0x7f.0.0.1", false},   // hexadecimal
      {"127.0.0.0x1", false},
      {"10.0.0.256", false},
      {"events_1.example", false},  // not a host name label
  };
  for (const auto& c : cases) {
    std::string url = "https://" + std::string(c.host) + "/api/v1/events";
    auto err = Configure(Settings{.events_url = url});
    if (c.accepted) {
      EXPECT_FALSE(err) << c.host << ": " << err.Message();
      continue;
    }
    EXPECT_TRUE(err.Message().starts_with("events.url \"" + url + "\": ")) << err.Message();
    // All refused hosts share one reason, including the name with an underscore, which is no
    // numeric form at all.
    EXPECT_NE(err.Message().find("is neither an IPv4 address in dotted decimal nor a host name"),
              std::string::npos)
        << err.Message();
  }
  EXPECT_FALSE(Configure(Settings{}));
}

// A board without a real-time clock starts in the past: a failed exchange
// says that the clock is before the program's build.
TEST(ClientSettings, FailedExchangeNamesAClockBeforeTheBuild) {
  HttpsServer server;
  ASSERT_FALSE(server.Start());
  Settings settings{.events_url = server.url(), .ca_file = server.ca_file()};
  // Needed even though sendRequest is given a full URL: the server's CA file reaches the client
  // only through the settings.
  ASSERT_FALSE(Configure(settings));
  const std::string hint =
      " (the system clock is before this program's build date: clock not set?)";
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct Case {
    const char* name;
    int64_t source_time;
    bool hinted;
  };
  // The build date is moved instead of the system clock. 86400 seconds is one day, so the clock is
  // a day behind the build in the first case and a day ahead in the second.
  const Case cases[] = {{"built tomorrow", now + 86400, true}, {"built yesterday", now - 86400, false}};
  for (const auto& c : cases) {
    tarsel::SetSourceTimeForTest(c.source_time);
    auto got = sendRequest(newClient(), server.url() + "/missing", "POST", "{}");
    ASSERT_TRUE(got.ok()) << c.name;  // an answer, whatever the clock: no hint
    auto refused = sendRequest(newClient(), "https://127.0.0.1:" + std::to_string(ClosedPort()),
                               "POST", "{}");
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().Message().ends_with(hint), c.hinted)
        << c.name << ": " << refused.error().Message();
  }
  // The build date is global too, so it is reset to keep yesterday's value out of later tests.
  tarsel::SetSourceTimeForTest(0);
  EXPECT_FALSE(Configure(Settings{}));
}

TEST(ClientSettings, ConnectionLimitIsFourPerProcessor) {
  // The processor count differs between machines, so only the shape is checked: two processors
  // would give 8, and even one gives 4.
  EXPECT_GE(ConnectionLimit(), 4);
  EXPECT_EQ(ConnectionLimit() % 4, 0);
}

}  // namespace
}  // namespace tarsel::client
