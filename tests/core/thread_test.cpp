// Threads started without exceptions: a thread the system cannot make is an
// error value (here through the test seam, and in a child under a real
// process limit), and an exception that leaves a thread's body ends that
// thread, not the process.
#include "helvox/pkg/core/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "tests/support/process_limit.hpp"

namespace helvox {
namespace {

constexpr const char* kLimitText = "can't start thread worker: Resource temporarily unavailable";

TEST(StartThread, RunsTheBodyOnANamedThread) {
  std::string name;
  auto t = StartThread("named-worker", [&] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  });
  ASSERT_TRUE(t) << t.error().Message();
  t->join();
  EXPECT_EQ(name, "named-worker");
}

TEST(StartThread, FailsAsToldAndThenWorksAgain) {
  FailThreadsForTest(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    auto t = StartThread("worker", [&] { ++ran; });
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), kLimitText);
  }
  auto t = StartThread("worker", [&] { ++ran; });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(ran, 1);
}

TEST(StartThread, AnExceptionEndsTheThreadNotTheProcess) {
  testing::internal::CaptureStderr();
  auto t = StartThread("thrower", [] { throw std::runtime_error("broken"); });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "thread thrower ended by an exception: broken\n");
}

// RLIMIT_NPROC 1 as a user other than root (whom the limit does not bind):
// no thread can be made.
TEST(StartThread, UnderAProcessLimitItIsAnError) {
  auto run = tarsel::testsupport::UnderAProcessLimitOfOne([] {
    auto t = StartThread("worker", [] {});
    std::string out = t ? "started" : t.error().Message();
    if (t) t->join();
    return out;
  });
  ASSERT_TRUE(WIFEXITED(run.status)) << "signal " << WTERMSIG(run.status);
  ASSERT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.out, kLimitText);
}

}  // namespace
}  // namespace helvox
