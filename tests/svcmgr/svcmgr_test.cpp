/*
 * Drives Service against a scratch folder: units are written there, and a shell script takes the
 * place of systemctl, logging its arguments and failing on demand. SetUp points the process-wide
 * paths at both, and TearDown resets them. Most checks compare the unit text, the log and the
 * folder's content after a call; those of Run read the counters of NullProgram. A helvox::Error
 * converts to true when it holds an error, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "pkg/svcmgr/svcmgr.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarsel::svcmgr {
namespace {
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class NullProgram : public Program {
 public:
  helvox::Error Start() override {
    ++starts;
    return {};
  }
  helvox::Error Stop() override {
    ++stops;
    return {};
  }
  int starts = 0;
  int stops = 0;
};

class SvcmgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps parallel test processes apart; a folder left by an earlier process with the
    // same pid is cleared.
    dir = fs::temp_directory_path() / ("svcmgr-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "units");
    log = dir / "systemctl.log";
    fake = dir / "systemctl";
    // The arguments are logged before the script exits, so a failed call still shows in the log.
    // FAKE_FAIL=enable fails that verb alone with status 1; FAKE_EXIT=5 ends the other calls with
    // 5.
    std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >> " << log.string()
                        << "\n[ \"$1\" = \"${FAKE_FAIL:-}\" ] && exit 1\nexit ${FAKE_EXIT:-0}\n";
    fs::permissions(fake, fs::perms::owner_all);
    SetPaths({(dir / "units").string(), fake.string(), "/usr/bin/tarsel"});
  }
  void TearDown() override {
    // Paths and environment outlive the fixture object and would leak into the next test.
    SetPaths(Paths{});
    unsetenv("FAKE_EXIT");
    unsetenv("FAKE_FAIL");
    fs::remove_all(dir);
  }
  // The service gets a pointer to the fixture's `program`, which lets a test read the counters
  // after Run.
  std::unique_ptr<Service> Make(std::vector<std::string> args) {
    Config c{"oxa", "Orbin - oxa", "Integrated controller", std::move(args), "/opt/work dir", {},
             {}};
    auto svc = Service::New(&program, c);
    EXPECT_TRUE(svc.ok()) << svc.error().Message();
    return std::move(svc).value();
  }
  fs::path dir, log, fake;
  NullProgram program;
};

TEST_F(SvcmgrTest, InstallWritesUnitAndEnablesIt) {
  // systemd expands % and $ in ExecStart=, so each is doubled: 100%$HOME must be written as
  // 100%%$$HOME. The quotes keep the path with a blank one argument.
  auto svc = Make({"run", "--config=/etc/x 1.toml", "--level=100%$HOME"});
  ASSERT_FALSE(svc->Install());
  std::string unit = ReadAll(dir / "units" / "oxa.service");
  EXPECT_NE(unit.find("ExecStart=\"/usr/bin/tarsel\" \"run\" \"--config=/etc/x 1.toml\" "
                      "\"--level=100%%$$HOME\"\n"),
            std::string::npos)
      << unit;
  // systemd takes WorkingDirectory= as it stands: no quotes.
  EXPECT_NE(unit.find("\nWorkingDirectory=/opt/work dir\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=Orbin - oxa\n"), std::string::npos);
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWatchdogSec=30\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
  EXPECT_EQ(ReadAll(log), "daemon-reload\nenable oxa.service\n");

  // A second install refuses to overwrite.
  EXPECT_TRUE(svc->Install());
}

TEST_F(SvcmgrTest, FailedInstallLeavesNothingBehind) {
  // These are Install's two systemctl calls in order, so the cleanup is checked after a failure of
  // the first and of the second.
  for (const char* failing : {"daemon-reload", "enable"}) {
    auto svc = Make({"run"});
    setenv("FAKE_FAIL", failing, 1);
    helvox::Error err = svc->Install();
    ASSERT_TRUE(err) << failing;
    EXPECT_NE(err.Message().find(failing), std::string::npos) << err.Message();
    EXPECT_FALSE(fs::exists(dir / "units" / "oxa.service")) << failing;
    EXPECT_TRUE(fs::is_empty(dir / "units")) << failing << ": no temporary file either";
    unsetenv("FAKE_FAIL");
    EXPECT_FALSE(svc->Install()) << "a second install after " << failing << " works";
    // Without this the next round's Install would stop at the existing unit.
    ASSERT_FALSE(svc->Uninstall());
  }
}

TEST_F(SvcmgrTest, UnwritableWorkingDirectoryIsRefusedBeforeAnythingIsWritten) {
  for (std::string wd : {"relative/dir", "/a\nb", "/ends in blank ", "/ends\\", "/bad\xff"}) {
    Config c{"oxa", "", "d", {"run"}, wd, {}, {}};
    auto svc = Service::New(&program, c);
    ASSERT_TRUE(svc.ok());
    EXPECT_TRUE(svc.value()->Install()) << ::testing::PrintToString(wd);
    EXPECT_TRUE(fs::is_empty(dir / "units")) << ::testing::PrintToString(wd);
  }
  EXPECT_FALSE(fs::exists(log)) << "systemctl was not asked";
}

TEST(HiddenHome, TheFoldersThatProtectHomeHides) {
  // A folder matches by whole path components: /home/ana/src/tarsel/build lies below /home,
  // /homes/x doesn't. Under /run, /run/user/1000 is hidden but /run/tarsel isn't.
  const std::pair<const char*, const char*> cases[] = {
      {"/root", "/root"},        {"/root/tarsel", "/root"},
      {"/home", "/home"},        {"/home/ana/src/tarsel/build", "/home"},
      {"/run/user/1000", "/run/user"},
      {"/rooted", ""},           {"/homes/x", ""},
      {"/usr/lib/tarsel", ""},   {"/run/tarsel", ""},
      {"/", ""},                 {"", ""},
  };
  for (const auto& [path, home] : cases) {
    EXPECT_EQ(HiddenHome(path), home) << path;
    EXPECT_EQ(HiddenFromService(path), home) << path << ": this unit has ProtectHome=yes";
  }
}

// A unit whose working directory ProtectHome=yes hides cannot start:
// install says why and writes nothing.
TEST_F(SvcmgrTest, InstallRefusesAWorkingDirectoryTheSandboxHides) {
  struct Case {
    const char* working_directory;
    const char* says;
  } cases[] = {
      {"/root", "the working directory /root is below /root"},
      {"/home/ana/tarsel", "the working directory /home/ana/tarsel is below /home"},
      {"/run/user/1000/x/..", "the working directory /run/user/1000/x/.. is below /run/user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    // The writable folder doesn't exist yet, so its absence afterwards shows that the refusal
    // comes before Install makes folders.
    Config config{"oxa", "", "d", {"run"}, c.working_directory, {}, {(dir / "data").string()}};
    auto svc = Service::New(&program, config);
    ASSERT_TRUE(svc.ok());
    helvox::Error err = svc.value()->Install();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.says), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find("ProtectHome=yes"), std::string::npos) << err.Message();
    EXPECT_TRUE(fs::is_empty(dir / "units"));
    EXPECT_FALSE(fs::exists(dir / "data")) << "no folder made either";
  }
  EXPECT_FALSE(fs::exists(log)) << "systemctl was not asked";
}

// The sandbox's ReadWritePaths= must exist when the unit starts: install
// makes them. A second install names its cause as an identity error.
TEST_F(SvcmgrTest, InstallMakesTheWritableFoldersAndRefusesASecondTime) {
  // Neither etc nor log exists in the scratch folder, so Install has to make the parents too.
  Config config{"oxa", "", "d", {"run"}, "/opt/work", {},
                {(dir / "etc/oxa").string(), (dir / "log/oxa").string()}};
  auto svc = Service::New(&program, config);
  ASSERT_TRUE(svc.ok());
  ASSERT_FALSE(svc.value()->Install());
  EXPECT_TRUE(fs::is_directory(dir / "etc/oxa"));
  EXPECT_TRUE(fs::is_directory(dir / "log/oxa"));
  helvox::Error again = svc.value()->Install();
  EXPECT_TRUE(helvox::Is(again, ErrAlreadyInstalled)) << again.Message();
  EXPECT_EQ(again.Message(), "init already exists: " + (dir / "units/oxa.service").string());
}

TEST_F(SvcmgrTest, RemoveStartStopRestartGoThroughSystemctl) {
  auto svc = Make({"run"});
  EXPECT_TRUE(svc->Uninstall()) << "nothing installed yet";
  ASSERT_FALSE(svc->Install());
  ASSERT_FALSE(svc->Start());
  ASSERT_FALSE(svc->Stop());
  ASSERT_FALSE(svc->Restart());
  ASSERT_FALSE(svc->Uninstall());
  EXPECT_FALSE(fs::exists(dir / "units" / "oxa.service"));
  // The log begins with Install's calls: the refused Uninstall before it never reached systemctl.
  // Removing disables first and reloads last.
  EXPECT_EQ(ReadAll(log),
            "daemon-reload\nenable oxa.service\nstart oxa.service\nstop oxa.service\n"
            "restart oxa.service\ndisable oxa.service\ndaemon-reload\n");
}

TEST_F(SvcmgrTest, FailingSystemctlIsAnError) {
  auto svc = Make({"run"});
  setenv("FAKE_EXIT", "5", 1);
  helvox::Error err = svc->Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("exit status 5"), std::string::npos) << err.Message();
}

TEST_F(SvcmgrTest, UnusableNamesAreRefused) {
  // The name becomes part of the unit's file name, so a slash could lead out of the unit folder.
  for (std::string name : {"", "../etc/passwd", "a b", "x/y", ".."}) {
    Config c;
    c.name = name;
    EXPECT_FALSE(Service::New(&program, c).ok()) << name;
  }
}

TEST_F(SvcmgrTest, RunCallsStartThenStopOnRequest) {
  auto svc = Make({});
  // Run blocks this thread until a stop is asked for, so the request comes from another; the pause
  // gives Run time to call Start.
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RequestStop();
  });
  EXPECT_FALSE(svc->Run());
  stopper.join();
  EXPECT_EQ(program.starts, 1);
  EXPECT_EQ(program.stops, 1);
}

TEST_F(SvcmgrTest, RunStopsOnSigterm) {
  auto svc = Make({});
  // The signal goes to the whole test process, and its default action would end it. The pause
  // gives Run time to take over the handling first.
  std::thread killer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(getpid(), SIGTERM);
  });
  EXPECT_FALSE(svc->Run());
  killer.join();
  EXPECT_EQ(program.stops, 1);
}

}  // namespace
}  // namespace tarsel::svcmgr
