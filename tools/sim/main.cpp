// The simulated board: runs the real `tarsel run` against two simulated code
// readers (pseudo-terminals behind a fake sysfs tree at USB port paths 1.2 and
// 1.4), the simulated GPIO chip and a local HTTPS events service of our own.
//
// Commands on standard input (one per line):
//   e CODE   scan CODE on the entry reader      x CODE   scan CODE on the exit reader
//   p        trigger the passage sensor          sleep S  wait S seconds (for scripts)
//   q        stop the service and quit           help     this list
// The events service grants every code except those beginning with "DENY".
#include <fcntl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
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
// Set once the service's ready pulse on line 54 has ended: the reader loops
// are capturing from then on, so scans typed earlier would be discarded.
std::atomic<bool> g_service_ready{false};
void Say(const std::string& line) {
  std::lock_guard lock(g_out_mu);
  std::cout << "[sim] " << line << std::endl;
}

const std::map<int, std::string> kLineNames = {
    {54, "anti-passback"}, {66, "entry release"},     {71, "entry confirmation"},
    {67, "exit release"},  {72, "exit confirmation"},
};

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
        if (offset == 54 && value == 0 && !g_service_ready) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          Say("ready: scan codes now");
          g_service_ready = true;
        }
      }
      in.clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--tarsel") o.tarsel = argv[i + 1];
    if (k == "--dir") o.dir = argv[i + 1];
    if (k == "--listen") o.listen = argv[i + 1];
  }
  return o;
}

pid_t StartService(const Options& o, const fs::path& config, const fs::path& root) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TARSEL_ROOT", root.c_str(), 1);
    execl(o.tarsel.c_str(), o.tarsel.c_str(), "run", "-c", config.c_str(), "-t", "-l", "Trace",
          static_cast<char*>(nullptr));
    perror("exec tarsel");
    _exit(127);
  }
  return pid;
}

void Help() {
  Say("commands: e CODE (entry scan), x CODE (exit scan), p (passage), sleep S, q (quit)");
  Say("the events service grants every code except those beginning with DENY;");
  Say("the anti-passback code is #PASSBCK#");
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  fs::path dir = fs::absolute(o.dir);
  fs::remove_all(dir);
  fs::create_directories(dir / "gpio");
  fs::create_directories(dir / "root");

  HttpsServer events;
  events.SetHandler("/events/access", Decide);
  events.SetReply("/events/status", Answer("{}"));
  if (helvox::Error err = events.Start()) {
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

  fs::path config = dir / "app.toml";
  std::ofstream(config) << "[log]\nmode = [\"file\"]\nlevel = \"Trace\"\n"
                        << "[events]\nurl = " << TomlString(events.url() + "/events")
                        << "\nca_file = " << TomlString(events.ca_file()) << "\n"
                        << "[gpio]\nchip = " << TomlString("sim:" + (dir / "gpio").string())
                        << "\n[tty]\nsysfs_root = " << TomlString(board.SysfsRoot())
                        << "\ndev_dir = " << TomlString(board.DevDir()) << "\n"
                        << "[api]\nlisten = " << TomlString(o.listen) << "\n"
                        << "[controller]\nantipassback_code = \"#PASSBCK#\"\n";

  std::atomic<bool> stop{false};
  std::thread watcher(WatchRelays, dir / "gpio" / "events", std::cref(stop));
  signal(SIGINT, SIG_IGN);  // Ctrl-C reaches the service; we follow it out
  pid_t service = StartService(o, config, dir / "root");
  Say("service started (pid " + std::to_string(service) + "), local API on " + o.listen);
  Help();

  std::thread input([&] {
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
        entry.Write(arg + "\r");
      } else if (cmd == "x" || cmd == "exit") {
        exit_reader.Write(arg + "\r");
      } else if (cmd == "p" || cmd == "pass") {
        Say("passage sensor active");
        WriteLevel(dir / "gpio" / "70", "0");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        WriteLevel(dir / "gpio" / "70", "1");
      } else if (cmd == "sleep") {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(static_cast<long>(std::atof(arg.c_str()) * 1000)));
      } else if (cmd == "q" || cmd == "quit") {
        break;
      } else if (!cmd.empty()) {
        Help();
      }
    }
    kill(service, SIGINT);
  });
  input.detach();

  int status = 0;
  waitpid(service, &status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  watcher.join();
  events.Stop();
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  Say("service ended with status " + std::to_string(code));
  std::_Exit(code);
}
