// Drives a release build of `tarsel run` on the simulated board and measures
// what a scan costs: scan-to-release latency (against a bare HTTPS POST made
// by curl on a fresh connection to the same events service, interleaved with
// the scans; then the same codes decided offline with the service cut),
// resident memory after many scans, and CPU time while idle.
// After that the service stays up for load tests on its local API until
// standard input closes.
//
// Figures go to standard output as "name key=value ..." lines; progress goes
// to standard error.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/sim_board.hpp"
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
using tarsel::testsupport::SimGpioBoard;
using tarsel::testsupport::SysfsFixture;
using tarsel::testsupport::TomlString;
using tarsel::bench::FloorProcess;
using tarsel::bench::Percentile;
using tarsel::bench::ProcKiB;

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
  std::string floor;          // the tls-floor program; empty: no floor figures
  std::string smaps_out;      // where to write the per-mapping memory table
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
    if (k == "--floor") o.floor = v;
    if (k == "--smaps-out") o.smaps_out = v;
  }
  return o;
}

// The switches the simulated chip records, read as the file grows. The file
// is re-read when inotify reports a change in its folder, so this process
// sleeps between switches instead of polling beside the service it measures.
// (The latencies come from the chip's own time stamps either way.)
class ChipEvents {
 public:
  explicit ChipEvents(fs::path file) : file_(std::move(file)) {
    notify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify_fd_ >= 0 &&
        inotify_add_watch(notify_fd_, file_.parent_path().c_str(),
                          IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
      close(notify_fd_);
      notify_fd_ = -1;
    }
  }
  ~ChipEvents() {
    if (notify_fd_ >= 0) close(notify_fd_);
  }
  ChipEvents(const ChipEvents&) = delete;
  ChipEvents& operator=(const ChipEvents&) = delete;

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
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      WaitForChange(left);
    }
  }

 private:
  // Sleeps until the folder changes or `left` passes (2 ms steps without inotify).
  void WaitForChange(std::chrono::milliseconds left) {
    if (notify_fd_ < 0) {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(2)));
      return;
    }
    pollfd p{notify_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    alignas(inotify_event) char drain[4096];
    while (read(notify_fd_, drain, sizeof drain) > 0) {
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
  int notify_fd_ = -1;
  std::ifstream in_;
  std::vector<Event> events_;
};

// The events service: codes beginning with "G" are granted on the side that
// asked, every other code is refused. It notes the codes it has seen.
class EventsService {
 public:
  helvox::Error Start() {
    server_.SetHandler("/events/access", [this](const Request& r) { return Decide(r); });
    server_.SetHandler("/events/status", [this](const Request&) {
      Reply status;
      status.body = "{}";
      if (cut_) status.kind = Reply::Kind::Close;
      return status;
    });
    return server_.Start();
  }
  // Cut: every exchange ends without an answer, as in a network outage.
  void Cut(bool cut) { cut_ = cut; }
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
    if (cut_) return Reply{.kind = Reply::Kind::Close};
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
  std::atomic<bool> cut_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
  std::string last_body_;
};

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

// The shared libraries mapped: distinct paths of /proc/PID/maps with ".so".
int SharedLibraries(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  std::string line;
  while (std::getline(in, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  return static_cast<int>(libs.size());
}

// The threads' names, comma-separated, and their count.
std::string ThreadNames(int pid, int* count) {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  *count = static_cast<int>(names.size());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Per mapping (file, or [heap], [stack:...], anonymous): Rss and
// Private_Dirty in KiB, largest private dirty first.
void WriteSmapsTable(int pid, const std::string& path) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, std::pair<long, long>> by_name;  // rss, private dirty
  std::map<std::string, int> count;
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode, name;
      f >> range >> perms >> offset >> dev >> inode;
      std::getline(f, name);
      name.erase(0, name.find_first_not_of(' '));
      current = (name.empty() ? "[anon]" : name) + " " + perms;
      ++count[current];
    } else if (line.rfind("Rss:", 0) == 0) {
      by_name[current].first += std::atol(line.c_str() + 4);
    } else if (line.rfind("Private_Dirty:", 0) == 0) {
      by_name[current].second += std::atol(line.c_str() + 14);
    }
  }
  std::vector<std::pair<std::string, std::pair<long, long>>> rows(by_name.begin(), by_name.end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  std::ofstream out(path);
  out << "private_dirty_kib rss_kib mappings name perms\n";
  for (const auto& [name, v] : rows) {
    if (v.first == 0) continue;
    out << v.second << " " << v.first << " " << count[name] << " " << name << "\n";
  }
}

// True once GET /api/status/ping on `listen` ("host:port") answers 200.
bool ApiAnswers(const std::string& listen) {
  auto colon = listen.rfind(':');
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(listen.substr(0, colon).c_str(), listen.substr(colon + 1).c_str(), &hints,
                  &found) != 0) {
    return false;
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  freeaddrinfo(found);
  const char request[] = "GET /api/status/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ok = ok && write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1);
  char answer[32] = {};
  ok = ok && read(fd, answer, sizeof answer - 1) > 12 &&
       std::strncmp(answer + 8, " 200", 4) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

struct Board {
  EventsService events;
  SimGpioBoard gpio;
  SysfsFixture sysfs;
  PtyPair readers[2];
  fs::path dir;
  pid_t service = -1;
};

// Offline decisions are on ("recent"), so the online scans pay for
// remembering their grants (off the path to the release) and the offline
// figure can follow them.
fs::path WriteConfig(Board& b, const Options& o) {
  fs::path config = b.dir / "app.toml";
  std::ofstream(config) << "[events]\nurl = " << TomlString(b.events.url())
                        << "\nca_file = " << TomlString(b.events.ca_file()) << "\n"
                        << "[gpio]\nchip = " << TomlString(b.gpio.setting())
                        << "\n[tty]\nsysfs_root = " << TomlString(b.sysfs.SysfsRoot())
                        << "\ndev_dir = " << TomlString(b.sysfs.DevDir()) << "\n"
                        << "[api]\nlisten = " << TomlString(o.listen) << "\n"
                        << "[offline]\npolicy = \"recent\"\n";
  return config;
}

struct LatencyFigures {
  std::vector<double> scan_ms;
  std::vector<double> curl_ms;
  std::vector<double> floor_ms;         // the floor, fresh session each time
  std::vector<double> floor_resume_ms;  // the floor, resuming its last session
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

// The pause before every measured exchange, a scan's or a reference's.
constexpr auto kIdleBeforeExchange = 300ms;

// `scans` granted scans, alternating sides; a side scans again once its
// passage sequence is over and an idle pause has passed. `after_each` runs
// after each scan (while its confirmation pulse runs), with its number.
void GrantedScans(Board& b, ChipEvents& chip, int scans, LatencyFigures& f,
                  const std::function<void(int)>& after_each) {
  int64_t free_after[2] = {0, 0};  // a side captures again once its pulse is over
  for (int i = 0; i < scans; ++i) {
    int side = i % 2;
    if (free_after[side] > 0) {
      (void)chip.Wait(kConfirm[side], 0, free_after[side], 5000ms);
      std::this_thread::sleep_for(kIdleBeforeExchange);
    }
    int64_t started = NowNs();
    GrantedScan(b, chip, side, i, f);
    free_after[side] = started;
    if (after_each) after_each(i);
  }
  (void)chip.Wait(kConfirm[(scans - 1) % 2], 0, free_after[(scans - 1) % 2], 5000ms);
  std::this_thread::sleep_for(300ms);
}

LatencyFigures MeasureLatency(Board& b, ChipEvents& chip, int scans, const Options& o) {
  LatencyFigures f;
  FloorProcess floor_full, floor_resume;
  fs::path body = b.dir / "access.json";
  GrantedScans(b, chip, scans, f, [&](int i) {
    // The reference request, made while the confirmation pulse runs.
    if (i == 0) {
      std::ofstream(body) << b.events.LastBody();
      std::string url = b.events.url() + "/access";
      if (!o.floor.empty() &&
          (!floor_full.Start(o.floor, url, b.events.ca_file(), body, false) ||
           !floor_resume.Start(o.floor, url, b.events.ca_file(), body, true))) {
        Progress("can't start " + o.floor);
      }
    }
    // Each reference starts from the same idle pause as a scan does (the
    // 300 ms above), not straight after the previous exchange: a machine kept
    // busy answers faster (caches, clock speed), which would favour the
    // reference run last.
    std::this_thread::sleep_for(kIdleBeforeExchange);
    if (auto ms = CurlPostMillis(b.events, body)) f.curl_ms.push_back(*ms);
    if (!o.floor.empty()) {
      std::this_thread::sleep_for(kIdleBeforeExchange);
      if (auto ms = floor_full.Once()) f.floor_ms.push_back(*ms);
      std::this_thread::sleep_for(kIdleBeforeExchange);
      if (auto ms = floor_resume.Once()) f.floor_resume_ms.push_back(*ms);
    }
    if ((i + 1) % 50 == 0) Progress(std::to_string(i + 1) + " granted scans");
  });
  return f;
}

// The granted codes again with the events service cut: decided offline from
// what the online scans left in the store (policy "recent"). The first waits
// for the failed exchange; the others are decided at once.
LatencyFigures MeasureOffline(Board& b, ChipEvents& chip, int scans) {
  LatencyFigures f;
  b.events.Cut(true);
  GrantedScans(b, chip, scans, f, nullptr);
  b.events.Cut(false);
  // A code decided offline starts a probe, which finds the service back.
  b.readers[0].Write("X-settle\r");
  std::this_thread::sleep_for(1s);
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
  if (f.floor_ms.empty()) return;
  double p99 = Percentile(f.scan_ms, 99);
  double full = Percentile(f.floor_ms, 50), full99 = Percentile(f.floor_ms, 99);
  double res = Percentile(f.floor_resume_ms, 50), res99 = Percentile(f.floor_resume_ms, 99);
  std::printf(
      "floor n=%zu median_ms=%.2f p99_ms=%.2f resume_n=%zu resume_median_ms=%.2f "
      "resume_p99_ms=%.2f ratio=%.2f p99_ratio=%.2f resume_ratio=%.2f resume_p99_ratio=%.2f\n",
      f.floor_ms.size(), full, full99, f.floor_resume_ms.size(), res, res99,
      full > 0 ? median / full : 0.0, full99 > 0 ? p99 / full99 : 0.0, res > 0 ? median / res : 0.0,
      res99 > 0 ? p99 / res99 : 0.0);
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
  int threads = 0;
  std::string names = ThreadNames(b.service, &threads);
  std::printf(
      "%s rss_kib=%ld peak_kib=%ld private_dirty_kib=%ld pss_kib=%ld shared_libs=%d threads=%d "
      "thread_names=%s\n",
      name, ProcKiB(b.service, "status", "VmRSS"), ProcKiB(b.service, "status", "VmHWM"),
      ProcKiB(b.service, "smaps_rollup", "Private_Dirty"), ProcKiB(b.service, "smaps_rollup", "Pss"),
      SharedLibraries(b.service), threads, names.c_str());
}

// From the exec to the first answer of the local API, and the ready pulse
// (anti-passback on, then off) that the start-up waits for meanwhile.
void ReportStartup(ChipEvents& chip, int64_t exec_ns, int64_t api_ns) {
  // The API may come up beside the doors, before their pulse has ended; only
  // a pulse that ended before the first answer is taken off.
  auto on = chip.Wait(kReady, 1, exec_ns, 0ms);
  auto off = chip.Wait(kReady, 0, exec_ns, 0ms);
  double pulse = on && off && *off <= api_ns ? static_cast<double>(*off - *on) / 1e6 : 0;
  double total = static_cast<double>(api_ns - exec_ns) / 1e6;
  std::printf("startup api_ms=%.1f ready_pulse_ms=%.1f net_ms=%.1f\n", total, pulse,
              total - pulse);
}

// Waits for the local API's first answer (the service has found its readers
// and given the ready pulse by then); its time, or nullopt after 30 s.
std::optional<int64_t> WaitUntilReady(const Options& o, pid_t service) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (ApiAnswers(o.listen)) return NowNs();
    if (waitpid(service, nullptr, WNOHANG) == service) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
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
  tarsel::bench::AddBothReaders(b.sysfs, b.readers[0], b.readers[1]);
  fs::path config = WriteConfig(b, o);
  ChipEvents chip(fs::path(b.gpio.dir()) / "events");
  int64_t since = NowNs();
  b.service = tarsel::bench::StartServiceIn(o.tarsel, config, b.dir);
  auto ready = WaitUntilReady(o, b.service);
  if (!ready) {
    Progress("the service did not come up; see " + (b.dir / "service.out").string());
    kill(b.service, SIGKILL);
    return 1;
  }
  ReportStartup(chip, since, *ready);
  // The readers capture once the doors' ready pulse is over.
  if (!chip.Wait(kReady, 0, since, 30000ms)) {
    Progress("no ready pulse; see " + (b.dir / "service.out").string());
    kill(b.service, SIGKILL);
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  Progress("service up (pid " + std::to_string(b.service) + ")");
  ReportLatency(MeasureLatency(b, chip, o.scans, o));
  auto offline = MeasureOffline(b, chip, o.scans);
  std::printf("offline n=%zu lost=%d median_ms=%.2f p99_ms=%.2f\n", offline.scan_ms.size(),
              offline.lost, Percentile(offline.scan_ms, 50), Percentile(offline.scan_ms, 99));
  int lost = RefusedScans(b, o.extra);
  std::printf("refused n=%d lost=%d\n", o.extra, lost);
  std::this_thread::sleep_for(3s);
  ReportMemory("memory", b);
  if (!o.smaps_out.empty()) WriteSmapsTable(b.service, o.smaps_out);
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

// The simulated chip, sysfs and certificates go to a tmpfs when there is one
// (and TMPDIR does not name a folder already): on ext4 every switch of a
// simulated line is a rename over the previous file, which starts writeback
// and costs up to half a millisecond before the switch is stamped, where the
// board's GPIO chip takes one ioctl.
void PreferTmpfsForTheBoard() {
  if (std::getenv("TMPDIR") != nullptr) return;
  struct statfs fs {};
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0) {
    setenv("TMPDIR", "/dev/shm", 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  PreferTmpfsForTheBoard();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return Run(ParseArgs(argc, argv));
}
