// The service commands where systemd cannot do what they ask: the real
// tarsel binary with its unit folder, root and systemctl in a scratch folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarsel_process.hpp"

namespace tarsel::cmd {
namespace {
namespace fs = std::filesystem;

class ServiceFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch.Path("units"));
    fs::create_directories(scratch.Path("work"));
    // A systemctl that fails the way it does without a running systemd.
    systemctl = scratch.Write("systemctl",
                              "#!/bin/sh\necho \"$@\" >> " + scratch.Path("calls") +
                                  "\necho 'Failed to connect to bus: Host is down' >&2\nexit 1\n");
    fs::permissions(systemctl, fs::perms::owner_all);
  }
  testsupport::Outcome Run(const std::string& command, const std::string& marker) {
    return testsupport::RunTarsel({"service", command}, [&] {
      (void)!chdir(scratch.Path("work").c_str());
      setenv("TARSEL_ROOT", scratch.Path("root").c_str(), 1);
      setenv("TARSEL_UNIT_DIR", scratch.Path("units").c_str(), 1);
      setenv("TARSEL_SYSTEMCTL", systemctl.c_str(), 1);
      if (!marker.empty()) setenv("TARSEL_SYSTEMD_MARKER", marker.c_str(), 1);
      unsetenv("INVOCATION_ID");
      unsetenv("SYSTEMD_EXEC_PID");
    });
  }
  size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

  testsupport::ScratchDir scratch;
  std::string systemctl;
};

// Without systemd every lifecycle command says so in one line, exits 1 and
// leaves nothing behind: no unit, no folder, no systemctl call.
TEST_F(ServiceFailureTest, WithoutSystemdEveryCommandSaysSoOnceAndLeavesNothing) {
  for (const char* command : {"install", "start", "stop", "restart", "remove"}) {
    SCOPED_TRACE(command);
    auto out = Run(command, scratch.Path("no-such-run-systemd-system"));
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_EQ(Count(out.output, "systemd is not running here: "), 1u) << out.output;
    EXPECT_EQ(Count(out.output, "\n"), 1u) << "one line: " << out.output;
    EXPECT_NE(out.output.find("tarsel run"), std::string::npos) << "says what to do instead";
  }
  EXPECT_FALSE(fs::exists(scratch.Path("root"))) << "a folder was left behind";
  EXPECT_TRUE(fs::is_empty(scratch.Path("units")));
  EXPECT_FALSE(fs::exists(scratch.Path("calls"))) << "systemctl was asked";
}

// systemd runs, but systemctl fails: install takes back the unit and the
// folders it made, and says systemctl's complaint once, inside its error.
TEST_F(ServiceFailureTest, AFailedInstallTakesBackItsUnitAndFolders) {
  fs::create_directories(scratch.Path("run-systemd-system"));
  fs::create_directories(scratch.Path("root/var/log/Orbin"));  // there before: kept
  auto out = Run("install", scratch.Path("run-systemd-system"));
  EXPECT_EQ(out.status, 255) << out.output;
  EXPECT_EQ(Count(out.output, "Failed to connect to bus: Host is down"), 1u) << out.output;
  EXPECT_NE(out.output.find("daemon-reload failed with exit status 1: Failed to connect"),
            std::string::npos)
      << out.output;
  EXPECT_TRUE(fs::is_empty(scratch.Path("units")));
  EXPECT_FALSE(fs::exists(scratch.Path("root/etc"))) << "the configuration folder stayed";
  EXPECT_FALSE(fs::exists(scratch.Path("root/var/lib"))) << "the data folder stayed";
  EXPECT_TRUE(fs::is_directory(scratch.Path("root/var/log/Orbin")));
}

}  // namespace
}  // namespace tarsel::cmd
