// The simulated board: runs the real `tarsel run` against two simulated code
// readers (pseudo-terminals behind a fake sysfs tree at USB port paths 1.2 and
// 1.4), the simulated GPIO chip and a local HTTPS events service of our own.
//
// Commands on standard input (one per line):
//   e CODE   scan CODE on the entry reader      x CODE   scan CODE on the exit reader
//   p        trigger the passage sensor          sleep S  wait S seconds (for scripts)
//   q        stop the service and quit           help     this list
//   wait N   wait (up to 10 s) until output line N is on (for scripts)
//   events off|on   cut the events service (every exchange fails) or restore it
//   button e|x             press the exit button of the entry or exit side (100 ms)
//   door e|x open|close    open or close that side's door contact
//   tamper e|x open|close  open or close that side's tamper switch
// Each side's spare input (69 entry, 73 exit) has the role that --entry-input
// and --exit-input give it (exit_button and door_contact unless told), wired
// active low.
// The events service also takes the terminal's journal (POST .../events) and
// prints every event it keeps.
// The events service grants every code except those beginning with "DENY".
// "ready" is printed when the service reports readiness the way it does to
// systemd (READY=1 on a notify socket of ours). Everything the board puts in
// the temporary folder is removed when it ends, also on SIGTERM or SIGHUP.
//
// Ending: "q", the end of the input, Ctrl-C (SIGINT), SIGTERM or SIGHUP ask
// the service to stop (SIGTERM); it runs in a process group of its own, so
// that it gets exactly that one request. A service that has not ended
// kStopBound later, or at a second Ctrl-C, is killed. The command reader
// polls standard input and a wake-up pipe, so it ends with the board.
//
// The board's folder (--dir) is emptied at start, but only a folder that the
// board made (it holds the marker file kMarker) or an empty one; any other
// folder is refused and left as it is. The Futronic scanners' memory in its
// subfolder "futronic" is kept, so their IDs stay the same from run to run.
// The marker is also the board's lock (flock), held while the board runs and
// holding its pid: a second board on the same folder is refused before it
// touches anything. The local API's address is checked (parsed and bound
// once) before anything starts.
//
// The service's configuration is the custom file of the board's root
// (root/etc/Orbin/oxa/app.toml for this build's profile; DIR/app.toml links
// to it), so that every other command run with TARSEL_ROOT=DIR/root reads
// the configuration the service runs with.
//
// A service that has not reported readiness within --ready-within seconds
// (default 30) is stopped: the board ends with status 3 after printing the
// last error lines of the service's log.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/builtin.hpp"
#include "pkg/config/toml_tree.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/journal_receiver.hpp"
#include "tests/support/sysfs_fixture.hpp"
#include "tests/support/toml_text.hpp"

namespace fs = std::filesystem;
using tarsel::testsupport::HttpsServer;
using tarsel::testsupport::JournalReceiver;
using tarsel::testsupport::ReceivedEvent;
using tarsel::testsupport::PtyPair;
using tarsel::testsupport::Reply;
using tarsel::testsupport::Request;
using tarsel::testsupport::SerialKind;
using tarsel::testsupport::SysfsFixture;
using tarsel::testsupport::TomlString;

namespace {

std::mutex g_out_mu;
// Set once the service has reported READY=1: its reader loops are capturing
// from then on, so scans typed earlier would be discarded.
std::atomic<bool> g_service_ready{false};
// The service, for the signal handler that passes stop requests on.
std::atomic<pid_t> g_service_pid{0};  // lock-free: safe in a signal handler
// Stop requests by signal so far (a second one kills the service).
std::atomic<int> g_stop_signals{0};

// How long a service that was asked to stop may take before it is killed.
constexpr auto kStopBound = std::chrono::seconds(10);
// The file that marks a folder as the board's own.
constexpr const char* kMarker = ".tarsel-sim";
// Entries of the board's folder that survive the emptying at start.
constexpr const char* kKeptEntries[] = {kMarker, "futronic"};

// Set once the service was asked to stop, by a signal or a command.
std::atomic<bool> g_stop_asked{false};

extern "C" void OnStopSignal(int) {
  int n = ++g_stop_signals;
  g_stop_asked = true;
  if (g_service_pid > 0) kill(g_service_pid, n > 1 ? SIGKILL : SIGTERM);
}
void Say(const std::string& line) {
  std::lock_guard lock(g_out_mu);
  std::cout << "[sim] " << line << std::endl;
}

const std::map<int, std::string> kLineNames = {
    {54, "anti-passback"}, {66, "entry release"},     {71, "entry confirmation"},
    {67, "exit release"},  {72, "exit confirmation"},
};

// Set by "events off": every exchange with the events service fails, as in a
// network outage (the board's offline policy is "recent").
std::atomic<bool> g_events_cut{false};

std::string CodeOf(const std::string& body, int* inOut) {
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  *inOut = 0;
  if (!doc.IsObject()) return "";
  if (doc.HasMember("inOut") && doc["inOut"].IsInt()) *inOut = doc["inOut"].GetInt();
  const char* path[] = {"identification", "credentials", "tags"};
  const rapidjson::Value* v = &doc;
  for (const char* key : path) {
    if (!v->IsObject() || !v->HasMember(key)) return "";
    v = &(*v)[key];
  }
  if (!v->IsArray() || v->Empty() || !(*v)[0].IsObject()) return "";
  const auto& tag = (*v)[0];
  return tag.HasMember("number") && tag["number"].IsString() ? tag["number"].GetString() : "";
}

Reply Answer(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

// The events service's rule: every code is granted except those that begin
// with "DENY"; the granted output is the side that asked ("1" or "2").
Reply Decide(const Request& r) {
  if (g_events_cut) return Reply{.kind = Reply::Kind::Close};
  int inOut = 0;
  std::string code = CodeOf(r.body, &inOut);
  bool granted = code.rfind("DENY", 0) != 0;
  Say("events service: access code \"" + code + "\" inOut " + std::to_string(inOut) + " -> " +
      (granted ? "granted" : "refused"));
  if (!granted) return Answer(R"({"message":"refused","action":null})");
  std::string output = inOut == 2 ? "2" : "1";
  return Answer(R"({"message":"welcome","action":{"output":")" + output + R"("}})");
}

// Prints every switch of an output line as the simulated chip records it.
// A write of the value a line already has (a release switched off at the
// passage and again at the end of its pulse) is no switch and is not shown.
void WatchRelays(const fs::path& events, const std::atomic<bool>& stop) {
  std::ifstream in;
  std::map<int, int> last;  // by line offset
  while (!stop) {
    if (!in.is_open()) in.open(events);
    if (in.is_open()) {
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        long long ns = 0;
        int offset = 0, value = 0;
        if (!(fields >> ns >> offset >> value)) continue;
        if (auto it = last.find(offset); it != last.end() && it->second == value) continue;
        last[offset] = value;
        auto name = kLineNames.count(offset) ? kLineNames.at(offset) : "line";
        Say("gpio " + std::to_string(offset) + " (" + name + ") " + (value ? "ON" : "off"));
      }
      in.clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A pipe that ends the command reader's waits once the board ends.
class Wake {
 public:
  Wake() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Wake() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void Signal() {
    char b = 1;
    [[maybe_unused]] ssize_t n = write(fds_[1], &b, 1);
  }
  int fd() const { return fds_[0]; }
  // Waits `ms`; false when woken instead.
  bool Pause(long ms) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0L));
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fds_[0], POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(std::clamp<long>(left.count(), 0, 3600 * 1000)));
      if (r < 0 && errno == EINTR) continue;  // a stop signal handled on this thread
      if (r != 0 || left.count() <= 3600 * 1000) return r == 0;
    }
  }

 private:
  int fds_[2];
};

// Waits up to 10 s until the output line's file reads 1; false on time-out.
// Scripts use it instead of a guessed sleep: a slow machine (or an emulated
// one) may need longer than a fixed pause from a scan to the release.
bool WaitForLine(const fs::path& gpio, const std::string& line, const Wake& wake) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(gpio / line);
    int value = 0;
    if (in >> value && value == 1) return true;
    if (!wake.Pause(20)) return false;
  }
  return false;
}

void WriteLevel(const fs::path& file, const char* level) {
  fs::path tmp = file.string() + ".tmp";
  std::ofstream(tmp) << level << "\n";
  fs::rename(tmp, file);
}

struct Options {
  std::string tarsel = "build/tarsel";
  std::string dir = "run/sim";
  std::string listen = "127.0.0.1:46846";
  std::string workdir;  // the service's working directory; empty: ours
  std::string entry_input = "exit_button";  // the roles of lines 69 and 73
  std::string exit_input = "door_contact";
  std::string level = "Trace";  // the service's log level (--level)
  std::string ready_within = "30";  // seconds until a service that is not ready is stopped
};

bool KnownRole(const std::string& role) {
  return role == "none" || role == "exit_button" || role == "door_contact" || role == "tamper";
}

constexpr const char* kUsage =
    "usage: tarsel-sim [--tarsel FILE] [--dir DIR] [--listen HOST:PORT] [--workdir DIR]\n"
    "                  [--level LEVEL] [--ready-within S]\n"
    "  --tarsel FILE       the service binary (build/tarsel)\n"
    "  --dir DIR           the board's folder (run/sim): made if missing, emptied at start\n"
    "                      (its futronic/ kept); refused unless empty or made by the board\n"
    "  --listen HOST:PORT  the local API's address (127.0.0.1:46846)\n"
    "  --workdir DIR       the service's working directory (its lib/ holds the SDKs;\n"
    "                      default: the current folder)\n"
    "  --level LEVEL       the service's log level (Trace): trace, debug, info, warn, error\n"
    "  --ready-within S    stop a service that is not ready S seconds after its start (30)\n"
    "  --entry-input ROLE  the role of line 69: none, exit_button (default), door_contact\n"
    "                      or tamper\n"
    "  --exit-input ROLE   the role of line 73 (default door_contact)\n"
    "Relative paths are taken from the current folder.\n";

// Fills `o`; false with a message for --help (*status 0) or a bad option (2).
bool ParseArgs(int argc, char** argv, Options* o, int* status) {
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "-h" || k == "--help") {
      std::cout << kUsage;
      *status = 0;
      return false;
    }
    std::string* target = k == "--tarsel"    ? &o->tarsel
                          : k == "--dir"     ? &o->dir
                          : k == "--listen"  ? &o->listen
                          : k == "--workdir" ? &o->workdir
                          : k == "--level"   ? &o->level
                          : k == "--ready-within" ? &o->ready_within
                          : k == "--entry-input" ? &o->entry_input
                          : k == "--exit-input"  ? &o->exit_input
                                             : nullptr;
    if (target == nullptr || i + 1 >= argc) {
      std::cerr << (target ? "missing value for " : "unknown option ") << k << "\n" << kUsage;
      *status = 2;
      return false;
    }
    *target = argv[++i];
  }
  for (const std::string* role : {&o->entry_input, &o->exit_input}) {
    if (KnownRole(*role)) continue;
    std::cerr << "unknown input role " << *role << "\n" << kUsage;
    *status = 2;
    return false;
  }
  char* end = nullptr;
  double ready = std::strtod(o->ready_within.c_str(), &end);
  if (end == o->ready_within.c_str() || *end != '\0' || !(ready > 0)) {
    std::cerr << "--ready-within wants a number of seconds above 0, not \"" << o->ready_within
              << "\"\n";
    *status = 2;
    return false;
  }
  return true;
}

// The local API's address as the service takes it ("HOST:PORT", "[V6]:PORT",
// an empty host for every interface, "localhost"), parsed and bound once:
// an address the service could not listen on is refused before it starts.
helvox::Error CheckListen(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return helvox::Errorf("--listen %s: want HOST:PORT, for example 127.0.0.1:46846", address);
  }
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return helvox::Errorf("--listen %s: the port must be a number from 0 to 65535", address);
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return helvox::Errorf("--listen %s: %s is not an IP address", address, host);
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool bound = fd >= 0 && bind(fd, found->ai_addr, found->ai_addrlen) == 0;
  int err = errno;
  if (fd >= 0) close(fd);
  freeaddrinfo(found);
  if (!bound) return helvox::Errorf("--listen %s: can't listen there: %s", address, std::strerror(err));
  return {};
}

// A datagram socket that plays systemd's notify socket for the service.
int OpenNotifySocket(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (fd < 0 || path.string().size() >= sizeof a.sun_path) return -1;
  path.string().copy(a.sun_path, sizeof a.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Watchdog feeds received from the service.
std::atomic<int> g_watchdog_feeds{0};

// Prints the service's readiness and stop messages as they arrive and counts
// its watchdog feeds.
void WatchNotify(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    std::string msg = n > 0 ? std::string(buf, n) : "";
    if (msg.find("READY=1") != std::string::npos && !g_service_ready) {
      // The loops have just been started; give them a moment to begin reading.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Say("ready: scan codes now");
      g_service_ready = true;
    }
    if (msg.find("STOPPING=1") != std::string::npos) Say("service stopping");
    if (msg.find("WATCHDOG=1") != std::string::npos) ++g_watchdog_feeds;
  }
}

// Starts `tarsel run` on the board in `dir`, in a process group of its own
// (a Ctrl-C at the terminal reaches only us; we pass it on) and ended by the
// kernel should we die first.
pid_t StartService(const Options& o, const fs::path& dir) {
  const fs::path config = dir / "app.toml", root = dir / "root", notify = dir / "notify";
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDIN_FILENO);  // the terminal's input is the board's
    if (!o.workdir.empty() && chdir(o.workdir.c_str()) != 0) {
      perror(("chdir " + o.workdir).c_str());
      _exit(127);
    }
    setenv("SIMFTR_MEMORY_DIR", (dir / "futronic").c_str(), 0);
    setenv("TARSEL_ROOT", root.c_str(), 1);
    setenv("NOTIFY_SOCKET", notify.c_str(), 1);
    // A watchdog as systemd would set one: fed every half second while alive.
    setenv("WATCHDOG_USEC", "1000000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    execl(o.tarsel.c_str(), o.tarsel.c_str(), "run", "-c", config.c_str(), "-t", "-l",
          o.level.c_str(), static_cast<char*>(nullptr));
    perror("exec tarsel");
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);  // either of us may come first
  return pid;
}

void Help() {
  Say("commands: e CODE (entry scan), x CODE (exit scan), p (passage), sleep S, wait LINE, "
      "q (quit)");
  Say("button e|x (exit button), door e|x open|close (door contact), "
      "tamper e|x open|close (tamper switch): on the side's spare input, 69 entry, 73 exit");
  Say("the events service grants every code except those beginning with DENY;");
  Say("the anti-passback code is #PASSBCK#");
  Say("events off / events on: cut or restore the events service (offline decisions: recent)");
}

// The events service: access decisions, a line for every status record and
// one for every journal event kept.
helvox::Error StartEvents(HttpsServer* events, JournalReceiver* journal) {
  events->SetHandler("/events/access", Decide);
  journal->on_kept = [](const ReceivedEvent& e) {
    Say("events service: journal event " + std::to_string(e.id) + " " + e.type +
        (e.door.empty() ? "" : " " + e.door) + (e.late ? " late " : " ") + e.time);
  };
  events->SetHandler("/events/events", [journal](const Request& r) {
    if (g_events_cut) return Reply{.kind = Reply::Kind::Close};
    return journal->Handle(r);
  });
  events->SetHandler("/events/status", [](const Request& r) {
    if (g_events_cut) return Reply{.kind = Reply::Kind::Close};
    rapidjson::Document doc;
    doc.Parse(r.body.data(), r.body.size());
    std::string serial =
        doc.IsObject() && doc.HasMember("serialNumber") && doc["serialNumber"].IsString()
            ? doc["serialNumber"].GetString()
            : "?";
    Say("events service: status from " + serial);
    return Answer("{}");
  });
  return events->Start();
}

// A folder of path.linux in this build's vendor profile ("config", "log"),
// `fallback` when the profile does not say.
std::string ProfileFolder(const char* key, std::string fallback) {
  const std::string profile = std::string(tarsel::config::Config) + "/conf/app.toml";
  for (const auto& f : tarsel::config::BuiltinTree()) {
    if (f.path != profile) continue;
    auto table = tarsel::config::ParseTOML(f.content, f.path);
    if (!table.ok()) break;
    const toml::node* n = tarsel::config::FindPath(*table, std::string("path.linux.") + key);
    if (n && n->is_string()) return n->as_string()->get();
  }
  return fallback;
}

// The custom file and the log file below the board's `root`.
fs::path CustomFile(const fs::path& root) {
  return root / fs::path(ProfileFolder("config", "/etc/Orbin/oxa")).relative_path() / "app.toml";
}
fs::path LogFile(const fs::path& root) {
  return root / fs::path(ProfileFolder("log", "/var/log/Orbin/oxa")).relative_path() / "error.log";
}

void WriteConfig(const fs::path& config, const HttpsServer& events, const SysfsFixture& board,
                 const fs::path& dir, const Options& o) {
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "[log]\nmode = [\"file\"]\nlevel = \"Trace\"\n"
                        << "[events]\nurl = " << TomlString(events.url() + "/events")
                        << "\nca_file = " << TomlString(events.ca_file()) << "\n"
                        << "[gpio]\nchip = " << TomlString("sim:" + (dir / "gpio").string())
                        << "\n[tty]\nsysfs_root = " << TomlString(board.SysfsRoot())
                        << "\ndev_dir = " << TomlString(board.DevDir()) << "\n"
                        << "[api]\nlisten = " << TomlString(o.listen) << "\n"
                        << "[controller]\nantipassback_code = \"#PASSBCK#\"\n"
                        << "entry_input = " << TomlString(o.entry_input)
                        << "\nentry_input_active = \"low\"\n"
                        << "exit_input = " << TomlString(o.exit_input)
                        << "\nexit_input_active = \"low\"\n"
                        << "[doors]\npassage_grace = \"3s\"\nsensor_debounce = \"50ms\"\n"
                        << "sensor_held_after = \"30s\"\nheld_open_after = \"30s\"\n"
                        << "[offline]\npolicy = \"recent\"\n"
                        << "[journal]\nupload = true\n";
}

// Lines of standard input, read without blocking past the board's end: a
// blocked std::getline would hold the stream's lock until the next line.
class InputLines {
 public:
  // The next line without its line feed; false at the end of the input or
  // once `wake` fired.
  bool Next(const Wake& wake, std::string* line) {
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        *line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return true;
      }
      if (eof_) {
        *line = std::move(pending_);
        pending_.clear();
        return !line->empty();
      }
      pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (p[1].revents != 0) return false;
      char buf[512];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) eof_ = true;
      if (n > 0) pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::string pending_;
  bool eof_ = false;
};

// A command on a side's spare input ("button e", "door x open", ...): drives
// the line when the side's input has the command's role. Active low: the
// active level is 0.
void SpareInputCommand(const std::string& cmd, const std::string& arg, const Options& o,
                       const fs::path& gpio, const Wake& wake) {
  std::istringstream words(arg);
  std::string side, action;
  words >> side >> action;
  const bool entry = side == "e" || side == "entry";
  if (!entry && side != "x" && side != "exit") {
    Say(cmd + ": say e (entry, line 69) or x (exit, line 73)");
    return;
  }
  const std::string role = cmd == "button" ? "exit_button" : cmd == "door" ? "door_contact" : "tamper";
  const std::string& has = entry ? o.entry_input : o.exit_input;
  const std::string line = entry ? "69" : "73";
  const std::string name = entry ? "entry" : "exit";
  if (has != role) {
    Say("the " + name + " input (line " + line + ") is " + has + ", not " + role + " (--" + name +
        "-input)");
    return;
  }
  if (cmd == "button") {
    Say(name + " exit button pressed");
    WriteLevel(gpio / line, "0");
    wake.Pause(100);
    WriteLevel(gpio / line, "1");
    return;
  }
  if (action != "open" && action != "close") {
    Say(cmd + " " + side + ": say open or close");
    return;
  }
  Say(name + (cmd == "door" ? " door " : " tamper switch ") + (action == "open" ? "open" : "closed"));
  WriteLevel(gpio / line, action == "open" ? "0" : "1");
}

// Reads commands until "q", the end of the input or the end of the board
// (`wake`); the first two ask the service to stop.
void ReadCommands(PtyPair* entry, PtyPair* exit_reader, const fs::path& gpio, pid_t service,
                  const Options& o, const Wake& wake) {
  while (!g_service_ready) {
    if (!wake.Pause(50)) return;
  }
  InputLines input;
  std::string line;
  while (input.Next(wake, &line)) {
    std::istringstream words(line);
    std::string cmd, arg;
    words >> cmd;
    std::getline(words >> std::ws, arg);
    if (cmd == "e" || cmd == "entry") {
      entry->Write(arg + "\r");
    } else if (cmd == "x" || cmd == "exit") {
      exit_reader->Write(arg + "\r");
    } else if (cmd == "p" || cmd == "pass") {
      Say("passage sensor active");
      WriteLevel(gpio / "70", "0");
      wake.Pause(300);
      WriteLevel(gpio / "70", "1");
    } else if (cmd == "wait") {
      if (!WaitForLine(gpio, arg, wake)) Say("gpio " + arg + " did not switch on within 10 s");
    } else if (cmd == "sleep") {
      wake.Pause(static_cast<long>(std::atof(arg.c_str()) * 1000));
    } else if (cmd == "button" || cmd == "door" || cmd == "tamper") {
      SpareInputCommand(cmd, arg, o, gpio, wake);
    } else if (cmd == "events" && (arg == "off" || arg == "on")) {
      g_events_cut = arg == "off";
      Say(arg == "off" ? "events service cut" : "events service restored");
    } else if (cmd == "q" || cmd == "quit") {
      break;
    } else if (cmd == "help" || cmd == "?") {
      Help();
    } else if (!cmd.empty()) {
      Say("unknown command \"" + cmd + "\"");
      Help();
    }
  }
  if (wake.Pause(0)) {  // not after the board has ended
    g_stop_asked = true;
    kill(service, SIGINT);
  }
}

// Waits until the service has ended and returns its wait status. A service
// that outlives a stop request by kStopBound is killed. The pid is dropped
// before the process is reaped, so no signal can reach a reused pid.
// A service that has not reported readiness by `ready_by` is asked to stop,
// and *never_ready is set.
int WaitForService(pid_t service, std::chrono::steady_clock::time_point ready_by,
                   const std::function<void()>& not_ready, bool* never_ready) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> asked;
  bool killed = false;
  for (;;) {
    siginfo_t info{};
    int r = waitid(P_PID, static_cast<id_t>(service), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((r == 0 && info.si_pid == service) || (r < 0 && errno != EINTR)) break;
    if (!g_service_ready && !g_stop_asked && Clock::now() > ready_by) {
      *never_ready = true;
      not_ready();
      g_stop_asked = true;
      kill(service, SIGTERM);
    }
    if (g_stop_asked && !asked) asked = Clock::now();
    if (asked && !killed && Clock::now() - *asked > kStopBound) {
      Say("the service did not stop within " + std::to_string(kStopBound.count()) +
          " s; killing it");
      kill(service, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_service_pid = 0;
  int status = 0;
  while (waitpid(service, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The last `n` error and fatal entries of a JSON-line log, as "error: message".
std::vector<std::string> LastErrorLines(const fs::path& log, size_t n) {
  std::vector<std::string> found;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    rapidjson::Document doc;
    doc.Parse(line.data(), line.size());
    if (!doc.IsObject() || !doc.HasMember("level") || !doc["level"].IsString()) continue;
    std::string level = doc["level"].GetString();
    if (level != "error" && level != "fatal") continue;
    std::string text;
    for (const char* key : {"error", "message"}) {
      if (doc.HasMember(key) && doc[key].IsString()) {
        text += (text.empty() ? "" : " - ") + std::string(doc[key].GetString());
      }
    }
    found.push_back(level + ": " + text);
  }
  if (found.size() > n) found.erase(found.begin(), found.end() - static_cast<long>(n));
  if (found.empty()) found.push_back("(none in " + log.string() + ")");
  return found;
}

// Runs the board until the service ends; returns its exit status. The
// fixtures' destructors remove their temporary folders on the way out.
int RunBoard(const Options& o, const fs::path& dir, bool* never_ready) {
  HttpsServer events;
  JournalReceiver journal;
  if (helvox::Error err = StartEvents(&events, &journal)) {
    Say("can't start the events service: " + err.Message());
    return 1;
  }
  SysfsFixture board;
  PtyPair entry, exit_reader;
  tarsel::testsupport::UsbReaderSpec entry_spec, exit_spec;
  entry_spec.port_path = "1.2";
  entry_spec.kind = SerialKind::CdcAcm;
  entry_spec.node = "ttyACM0";
  entry_spec.node_target = entry.SlavePath();
  exit_spec.port_path = "1.4";
  exit_spec.kind = SerialKind::UsbSerial;
  exit_spec.node = "ttyUSB0";
  exit_spec.node_target = exit_reader.SlavePath();
  board.AddUsbReader(entry_spec);
  board.AddUsbReader(exit_spec);
  const fs::path config = CustomFile(dir / "root");
  WriteConfig(config, events, board, dir, o);
  std::error_code ec;
  fs::create_symlink(config, dir / "app.toml", ec);

  int notify = OpenNotifySocket(dir / "notify");
  if (notify < 0) {
    Say("can't open the notify socket in " + dir.string());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread relays(WatchRelays, dir / "gpio" / "events", std::cref(stop));
  std::thread ready(WatchNotify, notify, std::cref(stop));
  pid_t service = StartService(o, dir);
  g_service_pid = service;
  if (g_stop_asked) kill(service, SIGTERM);  // a signal before the pid was known
  Say("service started (pid " + std::to_string(service) + "), local API on " + o.listen);
  Say("its configuration: " + config.string() + "; other commands read it with TARSEL_ROOT=" +
      (dir / "root").string() + " (e.g. TARSEL_ROOT=" + (dir / "root").string() +
      " " + o.tarsel + " offline)");
  Help();
  Wake wake;
  std::thread reader(ReadCommands, &entry, &exit_reader, dir / "gpio", service, std::cref(o),
                     std::cref(wake));

  const auto ready_by = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(
                            std::strtod(o.ready_within.c_str(), nullptr) * 1000));
  int status = WaitForService(
      service, ready_by,
      [&] {
        Say("the service did not report readiness within " + o.ready_within +
            " s; stopping it. Its last error lines:");
        for (const std::string& line : LastErrorLines(LogFile(dir / "root"), 5)) Say("  " + line);
      },
      never_ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  wake.Signal();
  reader.join();
  relays.join();
  ready.join();
  close(notify);
  events.Stop();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Takes the board's lock: the marker file, locked while this process runs,
// holds our pid. Refused with the holder's pid when another board has it.
helvox::Result<int> LockBoard(const fs::path& dir) {
  const fs::path marker = dir / kMarker;
  int fd = open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return helvox::Errorf("can't open %s: %s", marker.string(), std::strerror(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::ifstream in(marker);
    std::string line, pid = "?";
    while (std::getline(in, line)) {
      if (line.rfind("pid ", 0) == 0) pid = line.substr(4);
    }
    close(fd);
    return helvox::Errorf(
        "refusing to use %s: another simulator runs on it (pid %s); stop that one first, or "
        "name another folder with --dir",
        dir.string(), pid);
  }
  std::string text = "made by tarsel-sim: emptied at each start\npid " + std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) < 0) {
    close(fd);
    return helvox::Errorf("can't write %s: %s", marker.string(), std::strerror(errno));
  }
  return fd;
}

// Makes `dir` the board's folder: a new or empty folder is taken and marked;
// a folder with the marker is locked and emptied but for kKeptEntries;
// anything else is refused untouched. Returns the lock, held until we end.
helvox::Result<int> PrepareDir(const fs::path& dir) {
  std::error_code ec;
  auto status = fs::status(dir, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    return helvox::Errorf("refusing to use %s: it is not a folder", dir.string());
  }
  if (fs::is_directory(status) && !fs::is_empty(dir, ec)) {
    if (!fs::is_regular_file(fs::symlink_status(dir / kMarker, ec))) {
      return helvox::Errorf(
          "refusing to empty %s: the simulator did not make it (no %s in it); name a new or "
          "empty folder with --dir",
          dir.string(), kMarker);
    }
  }
  if (fs::create_directories(dir, ec); ec) {
    return helvox::Errorf("can't make %s: %s", dir.string(), ec.message());
  }
  auto lock = LockBoard(dir);
  if (!lock.ok()) return lock;
  auto kept = [](const fs::path& name) {
    return std::any_of(std::begin(kKeptEntries), std::end(kKeptEntries),
                       [&](const char* k) { return name == k; });
  };
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!kept(entry.path().filename())) fs::remove_all(entry.path(), ec);
    if (ec) return helvox::Errorf("can't empty %s: %s", dir.string(), ec.message());
  }
  for (const char* sub : {"gpio", "root"}) {
    if (fs::create_directories(dir / sub, ec); ec) {
      return helvox::Errorf("can't make %s: %s", (dir / sub).string(), ec.message());
    }
  }
  return lock;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int status = 0; !ParseArgs(argc, argv, &o, &status)) return status;
  fs::path dir = fs::absolute(o.dir).lexically_normal();
  o.tarsel = fs::absolute(o.tarsel).string();  // the service may run in --workdir
  if (helvox::Error err = CheckListen(o.listen)) {
    std::cerr << "tarsel-sim: " << err.Message() << "\n";
    return 2;
  }
  auto lock = PrepareDir(dir);
  if (!lock.ok()) {
    std::cerr << "tarsel-sim: " << lock.error().Message() << "\n";
    return 2;
  }

  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &stop, nullptr);

  bool never_ready = false;
  int code = RunBoard(o, dir, &never_ready);
  Say("watchdog fed " + std::to_string(g_watchdog_feeds) + " times");
  Say("service ended with status " + std::to_string(code));
  close(*lock);
  return never_ready ? 3 : code;
}
