// The real `tarsel run` as a child process on the simulated board: pseudo-
// terminal readers behind a fake sysfs tree, the simulated GPIO chip and a
// loopback HTTPS events service. What only a whole process shows: outputs at
// 0 after a signal ends it at any moment, a local API that cannot listen at
// start, a second instance on the same readers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "helvox/pkg/core/uuid.hpp"
#include "tests/support/busy_port.hpp"
#include "tests/support/gpio_sim.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/status_line.hpp"
#include "tests/support/sysfs_fixture.hpp"
#include "tests/support/toml_text.hpp"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
using testsupport::BusyPort;
using testsupport::HttpsServer;
using testsupport::PtyPair;
using testsupport::ScratchDir;
using testsupport::SimGpioBoard;
using testsupport::StatusLine;
using testsupport::SysfsFixture;
using testsupport::TomlString;
using testsupport::UsbReaderSpec;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 20s;
constexpr int kOutputs[] = {54, 66, 67, 71, 72};
constexpr char kEntryPort[] = "1.2";
constexpr char kExitPort[] = "1.4";

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = kWait) {
  // The condition is tested before the clock, so it gets one more try after the last sleep even if
  // the deadline passed meanwhile. A slow condition is not interrupted and can overrun the
  // timeout.
  auto until = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ServiceTest : public ::testing::Test {
 protected:
  // One events server serves the whole suite, and SetUp only clears its recorded requests. The
  // replies set here stay in force for every test, so each access request is answered with output
  // 1.
  static void SetUpTestSuite() {
    events_ = new HttpsServer();
    ASSERT_FALSE(events_->Start());
    events_->SetReply("/events/access", {.body = R"({"action":{"output":"1"}})"});
    events_->SetReply("/events/status", {.body = "{}"});
  }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
  }
  void SetUp() override { events_->ClearRequests(); }
  void TearDown() override {
    // Only children that Stop did not reap are still listed, such as those left by a failed
    // assertion. The wait after the kill keeps them from staying behind as zombies.
    for (auto& [pid, name] : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  PtyPair& AddReader(const std::string& port_path) {
    auto pty = std::make_unique<PtyPair>();
    UsbReaderSpec spec;
    spec.port_path = port_path;
    // Numbered by the readers added so far: the first becomes ttyACM0, the second ttyACM1. The
    // node leads to the pseudo-terminal's slave side, while the test keeps the other side to type
    // codes.
    spec.node = "ttyACM" + std::to_string(readers_.size());
    spec.node_target = pty->SlavePath();
    sysfs_.AddUsbReader(spec);
    readers_[port_path] = std::move(pty);
    return *readers_[port_path];
  }

  // Starts `tarsel run` on `board` with the API on `listen`; its output goes
  // to the scratch file `name`.out.
  pid_t Start(const std::string& name, const SimGpioBoard& board, const std::string& listen) {
    // The url ends in /events, which puts the service's requests under the two paths
    // SetUpTestSuite has replies for. Writing the file into the folder `name` also gives the child
    // a folder to change into.
    std::string config = dir_.Write(
        name + "/app.toml",
        "[events]\nurl = " + TomlString(events_->url() + "/events") +
            "\nca_file = " + TomlString(events_->ca_file()) + "\n[gpio]\nchip = " +
            TomlString(board.setting()) + "\n[tty]\nsysfs_root = " +
            TomlString(sysfs_.SysfsRoot()) + "\ndev_dir = " + TomlString(sysfs_.DevDir()) +
            "\n[api]\nlisten = " + TomlString(listen) + "\n");
    std::string out = dir_.Path(name + ".out");
    std::string root = dir_.Path(name + "/root");
    std::string bin = std::string(TARSEL_BINARY_DIR) + "/tarsel";
    pid_t pid = ::fork();
    if (pid == 0) {
      // Close-on-exec applies to this descriptor only. The copies made by dup2 do not inherit the
      // flag, so standard output and error stay open in the new program.
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (::chdir(dir_.Path(name).c_str()) != 0) _exit(126);
      ::setenv("TARSEL_ROOT", root.c_str(), 1);
      // Settings and service-manager variables from the tester's own environment must not reach
      // the child.
      for (const char* v : {"TARSEL_GPIO_CHIP", "TARSEL_SYSFS_ROOT", "TARSEL_DEV_DIR",
                            "INVOCATION_ID", "NOTIFY_SOCKET"}) {
        ::unsetenv(v);
      }
      ::execl(bin.c_str(), bin.c_str(), "run", "-c", config.c_str(), "-t", "-l", "Info",
              static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit ends the child without running the exit handlers and
      // stream flushes inherited from the test process. Stop would report 127 here and 126 for a
      // failed chdir.
      _exit(127);
    }
    running_[pid] = name;
    return pid;
  }

  std::string Output(const std::string& name) const { return dir_.Read(name + ".out"); }

  // Waits until the ready pulse on line 54 is over: the reader loops run.
  static bool Ready(const SimGpioBoard& board) {
    // Both edges are required, since the first event alone would only show that the pulse had
    // begun.
    return WaitUntil([&] {
      auto e = board.Events(54);
      return e.size() >= 2 && e[0].value == 1 && e[1].value == 0;
    });
  }

  // Sends SIGTERM and returns the exit status (-1 when it does not end).
  int Stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    // Polls without blocking so that a child that ignores the signal cannot hang the test. On a
    // timeout the pid stays in running_, and TearDown kills it.
    bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) return -1;
    // The child has been reaped, so its pid may be reused; leaving it listed would let TearDown
    // signal a stranger.
    running_.erase(pid);
    // A death by signal maps above 128, for example SIGKILL (9) to 137, so it cannot pass for the
    // clean exit of 0 that the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  size_t AccessRequests() const {
    size_t n = 0;
    for (const auto& r : events_->Requests()) n += r.path == "/events/access";
    return n;
  }

  // Writes `code` every 50 ms until one more access request has arrived;
  // returns when it arrived.
  Clock::time_point ScanUntilRequested(const std::string& port_path, const std::string& code) {
    // The count taken before the first write is the baseline, so requests from earlier scans do
    // not end the loop.
    size_t before = AccessRequests();
    auto until = Clock::now() + kWait;
    while (AccessRequests() == before && Clock::now() < until) {
      readers_.at(port_path)->Write(code + "\r");
      // Returns early once the request arrives; otherwise the loop writes the code again after 50
      // ms.
      WaitUntil([&] { return AccessRequests() > before; }, 50ms);
    }
    EXPECT_GT(AccessRequests(), before) << "no request for " << code;
    // Takes the first request whose body contains the code, so each scan within a test needs a
    // code that no earlier request contains.
    for (const auto& r : events_->Requests()) {
      if (r.body.find(code) != std::string::npos) return r.received;
    }
    // Keeps the result usable as a point in time when no body matched.
    return Clock::now();
  }

  // Counts changes to 1, not the present level, so a pulse that is already over still counts.
  static size_t Ons(const SimGpioBoard& board, int offset) {
    size_t n = 0;
    for (const auto& e : board.Events(offset)) n += e.value == 1;
    return n;
  }

  inline static HttpsServer* events_ = nullptr;
  ScratchDir dir_;
  SysfsFixture sysfs_;
  // Members are destroyed in reverse order, so the pseudo-terminals close before the sysfs tree
  // and the scratch folder go.
  std::map<std::string, std::unique_ptr<PtyPair>> readers_;
  std::map<pid_t, std::string> running_;
};

TEST_F(ServiceTest, ASignalAtAnyMomentAfterAGrantedCodeLeavesEveryOutputAtZero) {
  AddReader(kEntryPort);
  AddReader(kExitPort);
  // The fixed seed gives the same delays on each run with the same standard library, so a failing
  // round can be repeated.
  std::mt19937 random(1215);
  std::uniform_int_distribution<int> delay_ms(0, 500);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SimGpioBoard board;
    // Rounds 0 and 1 scan at the entry and 2 and 3 at the exit; the odd ones set input 70 to 0.
    // Together the four rounds cover each pairing once.
    if (round % 2 == 1) board.SetInput(70, 0);  // somebody walks through
    pid_t pid = Start("run" + std::to_string(round), board, "127.0.0.1:0");
    ASSERT_TRUE(Ready(board)) << Output("run" + std::to_string(round));
    auto granted =
        ScanUntilRequested(round < 2 ? kEntryPort : kExitPort, "CODE-" + std::to_string(round));
    // Measured from the request's arrival, not from when the test noticed it. If that moment has
    // already passed, the sleep returns at once.
    std::this_thread::sleep_until(granted + std::chrono::milliseconds(delay_ms(random)));

    EXPECT_EQ(Stop(pid), 0) << Output("run" + std::to_string(round));
    for (int offset : kOutputs) {
      EXPECT_EQ(board.Level(offset), 0) << "line " << offset;
      auto events = board.Events(offset);
      // A line that never changed has no events, and its level alone is checked.
      if (!events.empty()) {
        EXPECT_EQ(events.back().value, 0) << "line " << offset;
      }
    }
  }
}

TEST_F(ServiceTest, ABusyApiPortAtStartNeitherStopsTheDoorsNorKeepsTheApiDown) {
  AddReader(kEntryPort);
  AddReader(kExitPort);
  SimGpioBoard board;
  BusyPort busy;
  pid_t pid = Start("busy", board, "127.0.0.1:" + std::to_string(busy.port()));
  ASSERT_TRUE(Ready(board)) << Output("busy");
  ScanUntilRequested(kEntryPort, "API-BUSY");
  // The door has to work while the port is still taken, so this comes before busy.Free().
  EXPECT_TRUE(WaitUntil([&] { return Ons(board, 66) == 1; }));
  EXPECT_NE(Output("busy").find("local API unavailable"), std::string::npos) << Output("busy");

  busy.Free();
  // An empty status line counts as no answer yet. The same process must begin to listen by itself,
  // as nothing restarts it.
  EXPECT_TRUE(WaitUntil([&] { return StatusLine(busy.port(), "/api/status/ping") != ""; }));
  EXPECT_EQ(StatusLine(busy.port(), "/api/status/ping"), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(busy.port(), "/api/status/health"), "HTTP/1.1 200 OK");
  EXPECT_EQ(Stop(pid), 0) << Output("busy");
}

TEST_F(ServiceTest, ASecondInstanceOnTheSameReadersIsRefusedWhileTheFirstWorks) {
  AddReader(kEntryPort);
  AddReader(kExitPort);
  SimGpioBoard first_board, second_board;  // the simulated chip is per process
  pid_t first = Start("first", first_board, "127.0.0.1:0");
  ASSERT_TRUE(Ready(first_board)) << Output("first");
  pid_t second = Start("second", second_board, "127.0.0.1:0");
  // The ready pulse appears even though this instance cannot have the readers, so the refusal is
  // looked for in its output.
  ASSERT_TRUE(Ready(second_board)) << Output("second");
  EXPECT_TRUE(WaitUntil([&] {
    return Output("second").find("port is in use by another process") != std::string::npos;
  })) << Output("second");

  ScanUntilRequested(kEntryPort, "FIRST");
  EXPECT_TRUE(WaitUntil([&] { return Ons(first_board, 66) == 1; }));
  ScanUntilRequested(kExitPort, "FIRST-EXIT");
  EXPECT_TRUE(WaitUntil([&] { return Ons(first_board, 67) == 1; }));
  // The counts are unsigned, so a sum of 0 means that neither door line of the second board ever
  // rose.
  EXPECT_EQ(Ons(second_board, 66) + Ons(second_board, 67), 0u);
  // Being refused the readers does not end the second instance: it runs until the signal and still
  // exits with 0.
  EXPECT_EQ(Stop(second), 0);
  EXPECT_EQ(Stop(first), 0);
}

}  // namespace
}  // namespace tarsel
