// The real `tarsel run` on the simulated board (pseudo-terminal readers, the
// simulated GPIO chip, a loopback HTTPS events service) scraped by the real
// Prometheus server of Debian's package: after granted and refused codes, the
// anti-passback code and a code while the events service is down, the numbers
// that Prometheus's query API gives back are those of what was done. promtool
// lints the endpoint's text and checks the alert rules of docs/server.md,
// which the server also loads and evaluates.
//
// Skipped, with a message, only where the prometheus package is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/version.hpp"
#include "tests/support/busy_port.hpp"
#include "tests/support/gpio_sim.hpp"
#include "tests/support/http_get.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/sysfs_fixture.hpp"
#include "tests/support/toml_text.hpp"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
using testsupport::BusyPort;
using testsupport::HttpGet;
using testsupport::HttpsServer;
using testsupport::PtyPair;
using testsupport::ScratchDir;
using testsupport::SimGpioBoard;
using testsupport::SysfsFixture;
using testsupport::TomlString;
using Clock = std::chrono::steady_clock;

constexpr char kAntipassback[] = "#PASSBCK#";

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The program `name` on PATH; "" when there is none.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A program run as a child process, its output in a file, its input from a
// file when one is given; stopped at the latest with the object.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& output,
        const std::string& input = "", const std::function<void()>& in_child = nullptr) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (!input.empty()) ::dup2(::open(input.c_str(), O_RDONLY | O_CLOEXEC), 0);
    if (in_child) in_child();
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits up to `timeout` for the program to end; its exit status, or -1.
  int Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return status_;
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) return -1;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  // SIGTERM, then SIGKILL when it has not ended after `grace`.
  int Stop(std::chrono::milliseconds grace = 15s) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    if (int status = Wait(grace); status >= 0) return status;
    ::kill(pid_, SIGKILL);
    return Wait(grace);
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// The first fenced ```yaml block of `markdown` that contains `marker`.
std::string YamlBlock(const std::string& markdown, const std::string& marker) {
  size_t at = 0;
  while ((at = markdown.find("```yaml\n", at)) != std::string::npos) {
    size_t begin = at + 8, end = markdown.find("```", begin);
    std::string block = markdown.substr(begin, end - begin);
    if (block.find(marker) != std::string::npos) return block;
    at = end;
  }
  return "";
}

std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

class PrometheusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prometheus_ = FindProgram("prometheus");
    promtool_ = FindProgram("promtool");
    if (prometheus_.empty() || promtool_.empty()) {
      GTEST_SKIP() << "the prometheus and promtool programs are not installed (Debian package "
                      "prometheus, which scripts/setup installs)";
    }
    events_.SetHandler("/events/access", [](const testsupport::Request& r) {
      // The simulated board's rule: codes beginning with DENY are refused.
      if (r.body.find("\"number\":\"DENY") != std::string::npos) {
        return testsupport::Reply{.body = R"({"message":"denied"})"};
      }
      return testsupport::Reply{.body = R"({"action":{"output":"1"}})"};
    });
    events_.SetReply("/events/status", {.body = "{}"});
    ASSERT_FALSE(events_.Start());
    for (const char* port_path : {"1.2", "1.4"}) {
      auto pty = std::make_unique<PtyPair>();
      testsupport::UsbReaderSpec spec;
      spec.port_path = port_path;
      spec.node = "ttyACM" + std::to_string(readers_.size());
      spec.node_target = pty->SlavePath();
      sysfs_.AddUsbReader(spec);
      readers_[port_path] = std::move(pty);
    }
  }

  // Starts `tarsel run` with its API on `api_port`.
  std::unique_ptr<Child> StartTarsel(uint16_t api_port) {
    std::string config =
        dir_.Write("tarsel/app.toml",
                   "[events]\nurl = " + TomlString(events_.url() + "/events") +
                       "\nca_file = " + TomlString(events_.ca_file()) +
                       "\n[gpio]\nchip = " + TomlString(board_.setting()) +
                       "\n[tty]\nsysfs_root = " + TomlString(sysfs_.SysfsRoot()) +
                       "\ndev_dir = " + TomlString(sysfs_.DevDir()) +
                       "\n[api]\nlisten = " + TomlString("127.0.0.1:" + std::to_string(api_port)) +
                       "\n[controller]\nantipassback_code = " + TomlString(kAntipassback) + "\n");
    std::string root = dir_.Path("tarsel/root"), work = dir_.Path("tarsel");
    return std::make_unique<Child>(
        std::vector<std::string>{std::string(TARSEL_BINARY_DIR) + "/tarsel", "run", "-c", config,
                                 "-t", "-l", "Info"},
        dir_.Path("tarsel.out"), "", [root, work] {
          if (::chdir(work.c_str()) != 0) _exit(126);
          ::setenv("TARSEL_ROOT", root.c_str(), 1);
          for (const char* v : {"TARSEL_GPIO_CHIP", "TARSEL_SYSFS_ROOT", "TARSEL_DEV_DIR",
                                "INVOCATION_ID", "NOTIFY_SOCKET"}) {
            ::unsetenv(v);
          }
        });
  }

  // Starts Prometheus scraping 127.0.0.1:`api_port` every second, with the
  // rules in `rules_file`, its HTTP API on `port`.
  std::unique_ptr<Child> StartPrometheus(uint16_t port, uint16_t api_port,
                                         const std::string& rules_file) {
    std::string config = dir_.Write(
        "prometheus/prometheus.yml",
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
        "rule_files:\n  - " +
            rules_file +
            "\n"
            "scrape_configs:\n  - job_name: tarsel\n    static_configs:\n"
            "      - targets: ['127.0.0.1:" +
            std::to_string(api_port) + "']\n");
    return std::make_unique<Child>(
        std::vector<std::string>{prometheus_, "--config.file=" + config,
                                 "--storage.tsdb.path=" + dir_.Path("prometheus/data"),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                 "--log.level=warn"},
        dir_.Path("prometheus.out"));
  }

  // Runs promtool with `args` on the file `input`; its exit status and output.
  std::pair<int, std::string> Promtool(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), promtool_);
    Child tool(args, dir_.Path("promtool.out"), input);
    int status = tool.Wait(60s);
    return {status, dir_.Read("promtool.out")};
  }

  // The value of the single series that `query` selects ("" for none).
  std::string Query(const std::string& query) const {
    auto answer = HttpGet(prometheus_port_, "/api/v1/query?query=" + UrlEncode(query), 5s);
    rapidjson::Document doc;
    if (answer.status != 200 || doc.Parse(answer.body.c_str()).HasParseError()) return "";
    const auto& result = doc["data"]["result"];
    if (!result.IsArray() || result.Size() != 1) return "";
    return result[0]["value"][1].GetString();
  }

  // Writes `code` on the reader at `port_path` until `happened` holds. A code
  // the loop is not waiting for is dropped by its next capture; one write
  // every few seconds so that a code read once is never read twice.
  bool Scan(const std::string& port_path, const std::string& code,
            const std::function<bool()>& happened) {
    for (int attempt = 0; attempt < 6; ++attempt) {
      readers_.at(port_path)->Write(code + "\r");
      if (WaitUntil(happened, 5s)) return true;
    }
    return false;
  }

  size_t AccessRequests() const {
    size_t n = 0;
    for (const auto& r : events_.Requests()) n += r.path == "/events/access";
    return n;
  }
  bool Requested(size_t n) const { return AccessRequests() >= n; }
  size_t Ons(int offset) const {
    size_t n = 0;
    for (const auto& e : board_.Events(offset)) n += e.value == 1;
    return n;
  }
  bool AtRest(int offset) const { return board_.Level(offset).value_or(0) == 0; }

  std::string prometheus_, promtool_;
  uint16_t prometheus_port_ = 0;
  HttpsServer events_;
  ScratchDir dir_;
  SysfsFixture sysfs_;
  SimGpioBoard board_;
  std::map<std::string, std::unique_ptr<PtyPair>> readers_;
};

TEST_F(PrometheusTest, PrometheusReadsBackWhatTheDoorsDid) {
  // The alert rules of the documentation, checked by promtool and loaded by the server.
  std::ifstream docs_file(std::string(TARSEL_SOURCE_DIR) + "/docs/server.md");
  std::string docs((std::istreambuf_iterator<char>(docs_file)), std::istreambuf_iterator<char>());
  std::string rules = YamlBlock(docs, "groups:");
  std::string scrape = YamlBlock(docs, "scrape_configs:");
  ASSERT_FALSE(rules.empty()) << "no alert rules in docs/server.md";
  ASSERT_FALSE(scrape.empty()) << "no scrape configuration in docs/server.md";
  std::string rules_file = dir_.Write("prometheus/tarsel-alerts.yml", rules);
  auto checked = Promtool({"check", "rules", rules_file}, "/dev/null");
  EXPECT_EQ(checked.first, 0) << checked.second;
  dir_.Write("docs-example/tarsel-alerts.yml", rules);
  checked =
      Promtool({"check", "config", dir_.Write("docs-example/prometheus.yml", scrape)}, "/dev/null");
  EXPECT_EQ(checked.first, 0) << checked.second;

  uint16_t api_port, prometheus_port;
  {
    BusyPort a, b;  // two free ports, given back for the programs to take
    api_port = a.port();
    prometheus_port = b.port();
  }
  prometheus_port_ = prometheus_port;
  auto prometheus = StartPrometheus(prometheus_port, api_port, rules_file);
  const auto started = std::chrono::system_clock::now();
  auto tarsel = StartTarsel(api_port);
  auto output = [&] {
    return dir_.Read("tarsel.out") + "\n--- prometheus:\n" + dir_.Read("prometheus.out");
  };
  ASSERT_TRUE(WaitUntil([&] { return Ons(54) == 1 && AtRest(54); }, 30s)) << output();

  // A granted code on the entry reader, a passage seen by the sensor.
  board_.SetInput(70, 0);
  ASSERT_TRUE(Scan("1.2", "GRANT-ENTRY", [&] { return Requested(1); })) << output();
  ASSERT_TRUE(WaitUntil([&] { return Ons(71) == 1; }, 10s)) << output();
  board_.ClearInput(70);
  // A granted code on the exit reader, nobody walks through.
  ASSERT_TRUE(Scan("1.4", "GRANT-EXIT", [&] { return Requested(2); })) << output();
  // A refused code on the entry reader, once its confirmation is over.
  ASSERT_TRUE(Scan("1.2", "DENY-ENTRY", [&] { return Requested(3); })) << output();
  // The anti-passback code on the exit reader, once its release is over.
  ASSERT_TRUE(Scan("1.4", kAntipassback, [&] { return Ons(54) == 2; })) << output();
  // A code while the events service is down.
  events_.Stop();
  auto failures = [&] {
    std::string out = dir_.Read("tarsel.out");
    size_t n = 0;
    // One decision line per code that got no answer.
    for (size_t at = 0; (at = out.find(R"(decision="failed")", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_TRUE(Scan("1.2", "DOWN-ENTRY", [&] { return failures() == 1; })) << output();
  ASSERT_TRUE(WaitUntil([&] { return AtRest(54) && AtRest(67) && AtRest(71); }, 15s));

  // What was done, as Prometheus reads it back once it has scraped it all.
  const std::map<std::string, std::string> expected = {
      {R"(tarsel_codes_scanned_total{side="entry",outcome="granted"})", "1"},
      {R"(tarsel_codes_scanned_total{side="entry",outcome="refused"})", "1"},
      {R"(tarsel_codes_scanned_total{side="entry",outcome="error"})", "1"},
      {R"(tarsel_codes_scanned_total{side="exit",outcome="granted"})", "1"},
      {R"(tarsel_codes_scanned_total{side="exit",outcome="antipassback"})", "1"},
      // A scan repeated because its door was still busy counts as "dropped".
      {R"(sum(tarsel_codes_scanned_total{outcome!="dropped"}))", "5"},
      {R"(tarsel_passages_total{side="entry",outcome="confirmed"})", "1"},
      {R"(tarsel_passages_total{side="exit",outcome="not_confirmed"})", "1"},
      {R"(sum(tarsel_passages_total))", "2"},
      {R"(tarsel_relay_pulses_total{output="antipassback"})", "2"},  // the ready pulse too
      {R"(tarsel_relay_pulses_total{output="entry_release"})", "1"},
      {R"(tarsel_relay_pulses_total{output="entry_confirm"})", "1"},
      {R"(tarsel_relay_pulses_total{output="exit_release"})", "1"},
      {R"(tarsel_relay_pulses_total{output="exit_confirm"})", "0"},
      {R"(sum(tarsel_relay_off_switch_failures_total))", "0"},
      {R"(sum(tarsel_reader_online))", "2"},
      {R"(sum(tarsel_door_ok))", "2"},
      {R"(sum(tarsel_reader_disconnects_total))", "0"},
      // The failed access request, and any heartbeat since the service went down.
      {R"(tarsel_events_exchange_failures_total{cause="connect"})"
       R"( - on() tarsel_heartbeats_total{outcome="failure"})",
       "1"},
      {R"(sum(tarsel_events_exchange_failures_total{cause!="connect"}))", "0"},
      // Four access requests and every heartbeat went to the network.
      {R"(tarsel_events_exchange_duration_seconds_count - on() sum(tarsel_heartbeats_total))", "4"},
      {R"(tarsel_heartbeats_total{outcome="success"} >= bool 1)", "1"},
      {R"(tarsel_log_write_failures_total{writer="console"})", "0"},
      {R"(tarsel_log_lines_written_total{writer="console"} > bool 10)", "1"},
      {R"(count(tarsel_build_info{version=")" + std::string(Version()) + R"("}))", "1"},
  };
  std::map<std::string, std::string> got;
  bool all = WaitUntil(
      [&] {
        for (const auto& [query, value] : expected) got[query] = Query(query);
        return got == expected;
      },
      60s);
  for (const auto& [query, value] : expected) EXPECT_EQ(got[query], value) << query;
  if (!all) ADD_FAILURE() << output();

  // Times are Unix seconds of this run.
  auto unix_now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto unix_started = std::chrono::duration<double>(started.time_since_epoch()).count();
  for (const char* query :
       {"tarsel_process_start_time_seconds", "tarsel_heartbeat_last_success_timestamp_seconds"}) {
    std::string value = Query(query);
    ASSERT_FALSE(value.empty()) << query;
    EXPECT_GE(std::stod(value), unix_started - 1) << query;
    EXPECT_LE(std::stod(value), unix_now + 1) << query;
  }

  // The server evaluates both alert rules without error; with both doors
  // working, neither is pending or firing.
  auto rules_state = HttpGet(prometheus_port, "/api/v1/rules", 5s);
  EXPECT_EQ(rules_state.status, 200);
  EXPECT_NE(rules_state.body.find("TarselDoorNotOk"), std::string::npos) << rules_state.body;
  EXPECT_NE(rules_state.body.find("TarselEventsServiceFailing"), std::string::npos);
  EXPECT_EQ(rules_state.body.find("\"health\":\"err"), std::string::npos) << rules_state.body;
  EXPECT_EQ(Query("count(ALERTS)"), "");

  // promtool lints the endpoint's own text.
  auto metrics = HttpGet(api_port, "/metrics", 5s);
  ASSERT_EQ(metrics.status, 200);
  auto linted = Promtool({"check", "metrics"}, dir_.Write("metrics.txt", metrics.body));
  EXPECT_EQ(linted.first, 0) << linted.second << "\n" << metrics.body;

  EXPECT_EQ(tarsel->Stop(), 0) << output();
  EXPECT_EQ(prometheus->Stop(), 0) << dir_.Read("prometheus.out");
}

}  // namespace
}  // namespace tarsel
