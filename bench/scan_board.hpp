// The simulated board the scan benchmarks drive: the events service that
// decides the codes, the chip's recorded switches, the service's start-up
// and one granted scan through a door.
#pragma once

#include <linux/magic.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

#include "bench/sim_board.hpp"
#include "tests/support/gpio_sim.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/sysfs_fixture.hpp"
#include "tests/support/toml_text.hpp"

namespace tarsel::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpsServer;
using testsupport::PtyPair;
using testsupport::Reply;
using testsupport::Request;
using testsupport::SimGpioBoard;
using testsupport::SysfsFixture;
using testsupport::TomlString;

constexpr int kSensor = 70;
constexpr int kReady = 54;
constexpr int kRelease[2] = {66, 67};  // entry, exit
constexpr int kConfirm[2] = {71, 72};

// The size of a large answer: 4 MiB (the events client's cap) less 1 KiB.
constexpr size_t kLargeAnswerBytes = (4u << 20) - 1024;

// The pause before every measured exchange, a scan's or a reference's.
constexpr auto kIdleBeforeExchange = std::chrono::milliseconds(300);

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The switches the simulated chip records, read as the file grows. The file
// is re-read when inotify reports a change in its folder, so this process
// sleeps between switches instead of polling beside the service it measures.
// (The latencies come from the chip's own time stamps either way.)
class ChipEvents {
 public:
  explicit ChipEvents(fs::path file) : file_(std::move(file)) {
    notify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify_fd_ >= 0 && inotify_add_watch(notify_fd_, file_.parent_path().c_str(),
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
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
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
  // A further route below the service's URL (the journal's, for its bench row).
  void Route(const std::string& path, testsupport::Handler handler) {
    server_.SetHandler(path, std::move(handler));
  }
  std::string url() const { return server_.url() + "/events"; }
  uint16_t port() const { return server_.port(); }
  const std::string& ca_file() const { return server_.ca_file(); }

  bool WaitForCode(const std::string& code, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return seen_.count(code) > 0; });
  }
  std::string LastBody() const {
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
                   (exit_side ? "2" : "1") + "\"}";
      // "GL-" codes: an answer just inside the client's 4 MiB cap, padded
      // with a member the service does not read.
      if (code.rfind("GL-", 0) == 0) {
        const std::string member = R"(,"padding":")";
        size_t pad = kLargeAnswerBytes - reply.body.size() - member.size() - 2;  // the '"' and '}'
        reply.body += member + std::string(pad, 'x') + "\"";
      }
      reply.body += "}";
    }
    return reply;
  }

  HttpsServer server_;
  std::atomic<bool> cut_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
  std::string last_body_;
};

// True once GET /api/status/ping on `listen` ("host:port") answers 200.
inline bool ApiAnswers(const std::string& listen) {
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
  ok = ok && read(fd, answer, sizeof answer - 1) > 12 && std::strncmp(answer + 8, " 200", 4) == 0;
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

// How LaunchService starts the service; "events_extra" lines go into its
// [events] table.
struct BoardConfig {
  std::string tarsel;          // the program
  std::string listen;          // the local API's address
  std::string events_url{};    // empty: the board's own events service
  std::string events_extra{};  // further [events] lines, each ending in "\n"
};

// Offline decisions are on ("recent"), so the online scans pay for
// remembering their grants (off the path to the release) and the offline
// figure can follow them.
inline fs::path WriteConfig(const Board& b, const BoardConfig& c) {
  fs::path config = b.dir / "app.toml";
  std::string url = c.events_url.empty() ? b.events.url() : c.events_url;
  std::ofstream(config) << "[events]\nurl = " << TomlString(url)
                        << "\nca_file = " << TomlString(b.events.ca_file()) << "\n"
                        << c.events_extra << "[gpio]\nchip = " << TomlString(b.gpio.setting())
                        << "\n[tty]\nsysfs_root = " << TomlString(b.sysfs.SysfsRoot())
                        << "\ndev_dir = " << TomlString(b.sysfs.DevDir()) << "\n"
                        << "[api]\nlisten = " << TomlString(c.listen) << "\n"
                        << "[offline]\npolicy = \"recent\"\n";
  return config;
}

// Waits for the local API's first answer (the service has found its readers
// and given the ready pulse by then); its time, or nullopt after 30 s.
inline std::optional<int64_t> WaitUntilReady(const std::string& listen, pid_t service) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (ApiAnswers(listen)) return NowNs();
    if (waitpid(service, nullptr, WNOHANG) == service) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

struct Startup {
  int64_t exec_ns = 0;  // just before the service was started
  int64_t api_ns = 0;   // its local API's first answer
};

// Makes the board in `dir` (emptied first): its events service and both
// readers. False on failure, with the reason on standard error.
inline bool SetUpBoard(Board& b, const fs::path& dir) {
  b.dir = fs::absolute(dir);
  fs::remove_all(b.dir);
  fs::create_directories(b.dir);
  if (helvox::Error err = b.events.Start()) {
    std::cerr << "can't start the events service: " << err.Message() << std::endl;
    return false;
  }
  AddBothReaders(b.sysfs, b.readers[0], b.readers[1]);
  return true;
}

// Starts the service on a board set up by SetUpBoard and waits until the
// doors' ready pulse is over and the readers capture. Nothing on failure,
// with the reason on standard error.
inline std::optional<Startup> LaunchService(Board& b, ChipEvents& chip, const BoardConfig& c) {
  fs::path config = WriteConfig(b, c);
  Startup s;
  s.exec_ns = NowNs();
  b.service = StartServiceIn(c.tarsel, config, b.dir);
  auto ready = WaitUntilReady(c.listen, b.service);
  // The readers capture once the doors' ready pulse is over.
  if (!ready || !chip.Wait(kReady, 0, s.exec_ns, 30000ms)) {
    std::cerr << "the service did not come up; see " << (b.dir / "service.out").string()
              << std::endl;
    kill(b.service, SIGKILL);
    waitpid(b.service, nullptr, 0);
    b.service = -1;
    return std::nullopt;
  }
  s.api_ns = *ready;
  std::this_thread::sleep_for(500ms);
  return s;
}

// Stops the service (SIGINT) and its events service; the service's exit
// status as a shell would give it, -1 when it was not running.
inline int StopBoard(Board& b) {
  int status = -1;
  if (b.service > 0) {
    kill(b.service, SIGINT);
    waitpid(b.service, &status, 0);
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    b.service = -1;
  }
  b.events.Stop();
  return status;
}

// One granted scan of `code` on `side`: the code is written, the release
// line watched, the passage sensor triggered and the confirmation awaited.
// The milliseconds from the write to the release; nothing when no release
// came within 5 s.
inline std::optional<double> GrantedScan(Board& b, ChipEvents& chip, int side,
                                         const std::string& code) {
  int64_t t0 = NowNs();
  b.readers[side].Write(code + "\r");
  auto on = chip.Wait(kRelease[side], 1, t0, 5000ms);
  if (!on) return std::nullopt;
  b.gpio.SetInput(kSensor, 0);
  std::this_thread::sleep_for(250ms);
  b.gpio.SetInput(kSensor, 1);
  (void)chip.Wait(kConfirm[side], 1, t0, 5000ms);
  return static_cast<double>(*on - t0) / 1e6;
}

// The simulated chip, sysfs and certificates go to a tmpfs when there is one
// (and TMPDIR does not name a folder already): on ext4 every switch of a
// simulated line is a rename over the previous file, which starts writeback
// and costs up to half a millisecond before the switch is stamped, where the
// board's GPIO chip takes one ioctl.
inline void PreferTmpfsForTheBoard() {
  if (std::getenv("TMPDIR") != nullptr) return;
  struct statfs fs {};
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0) {
    setenv("TMPDIR", "/dev/shm", 1);
  }
}

}  // namespace tarsel::bench
