// Drives a release build of `tarsel run` on the simulated board and measures
// what a scan costs: scan-to-release latency (against a bare HTTPS POST made
// by curl on a fresh connection to the same events service, interleaved with
// the scans; then the same codes decided offline with the service cut),
// resident memory after many scans, and CPU time while idle.
// After that the service stays up for load tests on its local API until
// standard input closes.
//
// With --flood-conns N it measures only the door under a flood instead: the
// service pinned to --service-cpus (with wrk on the same CPUs), granted scans
// in blocks taking turns, quiet and with wrk holding N connections on the
// local API (GET /api/status/ping and /metrics).
//
// Figures go to standard output as "name key=value ..." lines; progress goes
// to standard error.
#include <sched.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/scan_board.hpp"

using namespace tarsel::bench;

namespace {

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
  int flood_conns = 0;        // > 0: the door-under-flood measurement only
  std::string service_cpus;   // "0,1": the CPUs the service and the flood run on
  std::string wrk_script;     // the wrk script that spreads the flood's requests
};

void Progress(const std::string& text) { std::cerr << "[scan-bench] " << text << std::endl; }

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
    if (k == "--flood-conns") o.flood_conns = std::atoi(v.c_str());
    if (k == "--service-cpus") o.service_cpus = v;
    if (k == "--wrk-script") o.wrk_script = v;
  }
  return o;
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

struct LatencyFigures {
  std::vector<double> scan_ms;
  std::vector<int> scan_index;         // beside scan_ms: the scan's number
  std::vector<int64_t> scan_start_ns;  // beside scan_ms: when its code was written
  std::vector<double> curl_ms;
  std::vector<double> floor_ms;         // the floor, fresh session each time
  std::vector<double> floor_resume_ms;  // the floor, resuming its last session
  int lost = 0;
};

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
    if (auto ms = GrantedScan(b, chip, side, "G-" + std::to_string(i))) {
      f.scan_ms.push_back(*ms);
      f.scan_index.push_back(i);
      f.scan_start_ns.push_back(started);
    } else {
      ++f.lost;
    }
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
// what the online scans left in the store (policy "recent"). The first scan
// after the cut waits for the failed exchange that tells the terminal the
// service is gone; the others are decided at once.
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

// The time of a log line ("time":"2024-02-22T10:11:12.345+01:00") in ns
// since the epoch; 0 when it has none.
int64_t LogLineNs(const std::string& line) {
  auto at = line.find("\"time\":\"");
  if (at == std::string::npos) return 0;
  std::tm tm{};
  int ms = 0;
  char zone[8] = {};
  if (std::sscanf(line.c_str() + at + 8, "%d-%d-%dT%d:%d:%d.%d%7[^\"]", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, zone) < 7) {
    return 0;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  int64_t secs = timegm(&tm);
  int zh = 0, zm = 0;
  if ((zone[0] == '+' || zone[0] == '-') && std::sscanf(zone + 1, "%d:%d", &zh, &zm) == 2) {
    secs -= (zone[0] == '+' ? 1 : -1) * (zh * 3600 + zm * 60);
  }
  return secs * 1000000000LL + ms * 1000000LL;
}

// The service's log lines (every *.log below the board's root), in order.
std::vector<std::pair<int64_t, std::string>> ServiceLog(const Board& b) {
  std::vector<std::pair<int64_t, std::string>> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(b.dir / "root", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file() || it->path().extension() != ".log") {
      continue;
    }
    std::ifstream in(it->path());
    std::string line;
    while (std::getline(in, line)) {
      if (int64_t ns = LogLineNs(line)) lines.emplace_back(ns, line);
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The offline row: the first scan after the cut on its own (it waits for the
// failed exchange: what the terminal needs to learn the service is gone),
// median and p99 over the others (the offline door's own speed), and the
// five slowest of those with what the service logged around them.
void ReportOffline(const LatencyFigures& f, const Board& b) {
  if (f.scan_ms.empty()) {
    std::printf("offline n=0 lost=%d\n", f.lost);
    return;
  }
  bool first_kept = f.scan_index.front() == 0;
  std::vector<size_t> rest;
  for (size_t i = first_kept ? 1 : 0; i < f.scan_ms.size(); ++i) rest.push_back(i);
  std::vector<double> rest_ms;
  for (size_t i : rest) rest_ms.push_back(f.scan_ms[i]);
  std::printf("offline n=%zu lost=%d median_ms=%.2f p99_ms=%.2f max_ms=%.2f first_ms=%.2f\n",
              rest_ms.size(), f.lost, Percentile(rest_ms, 50), Percentile(rest_ms, 99),
              rest_ms.empty() ? 0.0 : *std::max_element(rest_ms.begin(), rest_ms.end()),
              first_kept ? f.scan_ms.front() : 0.0);
  std::sort(rest.begin(), rest.end(), [&](size_t a, size_t c) { return f.scan_ms[a] > f.scan_ms[c]; });
  rest.resize(std::min<size_t>(rest.size(), 5));
  auto log = ServiceLog(b);
  for (size_t rank = 0; rank < rest.size(); ++rank) {
    size_t i = rest[rank];
    int64_t from = f.scan_start_ns[i], to = from + static_cast<int64_t>(f.scan_ms[i] * 1e6);
    std::printf("offline-slow rank=%zu scan=%d ms=%.2f\n", rank + 1, f.scan_index[i],
                f.scan_ms[i]);
    // Log lines have millisecond stamps: a few ms either side.
    for (const auto& [ns, line] : log) {
      if (ns >= from - 5000000 && ns <= to + 5000000) {
        std::printf("offline-slow-log scan=%d %s\n", f.scan_index[i], line.c_str());
      }
    }
  }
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
      "%s rss_kib=%ld peak_kib=%ld private_dirty_kib=%ld anon_kib=%ld pss_kib=%ld shared_libs=%d "
      "threads=%d thread_names=%s\n",
      name, ProcKiB(b.service, "status", "VmRSS"), ProcKiB(b.service, "status", "VmHWM"),
      ProcKiB(b.service, "smaps_rollup", "Private_Dirty"),
      ProcKiB(b.service, "smaps_rollup", "Anonymous"), ProcKiB(b.service, "smaps_rollup", "Pss"),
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

// Two granted scans whose answers are just inside the client's 4 MiB cap,
// one a side; the resident memory before them, at its highest and 10 s after
// the second release.
void MeasureLargeAnswers(Board& b, ChipEvents& chip) {
  long before = ProcKiB(b.service, "status", "VmRSS");
  long before_anon = ProcKiB(b.service, "smaps_rollup", "Anonymous");
  int granted = 0;
  for (int side = 0; side < 2; ++side) {
    std::this_thread::sleep_for(kIdleBeforeExchange);
    int64_t started = NowNs();
    if (GrantedScan(b, chip, side, "GL-" + std::to_string(side))) ++granted;
    (void)chip.Wait(kConfirm[side], 0, started, 5000ms);
  }
  std::this_thread::sleep_for(10s);
  std::printf(
      "large-answers n=2 granted=%d answer_bytes=%zu rss_before_kib=%ld rss_after_kib=%ld "
      "anon_before_kib=%ld anon_after_kib=%ld peak_kib=%ld\n",
      granted, kLargeAnswerBytes, before, ProcKiB(b.service, "status", "VmRSS"), before_anon,
      ProcKiB(b.service, "smaps_rollup", "Anonymous"), ProcKiB(b.service, "status", "VmHWM"));
}

// The CPU set of a list such as "0,1" or "2-3".
cpu_set_t ParseCpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    auto dash = item.find('-');
    int first = std::atoi(item.c_str());
    int last = dash == std::string::npos ? first : std::atoi(item.c_str() + dash + 1);
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  }
  return set;
}

// Pins every thread of `pid` to `cpus` (threads started later inherit it).
bool PinProcess(pid_t pid, const cpu_set_t& cpus) {
  bool ok = true;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    pid_t tid = std::atoi(task.path().filename().c_str());
    ok = sched_setaffinity(tid, sizeof cpus, &cpus) == 0 && ok;
  }
  return ok;
}

// wrk with `conns` connections against the local API on `cpus`, until
// StopWrk; its report goes to `out`.
pid_t StartWrk(const Options& o, const cpu_set_t& cpus, const fs::path& out) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
    sched_setaffinity(0, sizeof cpus, &cpus);
    FILE* f = std::fopen(out.c_str(), "w");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    std::string conns = std::to_string(o.flood_conns);
    std::string url = "http://" + o.listen + "/api/status/ping";
    if (o.wrk_script.empty()) {
      execlp("wrk", "wrk", "-t", "2", "-c", conns.c_str(), "-d", "3600s", url.c_str(),
             static_cast<char*>(nullptr));
    } else {
      execlp("wrk", "wrk", "-t", "2", "-c", conns.c_str(), "-d", "3600s", "-s",
             o.wrk_script.c_str(), url.c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  return pid;
}

void StopWrk(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGINT);  // wrk prints its report on SIGINT
  waitpid(pid, nullptr, 0);
}

// The requests/s wrk reported in `file`; 0 when it did not.
double WrkRate(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find("Requests/sec:");
    if (at != std::string::npos) return std::atof(line.c_str() + at + 13);
  }
  return 0;
}

// The door on `cpus`: blocks of granted scans, quiet and under the flood in
// turns, so that the machine's own load changes hit both alike.
int MeasureFlood(Board& b, ChipEvents& chip, const Options& o) {
  cpu_set_t cpus = ParseCpus(o.service_cpus);
  if (!PinProcess(b.service, cpus)) Progress("can't pin the service to " + o.service_cpus);
  constexpr int kBlocks = 4;
  int per_block = std::max(1, o.scans / (2 * kBlocks));
  LatencyFigures quiet, flood;
  std::vector<double> rates;
  for (int block = 0; block < kBlocks; ++block) {
    GrantedScans(b, chip, per_block, quiet, nullptr);
    fs::path report = b.dir / ("wrk-" + std::to_string(block) + ".txt");
    pid_t wrk = StartWrk(o, cpus, report);
    std::this_thread::sleep_for(1s);  // the flood's connections are open
    GrantedScans(b, chip, per_block, flood, nullptr);
    StopWrk(wrk);
    rates.push_back(WrkRate(report));
    Progress("flood block " + std::to_string(block + 1) + " of " + std::to_string(kBlocks));
  }
  double qm = Percentile(quiet.scan_ms, 50), q99 = Percentile(quiet.scan_ms, 99);
  double fm = Percentile(flood.scan_ms, 50), f99 = Percentile(flood.scan_ms, 99);
  std::printf(
      "flood conns=%d cpus=%s n=%zu lost=%d quiet_median_ms=%.2f quiet_p99_ms=%.2f "
      "flood_median_ms=%.2f flood_p99_ms=%.2f ratio=%.2f p99_ratio=%.2f api_rps=%.0f\n",
      o.flood_conns, o.service_cpus.c_str(), flood.scan_ms.size(), quiet.lost + flood.lost, qm,
      q99, fm, f99, qm > 0 ? fm / qm : 0.0, q99 > 0 ? f99 / q99 : 0.0, Percentile(rates, 50));
  std::printf("stopped status=%d\n", StopBoard(b));
  return 0;
}

int Run(const Options& o) {
  Board b;
  ChipEvents chip(fs::path(b.gpio.dir()) / "events");
  if (!SetUpBoard(b, o.dir)) return 1;
  auto startup = LaunchService(b, chip, BoardConfig{.tarsel = o.tarsel, .listen = o.listen});
  if (!startup) return 1;
  ReportStartup(chip, startup->exec_ns, startup->api_ns);
  Progress("service up (pid " + std::to_string(b.service) + ")");
  if (o.flood_conns > 0) return MeasureFlood(b, chip, o);
  ReportLatency(MeasureLatency(b, chip, o.scans, o));
  ReportOffline(MeasureOffline(b, chip, o.scans), b);
  int lost = RefusedScans(b, o.extra);
  std::printf("refused n=%d lost=%d\n", o.extra, lost);
  std::this_thread::sleep_for(3s);
  ReportMemory("memory", b);
  if (!o.smaps_out.empty()) WriteSmapsTable(b.service, o.smaps_out);
  MeasureIdle(b, o);
  MeasureLargeAnswers(b, chip);
  std::printf("api address=%s\n", o.listen.c_str());
  std::fflush(stdout);
  Progress("holding the service for load tests until standard input closes");
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  ReportMemory("memory-after-load", b);
  std::printf("stopped status=%d\n", StopBoard(b));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  PreferTmpfsForTheBoard();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return Run(ParseArgs(argc, argv));
}
