// The real tarsel binary under a process limit (RLIMIT_NPROC, as a user other
// than root, whom the limit does not bind): a thread that cannot be made is
// an error entry that says why, never std::terminate. (That the service runs
// on when a later thread cannot be made is shown where each thread is
// started, through helvox::FailThreadsForTest.)
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/busy_port.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarsel_process.hpp"

namespace tarsel::cmd {
namespace {
namespace fs = std::filesystem;

constexpr uid_t kUser = 64123;  // a user nothing else runs as

class ProcessLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run tarsel as another user";
    fs::create_directories(scratch_.Path("work"));
    std::ofstream(scratch_.Path("work/app.toml"))
        << "[api]\nlisten = \"127.0.0.1:" << busy_.port() << "\"\n";
    for (const auto& e : fs::recursive_directory_iterator(scratch_.Path(""))) {
      (void)!chown(e.path().c_str(), kUser, kUser);
    }
    (void)!chown(scratch_.Path("").c_str(), kUser, kUser);
  }

  // Runs `tarsel run` as kUser under RLIMIT_NPROC `limit`.
  testsupport::Outcome Run(rlim_t limit, const std::function<void(pid_t)>& while_running) {
    return testsupport::RunTarsel({"run", "-c", scratch_.Path("work/app.toml")}, [&] {
      (void)!chdir(scratch_.Path("work").c_str());
      setenv("TARSEL_ROOT", scratch_.Path("root").c_str(), 1);
      unsetenv("NOTIFY_SOCKET");
      if (setgid(kUser) != 0 || setuid(kUser) != 0) _exit(90);
      rlimit l{.rlim_cur = limit, .rlim_max = limit};
      if (limit != RLIM_INFINITY && setrlimit(RLIMIT_NPROC, &l) != 0) _exit(91);
    }, while_running);
  }

  testsupport::BusyPort busy_;  // the local API's port, taken: nothing else listens
  testsupport::ScratchDir scratch_;
};

// What the service logged (its log files under the root).
std::string Logged(const fs::path& root) {
  std::string out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() != ".log") continue;
    std::ifstream in(e.path());
    out.append(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Not even the first thread of the service can be made: it says why and
// ends with an error, not through std::terminate.
TEST_F(ProcessLimitTest, NoThreadAtAllEndsTheStartWithTheReason) {
  auto out = Run(1, nullptr);
  EXPECT_EQ(out.status, 255) << out.output;
  std::string logged = Logged(scratch_.Path("root"));
  EXPECT_NE(logged.find("can't run the service: can't start thread run: Resource temporarily "
                        "unavailable"),
            std::string::npos)
      << logged;
  EXPECT_EQ(out.output.find("uncaught exception"), std::string::npos) << out.output;
}

}  // namespace
}  // namespace tarsel::cmd
