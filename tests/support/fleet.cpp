/*
 * Drives the fleet run and turns what it leaves behind into figures. RunFleet starts the service,
 * forks the terminals, scans codes by writing to their pseudo terminals, and takes the service
 * down and up again on a timetable of steady-clock points. Its evidence comes from two places: the
 * service's lists of requests and handshakes, copied out before each server stops, and the
 * terminals' log files, which ReadLog parses back into fields. Clocks puts both on one axis of
 * seconds, so that Busiest and the comparisons with the outage can use them together. FleetReport
 * only formats the finished result.
 */
#include "tests/support/fleet.hpp"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "pkg/controller/decision_log.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/sysfs_fixture.hpp"
#include "tests/support/toml_text.hpp"

#ifndef TARSEL_BINARY_DIR
// Without a build setting the binary is looked for as ./tarsel in the current folder, unless
// FleetOptions::tarsel names one.
#define TARSEL_BINARY_DIR "."
#endif

namespace tarsel::testsupport {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using std::chrono::milliseconds;

// SetRoutes serves this for every terminal's access requests, and the counts in RunFleet take it
// as a grant for whatever code is asked.
constexpr char kGrant[] = R"({"action":{"output":"1"}})";

// The number is padded to two digits but not cut: 7 gives "/t07" and 123 gives "/t123", so paths
// stay distinct past 99. RunFleet also names the terminal's folder with it, less the slash.
std::string Path(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "/t%02d", n);
  return buf;
}

// Steady and wall clock side by side, to put log times on the service's clock.
struct Clocks {
  // Both members are read one right after the other and so mark nearly the same instant, which is
  // zero for both SecondsAt overloads. A wall clock set during the run would move log times
  // against service times.
  Steady::time_point steady = Steady::now();
  Wall::time_point wall = Wall::now();
  double SecondsAt(Wall::time_point w) const {
    return std::chrono::duration<double>(w - wall).count();
  }
  double SecondsAt(Steady::time_point s) const {
    return std::chrono::duration<double>(s - steady).count();
  }
};

// A log line's time: RFC 3339 with fraction and offset (or Z).
std::optional<Wall::time_point> ParseTime(const std::string& t) {
  // The result is in UTC: a time of 12:00:00.25+02:00 comes out as 10:00:00.25. Text that lacks
  // any of the six date and time numbers gives an empty result, and ReadLog then skips the line.
  std::tm tm{};
  int y, mo, d, h, mi, s;
  if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever the machine's time zone; the offset in the text is
  // taken off below.
  int64_t secs = timegm(&tm);
  // The date and time up to the seconds take 19 characters when zero-padded, so index 19 is where
  // a fraction, an offset or Z begins.
  size_t i = 19;
  double frac = 0;
  if (i < t.size() && t[i] == '.') {
    size_t j = i + 1;
    while (j < t.size() && isdigit(static_cast<unsigned char>(t[j]))) ++j;
    // The substring keeps its dot, so ".25" is read as "0.25", and a dot with no digits as "0.",
    // which is zero.
    frac = std::stod("0" + t.substr(i, j - i));
    i = j;
  }
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh = 0, om = 0;
    std::sscanf(t.c_str() + i + 1, "%d:%d", &oh, &om);
    // An offset of +02:00 gives 7200 seconds, which are subtracted to reach UTC; -01:30 gives
    // -5400, so 5400 are added. With Z the seconds stand as they are.
    int64_t off = (oh * 3600 + om * 60) * (t[i] == '+' ? 1 : -1);
    secs -= off;
  }
  // Rounding may reach a full 1000000 microseconds (0.9999999 does); adding it as a duration
  // carries it into the next second.
  auto us = static_cast<int64_t>(std::llround(frac * 1e6));
  return Wall::time_point(std::chrono::seconds(secs) + std::chrono::microseconds(us));
}

struct LogEntry {
  Wall::time_point time;
  std::map<std::string, std::string> fields;  // string members, "message" included
};

// Every call reads all the files again, so a caller polling a running terminal sees new lines. A
// folder that does not exist yet gives an empty list through `ec`. Entries keep the order of file
// names, then of lines, and that order decides what Decided takes as first.
std::vector<LogEntry> ReadLog(const fs::path& folder) {
  std::vector<LogEntry> out;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    // is_regular_file follows links, so a link to a log in the same folder would have its lines
    // counted twice without the last test.
    if (e.is_regular_file() && e.path().extension() == ".log" && !e.is_symlink()) {
      files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      rapidjson::Document doc;
      doc.Parse(line.c_str());
      // A line still being written does not parse as an object and is passed over; a later call
      // finds it complete.
      if (!doc.IsObject() || !doc.HasMember("time") || !doc["time"].IsString()) continue;
      auto t = ParseTime(doc["time"].GetString());
      if (!t) continue;
      LogEntry e{*t, {}};
      for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
        // Members that are not strings are dropped, so to callers a numeric field looks absent.
        if (m->value.IsString()) e.fields[m->name.GetString()] = m->value.GetString();
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

// One terminal: its folder, its reader and its process.
struct Terminal {
  int number = 0;
  fs::path dir;
  // Both pointers are null until RunFleet fills them; WriteConfig needs the board and Scan the
  // reader.
  std::unique_ptr<SysfsFixture> board;
  std::unique_ptr<PtyPair> reader;
  // -1 means there is no process to stop, either because Start has not run, fork failed or Stop
  // has finished.
  pid_t pid = -1;

  fs::path LogFolder() const { return dir / "root/var/log/Orbin/oxa"; }

  // Needs `number`, `dir` and `board` set. The events URL must agree with the paths in SetRoutes,
  // which differ only by the trailing /access and /status. Port 0 lets each process get a free
  // port of its own, so the terminals do not collide on one machine.
  void WriteConfig(const std::string& url, const std::string& ca, bool spread) const {
    std::ofstream(dir / "app.toml")
        << "[log]\nmode = [\"file\"]\nlevel = \"Info\"\n"
        << "[events]\nurl = " << TomlString(url + Path(number) + "/api/v1/events")
        << "\nca_file = " << TomlString(ca) << "\nheartbeat_spread = " << (spread ? "true" : "false")
        << "\n[gpio]\nchip = " << TomlString("sim:" + (dir / "gpio").string())
        << "\n[tty]\nsysfs_root = " << TomlString(board->SysfsRoot())
        << "\ndev_dir = " << TomlString(board->DevDir()) << "\n"
        << "[api]\nlisten = \"127.0.0.1:0\"\n"
        << "[offline]\npolicy = \"recent\"\n";
  }

  // Returns as soon as the child is forked and does not learn whether the binary could be run: a
  // failed exec ends the child with 127 and shows up later as a time-out in WaitForLoop.
  void Start(const std::string& tarsel) {
    const std::string config = (dir / "app.toml").string(), root = (dir / "root").string(),
                      out = (dir / "output.txt").string();
    pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      // The kernel sends SIGTERM to the child when the thread that forked it ends, so an aborted
      // test leaves no terminals running. That thread must therefore live as long as the fleet.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent died between fork and prctl, no signal will come any more; a changed parent
      // id shows that case.
      if (getppid() != parent) _exit(127);
      int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      // The copies that dup2 makes do not carry close-on-exec, so the standard streams survive
      // exec while these two descriptors close.
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (null >= 0) dup2(null, STDIN_FILENO);
      if (o >= 0) {
        dup2(o, STDOUT_FILENO);
        dup2(o, STDERR_FILENO);
      }
      // LogFolder looks below this same root, so the two must stay in step.
      setenv("TARSEL_ROOT", root.c_str(), 1);
      // A test run under systemd would otherwise hand its notification socket to every terminal.
      unsetenv("NOTIFY_SOCKET");
      execl(tarsel.c_str(), tarsel.c_str(), "run", "-c", config.c_str(),
            static_cast<char*>(nullptr));
      // _exit skips the exit handlers and the buffered output that the child copied from the test
      // process.
      _exit(127);
    }
  }

  // Does not wait for a decision; RunFleet looks for it in the log afterwards.
  void Scan(const std::string& code) { reader->Write(code + "\r\n"); }

  // Waits until its reader loop runs (the log names the reader); false on time-out.
  bool WaitForLoop(Steady::time_point until) const {
    // The deadline is checked between reads of the log, so a call made after `until` returns false
    // without looking at it.
    while (Steady::now() < until) {
      for (const auto& e : ReadLog(LogFolder())) {
        auto m = e.fields.find("message");
        if (m != e.fields.end() && m->second.starts_with("Found device: ")) return true;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }

  // Asks with SIGTERM, polls for up to 100 times 50 ms, which is five seconds, then kills.
  // Terminals are stopped one after another, so each stuck one adds its own five seconds.
  void Stop() {
    // Makes a second call harmless: RunFleet stops the fleet at its end and StopAll does so again.
    // It also keeps kill from getting -1, which would signal every process the user may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    kill(pid, SIGKILL);
    // Collects the killed child so that it does not remain as a zombie.
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Handlers belong to one server object, so this is called again for the server that comes back.
void SetRoutes(HttpsServer& server, int terminals) {
  for (int n = 0; n < terminals; ++n) {
    server.SetReply(Path(n) + "/api/v1/events/access", {.body = kGrant});
    server.SetReply(Path(n) + "/api/v1/events/status", {.body = "{}"});
  }
}

void SleepUntil(Steady::time_point t) {
  auto now = Steady::now();
  if (t > now) std::this_thread::sleep_for(t - now);
}

// The most of `times` (seconds) in any window of `width` within [from, to).
size_t Busiest(std::vector<double> times, double from, double to, double width) {
  // `times` is the function's own copy, so filtering and sorting leave the caller's list as it
  // was.
  std::erase_if(times, [&](double t) { return t < from || t >= to; });
  std::sort(times.begin(), times.end());
  // `first` and `last` bound a sliding window over the sorted times. For 0, 0.05 and 0.12 with
  // width 0.1, the third time pushes `first` to 0.05, because 0.12 is a full width or more from 0,
  // and the answer is 2. Times exactly one width apart do not share a window. An empty list gives
  // 0.
  size_t most = 0, first = 0;
  for (size_t last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] >= width) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

// What the busiest window holds on average when the same load falls at
// random (uniformly) over the whole.
double RandomBusiest(size_t events, double window, double bucket) {
  // The fixed seed gives the same figure for the same input on every run.
  std::mt19937_64 random(12345);
  std::uniform_real_distribution<double> at(0, window);
  constexpr int kTrials = 400;
  double sum = 0;
  std::vector<double> times(events);
  for (int i = 0; i < kTrials; ++i) {
    // The vector is refilled in place for each trial; Busiest works on a copy.
    for (auto& t : times) t = at(random);
    sum += static_cast<double>(Busiest(times, 0, window, bucket));
  }
  return sum / kTrials;
}

// Takes the first field, the one-minute average; 0 when the file cannot be read.
double LoadAverage() {
  double one = 0;
  std::ifstream in("/proc/loadavg");
  in >> one;
  return one;
}

// The first decision line of `code` ("decision/reason"), the first granted
// one with `granted`; "none" when there is none.
std::string Decided(const std::vector<LogEntry>& log, const std::string& code,
                    bool granted = false) {
  // The log holds a fingerprint instead of the code itself, so the search compares fingerprints.
  const std::string print = controller::CodeFingerprint(code);
  for (const auto& e : log) {
    // With `granted`, an earlier refusal of the same code does not hide a later grant.
    if (granted && (!e.fields.count("decision") || e.fields.at("decision") != "granted")) continue;
    auto m = e.fields.find("message");
    auto c = e.fields.find("code");
    if (m == e.fields.end() || m->second != "code decision") continue;
    if (c == e.fields.end() || c->second != print) continue;
    auto d = e.fields.find("decision");
    auto r = e.fields.find("reason");
    // A question mark stands for a missing field, which keeps a decision without details apart
    // from "none".
    return (d != e.fields.end() ? d->second : "?") + "/" + (r != e.fields.end() ? r->second : "?");
  }
  return "none";
}

// The terminal's number makes each code unique in the fleet: "KNOWN" and 7 give "KNOWN-7".
std::string CodeOf(const char* what, int n) { return std::string(what) + "-" + std::to_string(n); }

}  // namespace

helvox::Result<FleetResult> RunFleet(const FleetOptions& o) {
  auto say = [&](const std::string& s) {
    if (o.say) o.say(s);
  };
  const std::string tarsel = o.tarsel.empty() ? std::string(TARSEL_BINARY_DIR) + "/tarsel" : o.tarsel;
  ScratchDir scratch;
  auto service = std::make_unique<HttpsServer>();
  if (auto err = service->Start()) return err;
  SetRoutes(*service, o.terminals);
  const uint16_t port = service->port();
  const std::string url = service->url(), ca = service->ca_file();
  // Port, URL, CA path and PKI outlive the first server object. The terminals' configuration is
  // written once, so the second server must use the same port and certificates; holding the PKI
  // also keeps its files on disk while no server exists.
  auto pki = service->pki();

  std::vector<Terminal> fleet(static_cast<size_t>(o.terminals));
  for (int n = 0; n < o.terminals; ++n) {
    Terminal& t = fleet[static_cast<size_t>(n)];
    t.number = n;
    t.dir = scratch.Path(Path(n).substr(1));
    fs::create_directories(t.dir);
    t.board = std::make_unique<SysfsFixture>();
    t.reader = std::make_unique<PtyPair>();
    UsbReaderSpec spec;
    spec.port_path = "1.2";
    spec.node = "ttyACM0";
    spec.node_target = t.reader->SlavePath();
    t.board->AddUsbReader(spec);
    t.WriteConfig(url, ca, o.heartbeat_spread);
  }
  // Ends the processes on the early returns too. It is declared after `fleet` and `scratch` and so
  // destroyed before them, which stops the processes while their boards, readers and folders still
  // exist.
  struct StopAll {
    std::vector<Terminal>* fleet;
    ~StopAll() {
      for (auto& t : *fleet) t.Stop();
    }
  } stop_all{&fleet};

  const Clocks clocks;
  say("starting " + std::to_string(o.terminals) + " terminals");
  for (int n = 0; n < o.terminals; ++n) {
    // Start times are counted from one fixed point, so a slow fork does not delay the ones after
    // it: 20 terminals in 2000 ms start 100 ms apart, the last at 1900 ms.
    SleepUntil(clocks.steady + o.start_spread * n / std::max(1, o.terminals));
    fleet[static_cast<size_t>(n)].Start(tarsel);
  }
  // The 30 seconds below are shared by the whole fleet and counted from the last start, not
  // granted to each terminal anew.
  const auto started = Steady::now();
  for (auto& t : fleet) {
    if (!t.WaitForLoop(started + std::chrono::seconds(30))) {
      return helvox::Errorf("terminal %d: its reader loop never started", t.number);
    }
  }
  std::this_thread::sleep_for(milliseconds(1000));  // the loops begin to read
  for (auto& t : fleet) t.Scan(CodeOf("KNOWN", t.number));
  // A code that arrived before its loop read (dropped) is scanned once more.
  std::this_thread::sleep_for(milliseconds(1500));
  bool again = false;
  for (auto& t : fleet) {
    if (!Decided(ReadLog(t.LogFolder()), CodeOf("KNOWN", t.number)).starts_with("granted/")) {
      again = true;
    }
  }
  if (again) {
    std::this_thread::sleep_for(milliseconds(4000));  // a granted door's release is over
    for (auto& t : fleet) {
      // The log is read again after the wait, since a grant may have been written meanwhile and
      // needs no second scan.
      if (!Decided(ReadLog(t.LogFolder()), CodeOf("KNOWN", t.number)).starts_with("granted/")) {
        t.Scan(CodeOf("KNOWN", t.number));
      }
    }
  }
  // Settling counts from the end of the first scans, so that their traffic has time to die down
  // before anything is measured.
  const auto idle_from = std::max(Steady::now(), started) + o.settle;
  const auto down_at = idle_from + o.idle;
  say("idle from " + std::to_string(clocks.SecondsAt(idle_from)) + " s for " +
      std::to_string(o.idle.count() / 1000) + " s");
  SleepUntil(down_at);

  // The server's lists end with the object, so they are copied before it is stopped and destroyed.
  std::vector<Request> requests = service->Requests();
  std::vector<HttpsServer::Handshake> handshakes = service->Handshakes();
  service->Stop();
  service.reset();
  say("service down");
  // For an outage of 20 s the known code is scanned 4 s in and the new one at 8.6 s. For 5 s the
  // times are 1.5 s and 6.1 s; the second no longer fits before the return, so that scan is left
  // out and never_offline reads "none".
  const auto known_at = down_at + std::max(milliseconds(1500), o.outage / 5);
  const auto never_at = known_at + milliseconds(4600);
  const auto up_at = down_at + o.outage;
  SleepUntil(known_at);
  for (auto& t : fleet) t.Scan(CodeOf("KNOWN", t.number));
  if (never_at + milliseconds(500) < up_at) {
    SleepUntil(never_at);
    for (auto& t : fleet) t.Scan(CodeOf("NEVER", t.number));
  }
  SleepUntil(up_at);
  HttpsServer::Options back;
  back.pki = pki;
  back.port = port;
  service = std::make_unique<HttpsServer>(back);
  // The routes go in before Start, so that the first terminal to reconnect does not meet the
  // default 404.
  SetRoutes(*service, o.terminals);
  if (auto err = service->Start()) return helvox::Errorf("the service could not come back: %w", err);
  const auto returned = Steady::now();
  // A fresh wall reading next to the steady one: log times are compared with it directly, so clock
  // drift since the start does not enter back_after_s.
  const Wall::time_point returned_wall = Wall::now();
  say("service back");
  // Every other terminal scans a new code, the scans spread over a second
  // (holders do not scan at 40 doors in the same instant); the others show
  // how soon a terminal is back on its own.
  for (auto& t : fleet) {
    if (t.number % 2 != 0) continue;
    // With 20 terminals and the default delay, terminal 0 scans 2000 ms after the return and
    // terminal 18 at 2900 ms.
    SleepUntil(returned + o.scan_after_return + milliseconds(1000) * t.number / o.terminals);
    t.Scan(CodeOf("NEW", t.number));
  }
  SleepUntil(returned + o.after);
  // Taken before the terminals are stopped, so what they send while stopping is not counted.
  // `requests` now spans both servers, while the two handshake lists stay apart.
  auto later = service->Requests();
  requests.insert(requests.end(), later.begin(), later.end());
  auto later_handshakes = service->Handshakes();
  // The terminals go first: a terminal that outlived the service could log another "unreachable".
  // Their logs are also complete once the processes have ended.
  for (auto& t : fleet) t.Stop();
  service->Stop();

  FleetResult r;
  r.load_average = LoadAverage();
  // The idle window.
  const double from = clocks.SecondsAt(idle_from), to = clocks.SecondsAt(down_at);
  const double minutes = (to - from) / 60;
  // Handshakes and requests weigh the same here, so a new connection with one request counts as
  // two events.
  std::vector<double> load;
  for (const auto& h : handshakes) {
    double at = clocks.SecondsAt(h.accepted);
    if (at < from || at >= to) continue;
    // Failed handshakes count as well; only the time is tested.
    ++r.idle_handshakes;
    if (h.resumed) ++r.idle_resumed;
    load.push_back(at);
  }
  for (const auto& q : requests) {
    double at = clocks.SecondsAt(q.received);
    if (at < from || at >= to) continue;
    ++r.idle_requests;
    load.push_back(at);
  }
  // For example, 40 handshakes by 20 terminals in two minutes give 1. The lower bound on minutes
  // avoids a division by zero when the window is empty.
  r.handshakes_per_terminal_minute =
      static_cast<double>(r.idle_handshakes) / o.terminals / std::max(minutes, 1e-9);
  r.peak_1s = static_cast<double>(Busiest(load, from, to, 1.0));
  r.peak_100ms = static_cast<double>(Busiest(load, from, to, 0.1));
  // Uses the measured number of events and the same length of time, so a difference from the
  // measured peak comes from how the events are spread and not from how many there are.
  r.random_peak_1s = RandomBusiest(load.size(), to - from, 1.0);
  r.random_peak_100ms = RandomBusiest(load.size(), to - from, 0.1);
  r.mean_1s = static_cast<double>(load.size()) / (to - from);
  r.mean_100ms = r.mean_1s / 10;
  // The return.
  std::vector<double> reconnects;
  const double up = clocks.SecondsAt(returned);
  for (const auto& h : later_handshakes) reconnects.push_back(clocks.SecondsAt(h.accepted));
  // `up` is added and taken off again, so the upper limit is simply the end of `after` on the
  // common axis.
  r.return_peak_100ms = Busiest(reconnects, up, up + clocks.SecondsAt(returned + o.after) - up, 0.1);
  r.return_peak_before_scans_100ms =
      Busiest(reconnects, up, up + std::chrono::duration<double>(o.scan_after_return).count(), 0.1);
  // every_back holds each terminal that returned; back_after leaves out those that scanned, since
  // a scan can itself bring a terminal back into contact.
  std::vector<double> back_after, every_back;
  const double down = clocks.SecondsAt(down_at);
  for (auto& t : fleet) {
    TerminalOutcome out;
    out.number = t.number;
    auto log = ReadLog(t.LogFolder());
    for (const auto& e : log) {
      auto m = e.fields.find("message");
      if (m == e.fields.end()) continue;
      double at = clocks.SecondsAt(e.time);
      // Entries from up to one second before the planned outage are included.
      if (m->second == "events service unreachable" && at >= down - 1) ++out.unreachable_entries;
      if (m->second == "events service reachable again" && at >= down) {
        ++out.reachable_entries;
        if (out.back_after_s < 0 && e.time >= returned_wall - milliseconds(50)) {
          out.back_after_s = std::chrono::duration<double>(e.time - returned_wall).count();
        }
      }
    }
    // The search covers the whole log, so a code granted only during the outage would appear here
    // too; FleetReport tells the cases apart by the reason after the slash.
    out.known_online = Decided(log, CodeOf("KNOWN", t.number), true);
    out.new_after = Decided(log, CodeOf("NEW", t.number));
    out.never_offline = Decided(log, CodeOf("NEVER", t.number));
    // The known code's decision during the outage.
    {
      // Matches lines as Decided does, but only from the start of the outage, and without
      // stopping, so the last such decision is the one kept.
      const std::string print = controller::CodeFingerprint(CodeOf("KNOWN", t.number));
      for (const auto& e : log) {
        auto m = e.fields.find("message");
        auto c = e.fields.find("code");
        if (m == e.fields.end() || m->second != "code decision" || c == e.fields.end() ||
            c->second != print || clocks.SecondsAt(e.time) < down) {
          continue;
        }
        out.known_offline = e.fields.count("decision") ? e.fields.at("decision") + "/" +
                                                             e.fields.at("reason")
                                                       : "?";
      }
    }
    const bool scanned = t.number % 2 == 0;
    if (scanned) ++r.new_scanned;
    if (scanned && out.new_after.starts_with("granted/action output")) ++r.new_granted_online;
    out.scanned_after_return = scanned;
    if (out.back_after_s >= 0) {
      ++r.terminals_back;
      every_back.push_back(out.back_after_s);
      if (!scanned) back_after.push_back(out.back_after_s);
    }
    // Heartbeats: the gaps between its status requests before the outage and after the return.
    std::vector<double> status;
    for (const auto& q : requests) {
      if (q.path == Path(t.number) + "/api/v1/events/status") {
        status.push_back(clocks.SecondsAt(q.received));
      }
    }
    std::sort(status.begin(), status.end());
    // With the spread on, the gap between the first two requests is left out: requests at 0, 7, 37
    // and 67 s give 30 and 30, and with it off 7, 30 and 30.
    for (size_t i = o.heartbeat_spread ? 2 : 1; i < status.size(); ++i) {
      // A pair with one request before the outage and the next after it measures the outage and
      // not the heartbeat.
      bool across = status[i - 1] < down && status[i] >= down;
      if (!across) out.heartbeat_gaps_s.push_back(status[i] - status[i - 1]);
    }
    r.terminals.push_back(std::move(out));
  }
  // These times count from the return; the limit of 1e9 seconds only means no upper bound.
  r.return_terminals_peak_100ms = Busiest(every_back, 0, 1e9, 0.1);
  std::sort(back_after.begin(), back_after.end());
  if (!back_after.empty()) {
    // An even count takes the upper of the two middle values: 1, 2, 3 and 4 give 3. With nobody in
    // the list both figures stay at -1.
    r.median_back_s = back_after[back_after.size() / 2];
    r.last_back_s = back_after.back();
  }
  return r;
}

std::string FleetReport(const FleetOptions& o, const FleetResult& r) {
  std::ostringstream out;
  auto f = [](double v, int digits = 2) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return std::string(buf);
  };
  // The minimum starts far above real values so that the first one replaces it. gap_max staying 0
  // means no gap was recorded, and the row then says so.
  double gap_min = 1e9, gap_max = 0;
  int unreachable_min = 1 << 30, unreachable_max = 0, reachable_min = 1 << 30, reachable_max = 0;
  int known_online = 0, known_offline = 0, never_refused = 0;
  for (const auto& t : r.terminals) {
    for (double g : t.heartbeat_gaps_s) {
      gap_min = std::min(gap_min, g);
      gap_max = std::max(gap_max, g);
    }
    unreachable_min = std::min(unreachable_min, t.unreachable_entries);
    unreachable_max = std::max(unreachable_max, t.unreachable_entries);
    reachable_min = std::min(reachable_min, t.reachable_entries);
    reachable_max = std::max(reachable_max, t.reachable_entries);
    // A prefix is enough for these online grants, while a remembered offline grant has to match
    // its whole text.
    if (t.known_online.starts_with("granted/action output")) ++known_online;
    if (t.known_offline == "granted/offline: remembered grant") ++known_offline;
    if (t.never_offline.starts_with("refused/offline")) ++never_refused;
  }
  const int n = o.terminals;
  // The rows form a Markdown table with a name and a figure column. Peak-to-mean puts runs of
  // different load on one scale: a busiest second of 6 at a mean of 1.5 prints 4.00. Ratios print
  // as 0 when the mean is 0.
  out << "| fleet: " << n << " terminals started within " << f(o.start_spread.count() / 1e3, 1)
      << " s, heartbeat_spread " << (o.heartbeat_spread ? "on" : "off") << " | figure |\n"
      << "|---|---|\n"
      << "| idle " << o.idle.count() / 1000 << " s: handshakes per terminal per minute | "
      << f(r.handshakes_per_terminal_minute) << " (" << r.idle_handshakes << " handshakes, "
      << (r.idle_handshakes ? f(100.0 * r.idle_resumed / r.idle_handshakes, 1) : "-")
      << " % resumed; " << r.idle_requests << " requests) |\n"
      << "| idle: busiest second / random spread's busiest second | " << f(r.peak_1s, 0) << " / "
      << f(r.random_peak_1s, 1) << " (mean " << f(r.mean_1s) << " per s; peak-to-mean "
      << f(r.mean_1s > 0 ? r.peak_1s / r.mean_1s : 0) << " vs "
      << f(r.mean_1s > 0 ? r.random_peak_1s / r.mean_1s : 0) << ") |\n"
      << "| idle: busiest 100 ms / random spread's | " << f(r.peak_100ms, 0) << " / "
      << f(r.random_peak_100ms, 1) << " (peak-to-mean " << f(r.mean_100ms > 0 ? r.peak_100ms / r.mean_100ms : 0)
      << " vs " << f(r.mean_100ms > 0 ? r.random_peak_100ms / r.mean_100ms : 0) << ") |\n"
      << "| outage " << o.outage.count() / 1000 << " s, return: connections in the busiest 100 ms, scans' included | "
      << r.return_peak_100ms << " (" << f(100.0 * static_cast<double>(r.return_peak_100ms) / n, 1)
      << " % of the fleet) |\n"
      << "| return: terminals back in the busiest 100 ms (their own \"reachable again\") | "
      << r.return_terminals_peak_100ms << " ("
      << f(100.0 * static_cast<double>(r.return_terminals_peak_100ms) / n, 1) << " % of the fleet) |\n"
      << "| return: connections in the busiest 100 ms before the first scan | "
      << r.return_peak_before_scans_100ms << " ("
      << f(100.0 * static_cast<double>(r.return_peak_before_scans_100ms) / n, 1) << " %) |\n"
      << "| return: terminals back (their \"reachable again\") | " << r.terminals_back << " of " << n
      << "; of those that scanned nothing: median " << f(r.median_back_s) << " s, last "
      << f(r.last_back_s) << " s |\n"
      << "| new codes scanned " << f(o.scan_after_return.count() / 1e3, 1)
      << "–" << f(o.scan_after_return.count() / 1e3 + 1, 1) << " s after the return, granted online | "
      << r.new_granted_online << " of " << r.new_scanned << " |\n"
      << "| codes during the outage: remembered granted offline, unknown refused offline | "
      << known_offline << " of " << n << ", " << never_refused << " of " << n
      << " (before: " << known_online << " granted online) |\n"
      << "| log entries per terminal: \"unreachable\", \"reachable again\" | " << unreachable_min
      << "–" << unreachable_max << ", " << reachable_min << "–" << reachable_max << " |\n"
      << "| heartbeat gaps (outside the outage) | "
      << (gap_max > 0 ? f(gap_min) + "–" + f(gap_max) + " s" : std::string("none in this run")) << " |\n"
      << "| machine load (1-min average at the end) | " << f(r.load_average, 1) << " |\n";
  return out.str();
}

}  // namespace tarsel::testsupport
