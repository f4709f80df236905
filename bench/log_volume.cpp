// How much `tarsel run` writes to its log folder a day on the simulated board
// with both readers present, at each log level: idle for a while, then a
// number of scans (half granted with a passage, half refused), each on a
// fresh board. The day's figures are extrapolated from the idle rate and the
// bytes per scan.
//
//   log-volume --tarsel build/tarsel [--idle SECONDS] [--scans N] [--levels Trace,Info]
//
// Prints one line per level: "level=Trace idle_bytes=... idle_seconds=...
// idle_mb_day=... bytes_per_scan=... mb_day_1000_scans=..."; progress goes to
// standard error.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

namespace {

constexpr int kSensor = 70;
constexpr int kReady = 54;
constexpr int kRelease[2] = {66, 67};
constexpr int kConfirm[2] = {71, 72};

struct Options {
  std::string tarsel = "build/tarsel";
  std::string dir = "run/log-volume";
  int idle_seconds = 180;
  int scans = 20;
  std::vector<std::string> levels = {"Trace", "Debug", "Info", "Warn", "Error"};
};

void Progress(const std::string& text) { std::cerr << "[log-volume] " << text << std::endl; }

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--tarsel") o.tarsel = v;
    if (k == "--dir") o.dir = v;
    if (k == "--idle") o.idle_seconds = std::atoi(v.c_str());
    if (k == "--scans") o.scans = std::atoi(v.c_str());
    if (k == "--levels") {
      o.levels.clear();
      std::stringstream in(v);
      for (std::string level; std::getline(in, level, ',');) o.levels.push_back(level);
    }
  }
  return o;
}

// Bytes of the regular files below `folder` (the log files, not their link).
uintmax_t FolderBytes(const fs::path& folder) {
  uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) total += e.file_size(ec);
  }
  return total;
}

struct Board {
  HttpsServer events;
  SimGpioBoard gpio;
  SysfsFixture sysfs;
  PtyPair readers[2];
  fs::path dir;
  pid_t service = -1;
};

// Grants codes that begin with "G", refuses the others (no action).
void StartEvents(Board& b) {
  b.events.SetHandler("/events/access", [](const Request& r) {
    Reply reply;
    bool granted = r.body.find("\"number\":\"G") != std::string::npos;
    reply.body = granted ? R"({"message":"welcome","action":{"output":"1"}})"
                         : R"({"message":"refused","action":null})";
    return reply;
  });
  Reply status;
  status.body = "{}";
  b.events.SetReply("/events/status", status);
}

fs::path WriteConfig(Board& b, const std::string& level) {
  fs::path config = b.dir / "app.toml";
  std::ofstream(config) << "[log]\nmode = [\"file\"]\nlevel = " << TomlString(level) << "\n"
                        << "[events]\nurl = " << TomlString(b.events.url() + "/events")
                        << "\nca_file = " << TomlString(b.events.ca_file()) << "\n"
                        << "[gpio]\nchip = " << TomlString(b.gpio.setting())
                        << "\n[tty]\nsysfs_root = " << TomlString(b.sysfs.SysfsRoot())
                        << "\ndev_dir = " << TomlString(b.sysfs.DevDir()) << "\n"
                        << "[api]\nlisten = \"127.0.0.1:0\"\n"
                        << "[controller]\nantipassback_code = \"#PASSBCK#\"\n";
  return config;
}

// One scan on `side`; a granted one is walked through and confirmed.
void Scan(Board& b, int side, int i) {
  bool granted = i % 2 == 0;
  std::string code = (granted ? "G-" : "R-") + std::to_string(i);
  size_t before = b.events.RequestCount();
  b.readers[side].Write(code + "\r");
  (void)b.events.WaitForRequests(before + 1, 5000ms);
  if (!granted) {
    std::this_thread::sleep_for(300ms);
    return;
  }
  size_t released = b.gpio.Events(kRelease[side]).size();
  (void)b.gpio.WaitForEvents(kRelease[side], released + 1, 5000ms);
  b.gpio.SetInput(kSensor, 0);
  std::this_thread::sleep_for(250ms);
  b.gpio.SetInput(kSensor, 1);
  size_t confirmed = b.gpio.Events(kConfirm[side]).size();
  (void)b.gpio.WaitForEvents(kConfirm[side], confirmed + 2, 5000ms);  // on, then off
  std::this_thread::sleep_for(300ms);
}

int MeasureLevel(const Options& o, const std::string& level) {
  Board b;
  b.dir = fs::absolute(o.dir) / level;
  fs::remove_all(b.dir);
  fs::create_directories(b.dir);
  StartEvents(b);
  if (helvox::Error err = b.events.Start()) {
    Progress("can't start the events service: " + err.Message());
    return 1;
  }
  tarsel::bench::AddBothReaders(b.sysfs, b.readers[0], b.readers[1]);
  fs::path config = WriteConfig(b, level);
  fs::path logs = b.dir / "root" / "var" / "log";
  b.service = tarsel::bench::StartServiceIn(o.tarsel, config, b.dir);
  // The doors run once the ready pulse is over.
  if (b.gpio.WaitForEvents(kReady, 2, 30000ms).size() < 2) {
    Progress("no ready pulse; see " + (b.dir / "service.out").string());
    kill(b.service, SIGKILL);
    waitpid(b.service, nullptr, 0);
    return 1;
  }
  std::this_thread::sleep_for(2s);  // past the start-up lines
  Progress(level + ": idle for " + std::to_string(o.idle_seconds) + " s");
  uintmax_t start = FolderBytes(logs);
  auto idle_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
  uintmax_t idle_end = FolderBytes(logs);
  double idle_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_from).count();
  double idle_rate = static_cast<double>(idle_end - start) / idle_seconds;

  Progress(level + ": " + std::to_string(o.scans) + " scans");
  auto scans_from = std::chrono::steady_clock::now();
  for (int i = 0; i < o.scans; ++i) Scan(b, i % 2, i);
  double scan_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - scans_from).count();
  uintmax_t scans_end = FolderBytes(logs);
  double per_scan = o.scans > 0 ? (static_cast<double>(scans_end - idle_end) -
                                   idle_rate * scan_seconds) /
                                      o.scans
                                : 0;
  kill(b.service, SIGINT);
  waitpid(b.service, nullptr, 0);
  b.events.Stop();

  double idle_day = idle_rate * 86400.0;
  std::printf(
      "level=%s idle_bytes=%ju idle_seconds=%.0f idle_mb_day=%.3f bytes_per_scan=%.0f "
      "mb_day_1000_scans=%.3f\n",
      level.c_str(), idle_end - start, idle_seconds, idle_day / 1e6, per_scan,
      (idle_day + 1000.0 * per_scan) / 1e6);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o = ParseArgs(argc, argv);
  int status = 0;
  for (const auto& level : o.levels) status |= MeasureLevel(o, level);
  return status;
}
