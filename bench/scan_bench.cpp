// Drives a release build of `tarsel run` on the simulated board and measures
// what a scan costs: scan-to-release latency (against a bare HTTPS POST made
// by curl on a fresh connection to the same events service, interleaved with
// the scans), resident memory after many scans, and CPU time while idle.
// After that the service stays up for load tests on its local API until
// standard input closes.
//
// Figures go to standard output as "name key=value ..." lines; progress goes
// to standard error.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gpio_sim.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/sysfs_fixture.hpp"
#include "tests/support/toml_text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarsel::testsupport::HttpsServer;
using tarsel::testsupport::PtyPair;
using tarsel::testsupport::Reply;
using tarsel::testsupport::Request;
using tarsel::testsupport::SerialKind;
using tarsel::testsupport::SimGpioBoard;
using tarsel::testsupport::SysfsFixture;
using tarsel::testsupport::TomlString;

namespace {

constexpr int kSensor = 70;
constexpr int kReady = 54;
constexpr int kRelease[2] = {66, 67};  // entry, exit
constexpr int kConfirm[2] = {71, 72};

struct Options {
  std::string tarsel = "build-bench/tarsel";
  std::string dir = "run/bench";
  std::string listen = "127.0.0.1:46900";
  int scans = 200;            // granted scans whose latency is measured
  int extra = 800;            // refused scans on top, for the memory figure
  int idle_seconds = 60;      // the idle CPU window
  std::vector<int> ref_pids;  // processes whose idle CPU is measured alongside
};

void Progress(const std::string& text) { std::cerr << "[scan-bench] " << text << std::endl; }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<int> ParsePids(const std::string& list) {
  std::vector<int> pids;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) pids.push_back(std::atoi(item.c_str()));
  }
  return pids;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--tarsel") o.tarsel = v;
    if (k == "--dir") o.dir = v;
    if (k == "--listen") o.listen = v;
    if (k == "--scans") o.scans = std::atoi(v.c_str());
    if (k == "--extra") o.extra = std::atoi(v.c_str());
    if (k == "--idle") o.idle_seconds = std::atoi(v.c_str());
    if (k == "--ref-pids") o.ref_pids = ParsePids(v);
  }
  return o;
}

// The switches the simulated chip records, read as the file grows.
class ChipEvents {
 public:
  explicit ChipEvents(fs::path file) : file_(std::move(file)) {}

  // The time of the first switch of `offset` to `value` at or after
  // `after_ns`, waiting up to `timeout`.
  std::optional<int64_t> Wait(int offset, int value, int64_t after_ns,
                              std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      ReadNew();
      for (const auto& e : events_) {
        if (e.offset == offset && e.value == value && e.ns >= after_ns) return e.ns;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
  }

 private:
  struct Event {
    int64_t ns;
    int offset;
    int value;
  };

  void ReadNew() {
    if (!in_.is_open()) in_.open(file_);
    if (!in_.is_open()) return;
    std::string line;
    while (std::getline(in_, line)) {
      if (in_.eof()) {  // a line still being written: read it again later
        in_.clear();
        in_.seekg(-static_cast<std::streamoff>(line.size()), std::ios::cur);
        return;
      }
      std::istringstream fields(line);
      Event e{};
      if (fields >> e.ns >> e.offset >> e.value) events_.push_back(e);
    }
    in_.clear();
  }

  fs::path file_;
  std::ifstream in_;
  std::vector<Event> events_;
};

// The events service: codes beginning with "G" are granted on the side that
// asked, every other code is refused. It notes the codes it has seen.
class EventsService {
 public:
  helvox::Error Start() {
    server_.SetHandler("/events/access", [this](const Request& r) { return Decide(r); });
    Reply status;
    status.body = "{}";
    server_.SetReply("/events/status", status);
    return server_.Start();
  }
  void Stop() { server_.Stop(); }
  std::string url() const { return server_.url() + "/events"; }
  const std::string& ca_file() const { return server_.ca_file(); }

  bool WaitForCode(const std::string& code, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return seen_.count(code) > 0; });
  }
  std::string LastBody() {
    std::lock_guard lock(mu_);
    return last_body_;
  }

 private:
  Reply Decide(const Request& r) {
    auto at = r.body.find("\"number\":\"");
    std::string code;
    if (at != std::string::npos) {
      at += 10;
      code = r.body.substr(at, r.body.find('"', at) - at);
    }
    bool exit_side = r.body.find("\"inOut\":2") != std::string::npos;
    {
      std::lock_guard lock(mu_);
      seen_.insert(code);
      if (code.rfind("G-", 0) == 0) last_body_ = r.body;
    }
    cv_.notify_all();
    Reply reply;
    if (code.rfind("G", 0) != 0) {
      reply.body = R"({"message":"refused","action":null})";
    } else {
      reply.body = std::string(R"({"message":"welcome","action":{"output":")") +
                   (exit_side ? "2" : "1") + "\"}}";
    }
    return reply;
  }

  HttpsServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
  std::string last_body_;
};

pid_t StartService(const Options& o, const fs::path& config, const fs::path& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TARSEL_ROOT", (dir / "root").c_str(), 1);
    FILE* out = std::fopen((dir / "service.out").c_str(), "w");
    if (out) {
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
    }
    execl(o.tarsel.c_str(), o.tarsel.c_str(), "run", "-c", config.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Milliseconds of CPU (user + system) a process has used so far; -1 if gone.
double CpuMillis(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm..." figure of /proc/PID/status in KiB.
long StatusKiB(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(rank, v.size() - 1)];
}

// One POST of `body` by curl on a fresh connection; its total time in ms.
std::optional<double> CurlPostMillis(const EventsService& events, const fs::path& body) {
  std::string cmd = "curl -s -o /dev/null -w '%{time_total}' --cacert '" + events.ca_file() +
                    "' -H 'Content-Type: application/json' --data-binary @'" + body.string() +
                    "' '" + events.url() + "/access'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  int status = pclose(p);
  if (status != 0 || n == 0) return std::nullopt;
  return std::atof(buf) * 1000.0;
}

struct Board {
  EventsService events;
  SimGpioBoard gpio;
  SysfsFixture sysfs;
  PtyPair readers[2];
  fs::path dir;
  pid_t service = -1;
};

fs::path WriteConfig(Board& b, const Options& o) {
  fs::path config = b.dir / "app.toml";
  std::ofstream(config) << "[events]\nurl = " << TomlString(b.events.url())
                        << "\nca_file = " << TomlString(b.events.ca_file()) << "\n"
                        << "[gpio]\nchip = " << TomlString(b.gpio.setting())
                        << "\n[tty]\nsysfs_root = " << TomlString(b.sysfs.SysfsRoot())
                        << "\ndev_dir = " << TomlString(b.sysfs.DevDir()) << "\n"
                        << "[api]\nlisten = " << TomlString(o.listen) << "\n";
  return config;
}

void AddReaders(Board& b) {
  tarsel::testsupport::UsbReaderSpec entry, exit;
  entry.port_path = "1.2";
  entry.kind = SerialKind::CdcAcm;
  entry.node = "ttyACM0";
  entry.node_target = b.readers[0].SlavePath();
  exit.port_path = "1.4";
  exit.kind = SerialKind::UsbSerial;
  exit.node = "ttyUSB0";
  exit.node_target = b.readers[1].SlavePath();
  b.sysfs.AddUsbReader(entry);
  b.sysfs.AddUsbReader(exit);
}

struct LatencyFigures {
  std::vector<double> scan_ms;
  std::vector<double> curl_ms;
  int lost = 0;
};

// One granted scan on `side`: the code is written, the release line watched,
// the passage sensor triggered and the confirmation awaited.
void GrantedScan(Board& b, ChipEvents& chip, int side, int i, LatencyFigures& f) {
  std::string code = "G-" + std::to_string(i);
  int64_t t0 = NowNs();
  b.readers[side].Write(code + "\r");
  auto on = chip.Wait(kRelease[side], 1, t0, 5000ms);
  if (!on) {
    ++f.lost;
    return;
  }
  f.scan_ms.push_back(static_cast<double>(*on - t0) / 1e6);
  b.gpio.SetInput(kSensor, 0);
  std::this_thread::sleep_for(250ms);
  b.gpio.SetInput(kSensor, 1);
  (void)chip.Wait(kConfirm[side], 1, t0, 5000ms);
}

LatencyFigures MeasureLatency(Board& b, ChipEvents& chip, int scans) {
  LatencyFigures f;
  fs::path body = b.dir / "access.json";
  int64_t free_after[2] = {0, 0};  // a side captures again once its pulse is over
  for (int i = 0; i < scans; ++i) {
    int side = i % 2;
    if (free_after[side] > 0) {
      (void)chip.Wait(kConfirm[side], 0, free_after[side], 5000ms);
      std::this_thread::sleep_for(300ms);
    }
    int64_t started = NowNs();
    GrantedScan(b, chip, side, i, f);
    free_after[side] = started;
    // The reference request, made while the confirmation pulse runs.
    if (i == 0) std::ofstream(body) << b.events.LastBody();
    if (auto ms = CurlPostMillis(b.events, body)) f.curl_ms.push_back(*ms);
    if ((i + 1) % 50 == 0) Progress(std::to_string(i + 1) + " granted scans");
  }
  (void)chip.Wait(kConfirm[(scans - 1) % 2], 0, free_after[(scans - 1) % 2], 5000ms);
  std::this_thread::sleep_for(300ms);
  return f;
}

int RefusedScans(Board& b, int count) {
  int lost = 0;
  for (int i = 0; i < count; ++i) {
    std::string code = "D-" + std::to_string(i);
    b.readers[i % 2].Write(code + "\r");
    if (!b.events.WaitForCode(code, 3000ms)) ++lost;
    std::this_thread::sleep_for(30ms);  // the reader's loop returns to its capture
    if ((i + 1) % 200 == 0) Progress(std::to_string(i + 1) + " refused scans");
  }
  return lost;
}

void ReportLatency(const LatencyFigures& f) {
  double median = Percentile(f.scan_ms, 50), ref = Percentile(f.curl_ms, 50);
  std::printf(
      "scan n=%zu lost=%d median_ms=%.2f p99_ms=%.2f ref_n=%zu ref_median_ms=%.2f "
      "ref_p99_ms=%.2f ratio=%.2f\n",
      f.scan_ms.size(), f.lost, median, Percentile(f.scan_ms, 99), f.curl_ms.size(), ref,
      Percentile(f.curl_ms, 99), ref > 0 ? median / ref : 0.0);
}

void MeasureIdle(const Board& b, const Options& o) {
  std::this_thread::sleep_for(2s);
  double before = CpuMillis(b.service);
  std::vector<double> ref_before;
  for (int pid : o.ref_pids) ref_before.push_back(CpuMillis(pid));
  Progress("idle for " + std::to_string(o.idle_seconds) + " s");
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
  double used = CpuMillis(b.service) - before;
  double ref_used = 0;
  for (size_t i = 0; i < o.ref_pids.size(); ++i)
    ref_used += CpuMillis(o.ref_pids[i]) - ref_before[i];
  std::printf("idle seconds=%d cpu_ms=%.0f ref_cpu_ms=%.0f\n", o.idle_seconds, used, ref_used);
}

void ReportMemory(const char* name, const Board& b) {
  std::printf("%s rss_kib=%ld peak_kib=%ld\n", name, StatusKiB(b.service, "VmRSS"),
              StatusKiB(b.service, "VmHWM"));
}

bool WaitUntilReady(ChipEvents& chip, int64_t since) {
  // The ready pulse on the anti-passback line ends once the readers are found.
  if (!chip.Wait(kReady, 0, since, 30000ms)) return false;
  std::this_thread::sleep_for(500ms);
  return true;
}

int Run(const Options& o) {
  Board b;
  b.dir = fs::absolute(o.dir);
  fs::remove_all(b.dir);
  fs::create_directories(b.dir);
  if (helvox::Error err = b.events.Start()) {
    Progress("can't start the events service: " + err.Message());
    return 1;
  }
  AddReaders(b);
  fs::path config = WriteConfig(b, o);
  ChipEvents chip(fs::path(b.gpio.dir()) / "events");
  int64_t since = NowNs();
  b.service = StartService(o, config, b.dir);
  if (!WaitUntilReady(chip, since)) {
    Progress("the service did not come up; see " + (b.dir / "service.out").string());
    kill(b.service, SIGKILL);
    return 1;
  }
  Progress("service up (pid " + std::to_string(b.service) + ")");
  ReportLatency(MeasureLatency(b, chip, o.scans));
  int lost = RefusedScans(b, o.extra);
  std::printf("refused n=%d lost=%d\n", o.extra, lost);
  std::this_thread::sleep_for(3s);
  ReportMemory("memory", b);
  MeasureIdle(b, o);
  std::printf("api address=%s\n", o.listen.c_str());
  std::fflush(stdout);
  Progress("holding the service for load tests until standard input closes");
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  ReportMemory("memory-after-load", b);
  kill(b.service, SIGINT);
  int status = 0;
  waitpid(b.service, &status, 0);
  std::printf("stopped status=%d\n",
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  b.events.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return Run(ParseArgs(argc, argv));
}
