// The metrics facility: the text format's escapes and histogram, the
// exposition of counts and health states, the endpoint and its setting, and
// the counting at the places that are easiest to break unseen (the exchange's
// failure causes, a pulse's off-switch, the log writers). The whole service
// scraped by the real Prometheus is in prometheus_test.cpp.
#include "pkg/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/log/file_writer.hpp"
#include "helvox/pkg/log/line_counts.hpp"
#include "pkg/client/http.hpp"
#include "pkg/client/settings.hpp"
#include "pkg/metrics/text_format.hpp"
#include "pkg/server/router.hpp"
#include "pkg/terminal/gpio/pin_linux.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::metrics {
namespace {

using namespace std::chrono_literals;

// The samples of an exposition: "name{labels}" -> value text.
std::map<std::string, std::string> Samples(const std::string& text) {
  // A repeated series keeps its last value. Reading an absent one through operator[] gives "", so
  // a check against "0" also proves that the series was written.
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The last space is the separator because a label value may itself contain spaces: "x_info
    // 0.25" becomes "x_info" -> "0.25". A line with no space at all would map to itself, since
    // npos + 1 wraps to 0.
    auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// The counts belong to the process, not to an object, so they are cleared on both sides of each
// test; otherwise exact values such as "1" would depend on which tests ran before.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override {
    ResetForTest();
    // The endpoint test switches the setting off and leaves it so; restoring it here also works
    // when an assertion ends that test early.
    SetEnabled(true);
  }
};

TEST(TextFormatTest, EscapesLabelValuesAndHelpAndWritesSpecialValues) {
  TextWriter w;
  w.Family("x_info", "gauge", "Help with \\ and\nline.");
  // The value holds a quote, a backslash and a newline, each of which must come out as a
  // two-character escape. The empty value must still be written, as e="".
  w.Sample("x_info", {{"a", "q\"b\\c\nd"}, {"e", ""}}, uint64_t{1});
  w.Sample("x_info", {}, 0.25);
  EXPECT_EQ(w.Take(),
            "# HELP x_info Help with \\\\ and\\nline.\n"
            "# TYPE x_info gauge\n"
            "x_info{a=\"q\\\"b\\\\c\\nd\",e=\"\"} 1\n"
            "x_info 0.25\n");

  // The timestamp is the demanding case: it needs 13 significant digits, where a stream's default
  // of six would print 1.76584e+09 and lose the seconds.
  const struct {
    double value;
    const char* text;
  } cases[] = {{1.0, "1"},
               {0.005, "0.005"},
               {1765843200.123, "1765843200.123"},
               {std::numeric_limits<double>::infinity(), "+Inf"},
               {-std::numeric_limits<double>::infinity(), "-Inf"},
               {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.text);
}

TEST_F(MetricsTest, ExchangeDurationsFallIntoCumulativeBucketsWithBoundsInclusive) {
  ObserveExchange(3ms);  // 0.005
  ObserveExchange(5ms);  // 0.005: a bound is an upper limit, inclusive
  ObserveExchange(7s);   // 10
  ObserveExchange(20s);  // above every bound: only +Inf
  auto s = Samples(Exposition(Read(), health::Snapshot{}));
  const std::string b = "tarsel_events_exchange_duration_seconds_bucket";
  // Each bucket also contains everything below it: 3 ms and 5 ms make 2 at 0.005, the count stays
  // 2 up to 5, 7 s makes it 3 at 10, and 20 s appears only in +Inf, which therefore equals the
  // total count.
  EXPECT_EQ(s[b + "{le=\"0.005\"}"], "2");
  EXPECT_EQ(s[b + "{le=\"0.01\"}"], "2");
  EXPECT_EQ(s[b + "{le=\"5\"}"], "2");
  EXPECT_EQ(s[b + "{le=\"10\"}"], "3");
  EXPECT_EQ(s[b + "{le=\"+Inf\"}"], "4");
  EXPECT_EQ(s["tarsel_events_exchange_duration_seconds_count"], "4");
  // 0.003 + 0.005 + 7 + 20 seconds; the observation above every bound still enters the sum.
  EXPECT_EQ(s["tarsel_events_exchange_duration_seconds_sum"], "27.008");
}

TEST_F(MetricsTest, EveryLabelValueIsWrittenFromTheStartAndCountsLandOnTheirOwnSeries) {
  CountCode(health::Door::Exit, Outcome::OfflineRefused);
  CountCode(health::Door::Entry, Outcome::Granted);
  CountCode(health::Door::Entry, Outcome::Granted);
  CountPassage(health::Door::Exit, false);
  CountReaderDisconnect(health::Door::Exit);
  // Pulses are counted by line number, and the number selects the output label: 66 is expected
  // under entry_release, and 72 below under exit_confirm.
  CountPulse(66);
  CountPulse(70);  // the sensor input: no output, not counted
  CountOffSwitchFailure(72);
  CountExchangeFailure(ExchangeFailure::Tls);
  CountHeartbeat(true, std::chrono::system_clock::time_point(1765843200123ms));
  // A failure carries no time, so the last-success timestamp must still be the one given by the
  // call before.
  CountHeartbeat(false);
  auto s = Samples(Exposition(Read(), health::Snapshot{}));

  // The rows with "0" are as important as the others: they show that a count did not also land on
  // a neighbouring side or outcome, and that an untouched series is present.
  const std::map<std::string, std::string> expected = {
      {R"(tarsel_codes_scanned_total{side="entry",outcome="granted"})", "2"},
      {R"(tarsel_codes_scanned_total{side="exit",outcome="offline_refused"})", "1"},
      {R"(tarsel_codes_scanned_total{side="exit",outcome="granted"})", "0"},
      {R"(tarsel_passages_total{side="exit",outcome="not_confirmed"})", "1"},
      {R"(tarsel_passages_total{side="exit",outcome="confirmed"})", "0"},
      {R"(tarsel_reader_disconnects_total{side="exit"})", "1"},
      {R"(tarsel_relay_pulses_total{output="entry_release"})", "1"},
      {R"(tarsel_relay_off_switch_failures_total{output="exit_confirm"})", "1"},
      {R"(tarsel_events_exchange_failures_total{cause="tls"})", "1"},
      {R"(tarsel_heartbeats_total{outcome="success"})", "1"},
      {R"(tarsel_heartbeats_total{outcome="failure"})", "1"},
      {R"(tarsel_heartbeat_last_success_timestamp_seconds)", "1765843200.123"},
  };
  for (const auto& [series, value] : expected) EXPECT_EQ(s[series], value) << series;

  // 2 sides x 7 outcomes, 5 outputs, 4 causes: all there, zero or not.
  size_t codes = 0, pulses = 0, causes = 0, total = 0;
  for (const auto& [series, value] : s) {
    // The comparison adds 0 or 1. The opening brace in the prefix keeps out families whose names
    // merely begin the same way.
    codes += series.starts_with("tarsel_codes_scanned_total{");
    pulses += series.starts_with("tarsel_relay_pulses_total{");
    causes += series.starts_with("tarsel_events_exchange_failures_total{");
    if (series.starts_with("tarsel_relay_pulses_total{")) total += std::stoull(value);
  }
  EXPECT_EQ(codes, 14u);
  EXPECT_EQ(pulses, 5u);
  EXPECT_EQ(causes, 4u);
  EXPECT_EQ(total, 1u);
}

TEST_F(MetricsTest, StatesComeFromTheHealthRecordForTheDoorsTheBoardHas) {
  health::Snapshot h;
  h.started = std::chrono::system_clock::time_point(1765843200500ms);
  h.gpio.open = true;
  h.entry_lines = h.exit_lines = true;
  h.entry.online = true;
  h.exit.online = false;
  // Only the door state follows this list; the exit reader's online state is still expected below,
  // as 0.
  h.doors = {health::Door::Entry};
  auto s = Samples(Exposition(Read(), h));
  EXPECT_EQ(s["tarsel_reader_online{side=\"entry\"}"], "1");
  EXPECT_EQ(s["tarsel_reader_online{side=\"exit\"}"], "0");
  EXPECT_EQ(s["tarsel_door_ok{side=\"entry\"}"], "1");
  // The series must be absent, not zero, because a 0 would read as a broken door. count() tests
  // this without inserting the key, as operator[] would.
  EXPECT_EQ(s.count("tarsel_door_ok{side=\"exit\"}"), 0u);  // a one-door board
  EXPECT_EQ(s["tarsel_process_start_time_seconds"], "1765843200.5");

  // The events service: unknown before the first exchange, then as reported.
  EXPECT_EQ(s["tarsel_events_reachable"], "0");
  EXPECT_EQ(s["tarsel_events_last_success_timestamp_seconds"], "0");
  EXPECT_EQ(s["tarsel_offline_decisions_enabled"], "0");  // policy "deny"
  h.events.known = h.events.reachable = true;
  h.events.last_success = std::chrono::system_clock::time_point(1765843260500ms);
  s = Samples(Exposition(Read(), h));
  EXPECT_EQ(s["tarsel_events_reachable"], "1");
  EXPECT_EQ(s["tarsel_events_last_success_timestamp_seconds"], "1765843260.5");
  // Only the reachable flag drops; the time of the last success has to survive an outage, so that
  // its age can be told.
  h.events.reachable = false;
  h.offline_policy = "recent";
  s = Samples(Exposition(Read(), h));
  EXPECT_EQ(s["tarsel_events_reachable"], "0");
  EXPECT_EQ(s["tarsel_events_last_success_timestamp_seconds"], "1765843260.5");
  EXPECT_EQ(s["tarsel_offline_decisions_enabled"], "1");
  // The policy is still "recent" here, so the value must fall to 0 because of the error alone: it
  // tells whether offline decisions work, not just whether they are configured.
  h.offline_error = "can't open the offline database";
  EXPECT_EQ(Samples(Exposition(Read(), h))["tarsel_offline_decisions_enabled"], "0");
}

TEST_F(MetricsTest, TheEndpointAnswersTheTextFormatAndTheSettingTakesItAway) {
  server::Request r;
  r.method = "GET";
  r.uri = r.path = "/metrics";
  {
    server::ResponseWriter w;
    // The router is called directly with a hand-filled request, so no socket or port is involved.
    server::NewRouter()(w, r);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(w.body().find("# TYPE tarsel_codes_scanned_total counter\n"), std::string::npos);
  }
  SetEnabled(false);
  server::ResponseWriter w;
  server::NewRouter()(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

// The events service's failures by cause, as the client meets them.
TEST_F(MetricsTest, ExchangeFailuresAreCountedByCause) {
  testsupport::HttpsServer server;
  // Start returns an error that converts to true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(server.Start());
  server.SetReply("/ok", {.body = "{}"});
  server.SetReply("/hang", {.kind = testsupport::Reply::Kind::Hang});
  server.SetReply("/close", {.kind = testsupport::Reply::Kind::Close});
  testsupport::HttpsServer untrusted;  // a certificate of a CA nobody trusts
  ASSERT_FALSE(untrusted.Start());
  testsupport::HttpsServer stopped;
  ASSERT_FALSE(stopped.Start());
  // The address is taken while the server runs and used after it has stopped, when nothing listens
  // there and the connection is refused.
  const std::string refused = stopped.url();
  stopped.Stop();

  // Only the first server's CA is configured, which is what makes the handshake with the untrusted
  // one fail.
  client::Settings settings{.events_url = server.url(), .ca_file = server.ca_file()};
  settings.timeouts.connect = 2000ms;
  // This limit ends the /hang case; it is short because the test waits it out in full.
  settings.timeouts.total = 500ms;
  ASSERT_FALSE(client::Configure(settings));
  const struct {
    std::string url;
    const char* cause;  // nullptr: success
  } cases[] = {
      {server.url() + "/ok", nullptr},     {refused + "/ok", "connect"},
      {untrusted.url() + "/ok", "tls"},    {server.url() + "/hang", "timeout"},
      {server.url() + "/close", "answer"},
  };
  uint64_t exchanges = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Starting each case from zero lets the loop demand exactly "1" for its own cause and "0" for
    // the other three.
    ResetForTest();
    auto body = client::sendRequest(client::newClient(), c.url, "POST", "{}");
    EXPECT_EQ(body.ok(), c.cause == nullptr) << body.error().Message();
    auto s = Samples(Exposition(Read(), health::Snapshot{}));
    for (auto cause : {"connect", "tls", "timeout", "answer"}) {
      // The null check comes first because building a std::string from nullptr is undefined. Both
      // sides are compared as text, not as pointers.
      bool expected = c.cause != nullptr && std::string(c.cause) == cause;
      EXPECT_EQ(s["tarsel_events_exchange_failures_total{cause=\"" + std::string(cause) + "\"}"],
                expected ? "1" : "0")
          << cause;
    }
    // The reset clears this count in every round, so it is added up outside: five cases must give
    // 5, and a retry observed twice would give 6.
    exchanges += Read().exchange_count;
  }
  EXPECT_EQ(exchanges, std::size(cases));  // each one observed once, failed or not

  // Cancelled by the caller (the service stopping): neither observed nor a failure.
  ResetForTest();
  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  // Cancelled before the request is sent, so the outcome does not depend on timing; the call must
  // still return an error to its caller.
  cancel();
  client::HttpClient cancelled = client::newClient();
  cancelled.ctx = ctx;
  EXPECT_FALSE(client::sendRequest(cancelled, server.url() + "/hang", "POST", "{}").ok());
  Counts after = Read();
  EXPECT_EQ(after.exchange_count, 0u);
  for (uint64_t n : after.exchange_failures) EXPECT_EQ(n, 0u);
  // Puts the default settings back, so that later tests don't inherit the address and CA file of a
  // server that ends with this test.
  ASSERT_FALSE(client::Configure({}));
}

// A line whose off-switch fails `failures` times.
class StuckLine final : public terminal::gpio::Line {
 public:
  explicit StuckLine(int failures) : failures_(failures) {}
  helvox::Result<int> Get() override { return 0; }
  helvox::Error Set(int value) override {
    // The counter is only touched when switching off, since && stops at a nonzero value. With
    // failures = 1, the first Set(0) returns EIO and the second one sets off_.
    if (value == 0 && failures_-- > 0) return terminal::gpio::Errno(EIO);
    if (value == 0) off_ = true;
    return {};
  }
  helvox::Error Release() override { return {}; }
  bool off() const { return off_; }

 private:
  // Atomic because the pulse's task calls Set while the test's thread polls off().
  std::atomic<int> failures_;
  std::atomic<bool> off_{false};
};

TEST_F(MetricsTest, APulseCountsOnItsOutputAndAFailedOffSwitchToo) {
  auto line = std::make_unique<StuckLine>(1);
  // Taken before the move, as the pointer is empty afterwards. The object itself stays where it is
  // and lives as long as the pin does.
  const StuckLine& stuck = *line;
  auto pin = std::make_shared<terminal::gpio::pin>(67, std::move(line),
                                                   terminal::gpio::SystemClock());
  auto [ctx, end] = helvox::WithCancel(helvox::Context::Background());
  ASSERT_FALSE(pin->Blink(ctx));
  // Cancelled right after the pulse began: the off-switch, its failure and the retry must happen
  // all the same.
  end();
  // Both waiting loops share this one deadline, so a pulse that never finishes ends in failed
  // expectations after about ten seconds, not in a hang.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Read().off_switch_failures[static_cast<size_t>(Output::ExitRelease)] == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  Counts c = Read();
  EXPECT_EQ(c.pulses[static_cast<size_t>(Output::ExitRelease)], 1u);
  EXPECT_EQ(c.off_switch_failures[static_cast<size_t>(Output::ExitRelease)], 1u);
  // The retry switches it off; the test ends only once the pulse's task has
  // let go of the pin (nothing runs on it while the process ends).
  while ((!stuck.off() || pin.use_count() > 1) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(stuck.off());
}

TEST(LogLineCountsTest, TheFileWriterCountsLinesWrittenAndLinesLost) {
  testsupport::ScratchDir dir;
  // A plain file where the second path needs a folder makes opening fail for every user, root
  // included, which permission bits would not.
  dir.Write("not-a-folder", "x");
  helvox::log::FileWriterOptions options;
  options.path = dir.Path("logs/error.log");
  helvox::log::FileWriter good(options);
  options.path = dir.Path("not-a-folder/error.log");
  helvox::log::FileWriter bad(options);
  // Nothing resets the line counts here and other tests in the process may have logged, so only
  // differences are compared.
  auto before = helvox::log::Lines(helvox::log::Sink::File);
  good.WriteLine("{\"a\":1}\n");
  good.WriteLine("{\"a\":2}\n");
  bad.WriteLine("{\"a\":3}\n");
  auto after = helvox::log::Lines(helvox::log::Sink::File);
  EXPECT_EQ(after.written - before.written, 2u);
  EXPECT_EQ(after.failed - before.failed, 1u);
}

}  // namespace
}  // namespace tarsel::metrics
