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
// The events service grants every code except those beginning with "DENY".
// "ready" is printed when the service reports readiness the way it does to
// systemd (READY=1 on a notify socket of ours). Everything the board puts in
// the temporary folder is removed when it ends, also on SIGTERM or SIGHUP.
#include <fcntl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/https_server.hpp"
#include "tests/support/sysfs_fixture.hpp"
#include "tests/support/toml_text.hpp"

namespace fs = std::filesystem;
using tarsel::testsupport::HttpsServer;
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
// The service, for the signal handler that passes SIGTERM and SIGHUP on.
std::atomic<pid_t> g_service_pid{0};  // lock-free: safe in a signal handler

extern "C" void PassOnSignal(int) {
  if (g_service_pid > 0) kill(g_service_pid, SIGTERM);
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
void WatchRelays(const fs::path& events, const std::atomic<bool>& stop) {
  std::ifstream in;
  std::string pending;
  while (!stop) {
    if (!in.is_open()) in.open(events);
    if (in.is_open()) {
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        long long ns = 0;
        int offset = 0, value = 0;
        if (!(fields >> ns >> offset >> value)) continue;
        auto name = kLineNames.count(offset) ? kLineNames.at(offset) : "line";
        Say("gpio " + std::to_string(offset) + " (" + name + ") " + (value ? "ON" : "off"));
      }
      in.clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits up to 10 s until the output line's file reads 1; false on time-out.
// Scripts use it instead of a guessed sleep: a slow machine (or an emulated
// one) may need longer than a fixed pause from a scan to the release.
bool WaitForLine(const fs::path& gpio, const std::string& line) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(gpio / line);
    int value = 0;
    if (in >> value && value == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
};

constexpr const char* kUsage =
    "usage: tarsel-sim [--tarsel FILE] [--dir DIR] [--listen HOST:PORT]\n"
    "  --tarsel FILE       the service binary (build/tarsel)\n"
    "  --dir DIR           the board's folder, emptied at start (run/sim)\n"
    "  --listen HOST:PORT  the local API's address (127.0.0.1:46846)\n";

// Fills `o`; false with a message for --help (*status 0) or a bad option (2).
bool ParseArgs(int argc, char** argv, Options* o, int* status) {
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "-h" || k == "--help") {
      std::cout << kUsage;
      *status = 0;
      return false;
    }
    std::string* target = k == "--tarsel"   ? &o->tarsel
                          : k == "--dir"    ? &o->dir
                          : k == "--listen" ? &o->listen
                                            : nullptr;
    if (target == nullptr || i + 1 >= argc) {
      std::cerr << (target ? "missing value for " : "unknown option ") << k << "\n" << kUsage;
      *status = 2;
      return false;
    }
    *target = argv[++i];
  }
  return true;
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

pid_t StartService(const Options& o, const fs::path& config, const fs::path& root,
                   const fs::path& notify) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TARSEL_ROOT", root.c_str(), 1);
    setenv("NOTIFY_SOCKET", notify.c_str(), 1);
    // A watchdog as systemd would set one: fed every half second while alive.
    setenv("WATCHDOG_USEC", "1000000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    execl(o.tarsel.c_str(), o.tarsel.c_str(), "run", "-c", config.c_str(), "-t", "-l", "Trace",
          static_cast<char*>(nullptr));
    perror("exec tarsel");
    _exit(127);
  }
  return pid;
}

void Help() {
  Say("commands: e CODE (entry scan), x CODE (exit scan), p (passage), sleep S, wait LINE, "
      "q (quit)");
  Say("the events service grants every code except those beginning with DENY;");
  Say("the anti-passback code is #PASSBCK#");
  Say("events off / events on: cut or restore the events service (offline decisions: recent)");
}

// The events service: access decisions, and a line for every status record.
helvox::Error StartEvents(HttpsServer* events) {
  events->SetHandler("/events/access", Decide);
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

void WriteConfig(const fs::path& config, const HttpsServer& events, const SysfsFixture& board,
                 const fs::path& dir, const Options& o) {
  std::ofstream(config) << "[log]\nmode = [\"file\"]\nlevel = \"Trace\"\n"
                        << "[events]\nurl = " << TomlString(events.url() + "/events")
                        << "\nca_file = " << TomlString(events.ca_file()) << "\n"
                        << "[gpio]\nchip = " << TomlString("sim:" + (dir / "gpio").string())
                        << "\n[tty]\nsysfs_root = " << TomlString(board.SysfsRoot())
                        << "\ndev_dir = " << TomlString(board.DevDir()) << "\n"
                        << "[api]\nlisten = " << TomlString(o.listen) << "\n"
                        << "[controller]\nantipassback_code = \"#PASSBCK#\"\n"
                        << "[offline]\npolicy = \"recent\"\n";
}

// Reads commands until "q" or the end of the input, then asks the service to
// stop. Owns what it uses, as it may outlive the board on a blocked read.
void ReadCommands(std::shared_ptr<PtyPair> entry, std::shared_ptr<PtyPair> exit_reader,
                  fs::path gpio, pid_t service) {
  for (int i = 0; i < 600 && !g_service_ready; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string line;
  while (std::getline(std::cin, line)) {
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
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      WriteLevel(gpio / "70", "1");
    } else if (cmd == "wait") {
      if (!WaitForLine(gpio, arg)) Say("gpio " + arg + " did not switch on within 10 s");
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(static_cast<long>(std::atof(arg.c_str()) * 1000)));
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
  kill(service, SIGINT);
}

// Runs the board until the service ends; returns its exit status. The
// fixtures' destructors remove their temporary folders on the way out.
int RunBoard(const Options& o, const fs::path& dir) {
  HttpsServer events;
  if (helvox::Error err = StartEvents(&events)) {
    Say("can't start the events service: " + err.Message());
    return 1;
  }
  SysfsFixture board;
  auto entry = std::make_shared<PtyPair>();
  auto exit_reader = std::make_shared<PtyPair>();
  tarsel::testsupport::UsbReaderSpec entry_spec, exit_spec;
  entry_spec.port_path = "1.2";
  entry_spec.kind = SerialKind::CdcAcm;
  entry_spec.node = "ttyACM0";
  entry_spec.node_target = entry->SlavePath();
  exit_spec.port_path = "1.4";
  exit_spec.kind = SerialKind::UsbSerial;
  exit_spec.node = "ttyUSB0";
  exit_spec.node_target = exit_reader->SlavePath();
  board.AddUsbReader(entry_spec);
  board.AddUsbReader(exit_spec);
  WriteConfig(dir / "app.toml", events, board, dir, o);

  int notify = OpenNotifySocket(dir / "notify");
  if (notify < 0) {
    Say("can't open the notify socket in " + dir.string());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread relays(WatchRelays, dir / "gpio" / "events", std::cref(stop));
  std::thread ready(WatchNotify, notify, std::cref(stop));
  pid_t service = StartService(o, dir / "app.toml", dir / "root", dir / "notify");
  g_service_pid = service;
  Say("service started (pid " + std::to_string(service) + "), local API on " + o.listen);
  Help();
  std::thread(ReadCommands, entry, exit_reader, dir / "gpio", service).detach();

  int status = 0;
  while (waitpid(service, &status, 0) < 0 && errno == EINTR) {
  }
  g_service_pid = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  relays.join();
  ready.join();
  close(notify);
  events.Stop();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int status = 0; !ParseArgs(argc, argv, &o, &status)) return status;
  fs::path dir = fs::absolute(o.dir);
  fs::remove_all(dir);
  fs::create_directories(dir / "gpio");
  fs::create_directories(dir / "root");

  signal(SIGINT, SIG_IGN);  // Ctrl-C reaches the service; we follow it out
  struct sigaction pass {};
  pass.sa_handler = PassOnSignal;
  sigaction(SIGTERM, &pass, nullptr);
  sigaction(SIGHUP, &pass, nullptr);

  int code = RunBoard(o, dir);
  Say("watchdog fed " + std::to_string(g_watchdog_feeds) + " times");
  Say("service ended with status " + std::to_string(code));
  // The command reader may still be blocked on standard input: end without
  // running static destructors under it.
  std::fflush(nullptr);
  std::_Exit(code);
}
