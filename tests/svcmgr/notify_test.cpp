// Readiness and watchdog messages, received on a notify socket of our own in
// place of systemd's.
#include "pkg/svcmgr/notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "pkg/svcmgr/svcmgr.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::svcmgr {
namespace {
using namespace std::chrono_literals;

// A datagram socket where systemd's notify socket would be: a path, or an
// abstract name written "@name" as systemd writes it in NOTIFY_SOCKET.
class FakeNotifySocket {
 public:
  explicit FakeNotifySocket(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    name.copy(a.sun_path, sizeof a.sun_path - 1);
    socklen_t len = sizeof a;
    if (name[0] == '@') {
      a.sun_path[0] = '\0';  // the abstract name is exactly its bytes
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    }
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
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

TEST_F(NotifyTest, WatchdogIntervalFollowsTheVariables) {
  const std::string self = std::to_string(getpid());
  const std::string other = std::to_string(getpid() + 1);
  struct Case {
    const char* usec;  // nullptr: unset
    const char* pid;
    long expected_us;
  } cases[] = {
      {"100000", nullptr, 100000},       {"100000", self.c_str(), 100000},
      {"100000", other.c_str(), 0},      {"100000", "x12", 0},
      {"100000", "0", 0},                {nullptr, self.c_str(), 0},
      {"0", nullptr, 0},                 {"-5", nullptr, 0},
      {"12abc", nullptr, 0},             {"", nullptr, 0},
      {"99999999999999999999", nullptr, 0},
  };
  for (const Case& c : cases) {
    for (auto [var, value] : {std::pair{"WATCHDOG_USEC", c.usec}, std::pair{"WATCHDOG_PID", c.pid}}) {
      if (value) {
        setenv(var, value, 1);
      } else {
        unsetenv(var);
      }
    }
    EXPECT_EQ(WatchdogInterval().count(), c.expected_us)
        << (c.usec ? c.usec : "(unset)") << " pid " << (c.pid ? c.pid : "(unset)");
  }
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

TEST_F(NotifyTest, AbstractSocketNameReceivesTheMessage) {
  FakeNotifySocket systemd("@tarsel-notify-test-" + std::to_string(getpid()));
  EXPECT_FALSE(Notify("STATUS=abstract"));
  EXPECT_EQ(systemd.Next(), "STATUS=abstract");
}

TEST_F(NotifyTest, UnusableSocketNamesAreErrorsNotCrashes) {
  // sun_path holds 108 bytes: a path needs one more for its zero byte.
  const std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  for (const std::string& name : {too_long, std::string("relative/notify"), std::string(""),
                                  scratch.Path("nobody-listens")}) {
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    helvox::Error err = Notify("READY=1");
    ASSERT_TRUE(err) << name;
    EXPECT_NE(err.Message().find("can't notify systemd"), std::string::npos) << err.Message();
  }
  unsetenv("NOTIFY_SOCKET");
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
