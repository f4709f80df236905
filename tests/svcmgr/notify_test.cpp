// Readiness and watchdog messages, received on a notify socket of our own in
// place of systemd's.
#include "pkg/svcmgr/notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/svcmgr/svcmgr.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::svcmgr {
namespace {
using namespace std::chrono_literals;

// A datagram socket where systemd's notify socket would be.
class FakeNotifySocket {
 public:
  explicit FakeNotifySocket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~FakeNotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    close(fd_);
  }
  // The next message, or "" when none arrives within `wait`.
  std::string Next(std::chrono::milliseconds wait = 2s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
  }

 private:
  int fd_ = -1;
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetReadiness(); }
  void TearDown() override {
    Stopping();
    SetLiveness(nullptr);
  }
  testsupport::ScratchDir scratch;
};

TEST_F(NotifyTest, NothingHappensOutsideSystemd) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(Notify("READY=1"));
  EXPECT_EQ(WatchdogInterval().count(), 0);
}

TEST_F(NotifyTest, ReadyThenWatchdogWhileAliveThenSilence) {
  FakeNotifySocket systemd(scratch.Path("notify"));
  setenv("WATCHDOG_USEC", "100000", 1);  // feed every 50 ms
  EXPECT_EQ(WatchdogInterval(), 100ms);
  std::atomic<bool> alive{true};
  SetLiveness([&] { return alive.load(); });

  Ready();
  EXPECT_EQ(systemd.Next(), "READY=1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(systemd.Next(), "WATCHDOG=1") << i;
  Ready();  // a second call sends nothing new

  alive = false;
  // At most the feed already under way arrives; then nothing for many intervals.
  std::string next = systemd.Next(300ms);
  while (next == "WATCHDOG=1") next = systemd.Next(300ms);
  EXPECT_EQ(next, "");

  Stopping();
  EXPECT_EQ(systemd.Next(), "STOPPING=1");
  Ready();  // too late: the service is stopping
  EXPECT_EQ(systemd.Next(200ms), "");
}

TEST_F(NotifyTest, WatchdogMeantForAnotherProcessIsOff) {
  FakeNotifySocket systemd(scratch.Path("notify"));
  setenv("WATCHDOG_USEC", "100000", 1);
  setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
  EXPECT_EQ(WatchdogInterval().count(), 0);
  unsetenv("WATCHDOG_PID");
}

class ReadyProgram : public Program {
 public:
  helvox::Error Start() override {
    Ready();
    return {};
  }
  helvox::Error Stop() override { return {}; }
};

TEST_F(NotifyTest, RunReportsStoppingOnAStopRequest) {
  FakeNotifySocket systemd(scratch.Path("notify"));
  ReadyProgram program;
  auto svc = Service::New(&program, Config{"oxa", "", "", {}, "", {}, {}});
  ASSERT_TRUE(svc.ok());
  std::thread stopper([&] {
    EXPECT_EQ(systemd.Next(), "READY=1");
    RequestStop();
  });
  EXPECT_FALSE(svc.value()->Run());
  stopper.join();
  EXPECT_EQ(systemd.Next(), "STOPPING=1");
}

}  // namespace
}  // namespace tarsel::svcmgr
