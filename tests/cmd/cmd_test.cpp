// The command line as a user meets it: the real tarsel binary run as a child
// process with its root, unit folder and systemctl pointed at a scratch folder.
#include "cmd/tarsel/cmd/cmd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "helvox/pkg/log/log.hpp"
#include "pkg/config/config.hpp"
#include "tests/support/tarsel_process.hpp"

namespace tarsel::cmd {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The end of a long output, where a failure's cause is.
// What the real systemd-analyze says of a unit file: its exit status and output.
struct Verdict {
  int status;
  std::string output;
};
Verdict SystemdVerify(const fs::path& unit) {
  std::string cmd = "systemd-analyze verify '" + unit.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {pclose(p), out};
}

std::string Tail(const std::string& text, size_t lines = 40) {
  size_t at = text.size();
  for (size_t n = 0; at > 0 && n <= lines; --at) {
    if (text[at - 1] == '\n') ++n;
  }
  return at == 0 ? text : "[...]\n" + text.substr(at + 1);
}

using testsupport::Outcome;

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("cmd-test-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "units");
    fs::create_directories(dir / "sys/class/tty");
    fs::create_directories(dir / "dev");
    std::ofstream(dir / "systemctl")
        << "#!/bin/sh\necho \"$@\" >> " << (dir / "systemctl.log") << "\n";
    fs::permissions(dir / "systemctl", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs tarsel with `args`; `after_start` runs while it is running (gets its pid).
  Outcome Run(std::vector<std::string> args, std::vector<std::string> env = {},
              const std::function<void(pid_t)>& after_start = nullptr) {
    auto in_child = [&] {
      if (!stdout_to.empty()) {
        int fd = open(stdout_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
      }
      chdir((cwd.empty() ? dir : cwd).c_str());
      setenv("TARSEL_ROOT", (root.empty() ? dir / "root" : root).c_str(), 1);
      setenv("TARSEL_UNIT_DIR", (dir / "units").c_str(), 1);
      setenv("TARSEL_SYSTEMCTL", (dir / "systemctl").c_str(), 1);
      setenv("TARSEL_SYSFS_ROOT", (dir / "sys").c_str(), 1);
      setenv("TARSEL_DEV_DIR", (dir / "dev").c_str(), 1);
      setenv("TARSEL_GPIO_CHIP", ("sim:" + (dir / "gpio").string()).c_str(), 1);
      unsetenv("INVOCATION_ID");
      unsetenv("SYSTEMD_EXEC_PID");
      setenv("LIBC_FATAL_STDERR_", "1", 1);  // the C library's crash reports into the output
      for (auto& e : env) {
        // "SYSTEMD_EXEC_PID=self": as systemd sets it for the process it starts.
        if (e == "SYSTEMD_EXEC_PID=self") e = "SYSTEMD_EXEC_PID=" + std::to_string(getpid());
        putenv(e.data());
      }
      if (!binary.empty()) {  // another copy of the program
        std::vector<char*> argv{binary.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
      }
    };
    return testsupport::RunTarsel(args, in_child, after_start);
  }

  std::string ExecStart() {
    std::string unit = ReadAll(dir / "units" / "oxa.service");
    auto at = unit.find("ExecStart=");
    if (at == std::string::npos) return "";
    auto end = unit.find('\n', at);
    std::string line = unit.substr(at, end - at);
    // Drop the executable: keep what follows it.
    auto first_arg = line.find("\" ");
    return first_arg == std::string::npos ? "" : line.substr(first_arg + 2);
  }

  fs::path dir;
  fs::path stdout_to;  // when set, the program's standard output goes here alone
  fs::path cwd;        // when set, the working folder instead of `dir`
  fs::path root;       // when set, TARSEL_ROOT instead of `dir`/root
  std::string binary;  // when set, the program run instead of the build's tarsel
};

TEST_F(CommandLineTest, NoArgumentsPrintsHelpWithoutLoadingConfiguration) {
  auto r = Run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("Controller for access control"), std::string::npos) << Tail(r.output);
  EXPECT_NE(r.output.find("Service command to install, uninstall, start..."), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir / "root")) << "the configuration was loaded";
}

// The help names the level that a run takes when neither a file nor --level
// sets one, as the configuration really gives it.
TEST_F(CommandLineTest, HelpNamesTheLevelOfARunWithoutFiles) {
  config::Environment env;
  env.root = (dir / "root").string();
  env.work_dir = (dir / "work").string();
  fs::create_directories(env.work_dir);
  ASSERT_FALSE(config::NewContext({}, env));
  const helvox::log::Level effective = helvox::log::GetLevel();
  helvox::log::ResetToInitial();

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"run", "--help"}, {"service", "install", "--help"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << Tail(r.output);
    const std::string lead = "--level TEXT";
    auto at = r.output.find(lead);
    ASSERT_NE(at, std::string::npos) << Tail(r.output);
    const std::string intro = "log.level of the configuration, \"";
    auto open = r.output.find(intro, at);
    ASSERT_NE(open, std::string::npos) << Tail(r.output);
    open += intro.size();
    std::string stated = r.output.substr(open, r.output.find('"', open) - open);
    EXPECT_EQ(helvox::log::ParseLevel(stated), effective) << "stated " << stated;
    EXPECT_NE(helvox::log::ParseLevel(stated), helvox::log::Level::Off) << stated;
  }
}

TEST_F(CommandLineTest, ServiceLoadsConfigurationThenPrintsHelp) {
  auto ok = Run({"service"});
  EXPECT_EQ(ok.status, 0) << Tail(ok.output);
  EXPECT_NE(ok.output.find("You may need to run this command with administravive privileges."),
            std::string::npos);

  std::ofstream(dir / "broken.toml") << "this is = = not toml\n";
  auto broken = Run({"service", "--config", (dir / "broken.toml").string()});
  EXPECT_EQ(broken.status, 255) << Tail(broken.output);
  EXPECT_NE(broken.output.find("initConfig.NewContext error: "), std::string::npos);
}

// Folders are made by what writes into them: a command that writes nothing
// leaves the system as it was (as root, it would otherwise make them on the
// live system).
TEST_F(CommandLineTest, CommandsThatWriteNothingMakeNoFolder) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},           {"--version"},           {"run", "--help"},
      {"--bogus"},          {"service", "--bogus"},  {"service"},
      {"service", "unit"},  {"service", "unit", "--name"},
      {"devices", "--help"},
  };
  for (const auto& args : cases) {
    auto r = Run(args);
    EXPECT_NE(r.status, 255) << ::testing::PrintToString(args) << Tail(r.output);
    EXPECT_TRUE(fs::is_empty(dir / "root")) << ::testing::PrintToString(args);
  }
}

// The fingerprint commands need no folder: where none can be made (a root
// below a regular file, which even root cannot write into) they still work.
TEST_F(CommandLineTest, FingerprintCommandsWorkWhereNoFolderCanBeMade) {
  std::ofstream(dir / "not-a-folder") << "x\n";
  root = dir / "not-a-folder";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"devices"}, {"devices", "--json"}}) {
    auto r = Run(args);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << Tail(r.output);
    EXPECT_EQ(r.output.find("can't create path"), std::string::npos) << Tail(r.output);
    EXPECT_NE(r.output.find("dp"), std::string::npos) << "the plug-ins are listed" << r.output;
  }
}

TEST_F(CommandLineTest, UnknownCommandExitsWithOne) {
  auto r = Run({"frobnicate"});
  EXPECT_EQ(r.status, 1) << Tail(r.output);
}

TEST_F(CommandLineTest, InstallArgumentsFromAliasesAndFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string exec;
  };
  const std::string x = (dir / "x.toml").string();
  std::ofstream(x) << "[log]\nlevel = \"Error\"\n";
  const Case cases[] = {
      {{"s", "install"}, "\"run\""},
      {{"svc", "install", "-l", "Trace"}, "\"run\" \"--level=Trace\""},
      {{"service", "install", "--config", x, "-t"},
       "\"run\" \"--config=" + x + "\" \"--terminal=true\""},
      {{"-t", "service", "install"}, "\"run\" \"--terminal=true\""},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "units" / "oxa.service");
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 0) << Tail(r.output);
    EXPECT_EQ(ExecStart(), c.exec) << ::testing::PrintToString(c.args);
  }
  EXPECT_NE(ReadAll(dir / "systemctl.log").find("enable oxa.service"), std::string::npos);
}

// `run` ignores positional arguments, so a configuration file named after
// install would silently go unused: install refuses it and says what to do.
TEST_F(CommandLineTest, InstallRefusesPositionalArguments) {
  auto r = Run({"s", "install", "a.toml", "--level=Debug"});
  EXPECT_EQ(r.status, 1) << Tail(r.output);
  EXPECT_NE(r.output.find("service install takes no arguments"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("--config FILE"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(dir / "units" / "oxa.service"));
  EXPECT_FALSE(fs::exists(dir / "systemctl.log"));

  auto help = Run({"service", "install", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("Usage: Controller service install [OPTIONS]\n"), std::string::npos)
      << help.output << "the help offers no positional arguments";
}

// Each lifecycle command says in one line what it did; a failure gives the
// error's text, and a failed reload leaves no unit, so installing again works.
TEST_F(CommandLineTest, LifecycleCommandsPrintTheirOutcome) {
  const std::string unit = (dir / "units" / "oxa.service").string();
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"service", "install"}, "installed oxa.service (" + unit + ")\n"},
      {{"service", "start"}, "started oxa.service\n"},
      {{"service", "stop"}, "stopped oxa.service\n"},
      {{"service", "restart"}, "restarted oxa.service\n"},
      {{"service", "remove"}, "removed oxa.service\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 0) << Tail(r.output);
    // The start-up entries of plug-ins whose vendor libraries are absent
    // (standard error, before the logger is configured) may come first; the
    // outcome is the last line.
    std::string last = r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1);
    EXPECT_EQ(last, c.line) << ::testing::PrintToString(c.args) << r.output;
  }

  std::ofstream(dir / "systemctl")
      << "#!/bin/sh\n[ \"$1\" = daemon-reload ] && { echo reload refused >&2; exit 3; }\n";
  auto failed = Run({"service", "install"});
  EXPECT_EQ(failed.status, 255) << Tail(failed.output);
  EXPECT_NE(failed.output.find("can't install oxa.service: "), std::string::npos) << failed.output;
  EXPECT_NE(failed.output.find("daemon-reload failed with exit status 3"), std::string::npos);
  EXPECT_FALSE(fs::exists(unit)) << "a failed install leaves nothing behind";

  std::ofstream(dir / "systemctl") << "#!/bin/sh\nexit 0\n";
  auto again = Run({"service", "install"});
  EXPECT_EQ(again.status, 0) << Tail(again.output);
  EXPECT_TRUE(fs::exists(unit));
}

// Installed from a home folder, the unit could not start (ProtectHome=yes
// hides its working directory): install refuses and says what to do. A
// second install says how to replace the unit.
TEST_F(CommandLineTest, InstallRefusesAHomeAndSaysHowToReplace) {
  const fs::path unit = dir / "units" / "oxa.service";
  for (const char* home : {"/root", "/home"}) {
    if (access(home, X_OK) != 0) continue;
    cwd = home;
    auto r = Run({"service", "install"});
    EXPECT_EQ(r.status, 255) << home << Tail(r.output);
    EXPECT_NE(r.output.find(std::string("the working directory ") + home + " is below " + home),
              std::string::npos)
        << Tail(r.output);
    EXPECT_NE(r.output.find("run `service install` from the folder the service should work in"),
              std::string::npos)
        << Tail(r.output);
    EXPECT_FALSE(fs::exists(unit));
  }
  cwd.clear();

  ASSERT_EQ(Run({"service", "install"}).status, 0);
  EXPECT_TRUE(fs::is_directory(dir / "root/var/log/Orbin/oxa")) << "the sandbox's folders";
  auto second = Run({"service", "install", "-l", "Info"});
  EXPECT_EQ(second.status, 255) << Tail(second.output);
  EXPECT_NE(second.output.find("can't install oxa.service: init already exists: " +
                               unit.string() +
                               " (to replace it, run `tarsel service remove` first)"),
            std::string::npos)
      << Tail(second.output);
  EXPECT_EQ(Run({"service", "remove"}).status, 0);
  auto replaced = Run({"service", "install", "-l", "Info"});
  EXPECT_EQ(replaced.status, 0) << Tail(replaced.output);
  EXPECT_NE(ReadAll(unit).find("\"--level=Info\""), std::string::npos);
}

// A program in a home folder (a build in a home checkout) installs, as a
// scratch install from a checkout must work, but is told that systemd will
// not start it.
TEST_F(CommandLineTest, InstallWarnsOfAnExecutableTheSandboxHides) {
  if (access("/home", W_OK) != 0) GTEST_SKIP() << "/home is not writable here";
  const fs::path home = fs::path("/home") / ("tarsel-cmd-test-" + std::to_string(getpid()));
  fs::create_directories(home);
  std::error_code ec;
  fs::create_hard_link(std::string(TARSEL_BINARY_DIR) + "/tarsel", home / "tarsel", ec);
  if (ec) fs::copy_file(std::string(TARSEL_BINARY_DIR) + "/tarsel", home / "tarsel");
  binary = (home / "tarsel").string();
  auto r = Run({"service", "install"});
  fs::remove_all(home);
  EXPECT_EQ(r.status, 0) << Tail(r.output);
  EXPECT_NE(r.output.find("warning: the executable " + binary + " is below /home, which the "
                          "service's sandbox hides (ProtectHome=yes), so the service cannot "
                          "start"),
            std::string::npos)
      << Tail(r.output);
  EXPECT_TRUE(fs::exists(dir / "units" / "oxa.service"));
}

// The unit written by the real binary, read by the real systemd.
TEST_F(CommandLineTest, InstalledUnitPassesSystemdVerify) {
  std::ofstream(dir / "my 100% app.toml") << "[log]\nlevel = \"Error\"\n";
  auto r = Run({"service", "install", "-c", (dir / "my 100% app.toml").string(), "-l", "Info"});
  ASSERT_EQ(r.status, 0) << Tail(r.output);
  auto verdict = SystemdVerify(dir / "units" / "oxa.service");
  EXPECT_EQ(verdict.status, 0) << verdict.output;
  EXPECT_EQ(verdict.output, "") << ReadAll(dir / "units" / "oxa.service");
}

// `service unit` prints what `service install` writes: packages ship that
// text as their unit, so the two must not drift apart.
TEST_F(CommandLineTest, UnitCommandPrintsTheUnitInstallWrites) {
  const std::string x = (dir / "x 100%.toml").string();
  std::ofstream(x) << "[log]\nlevel = \"Error\"\n";
  const std::vector<std::string> flag_sets[] = {
      {}, {"-l", "Trace"}, {"--config", x, "-t"}, {"--terminal=false", "-c", x, "--level", "Info"}};
  stdout_to = dir / "printed";
  for (const auto& flags : flag_sets) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    fs::remove(dir / "units" / "oxa.service");
    std::vector<std::string> install = {"service", "install"};
    install.insert(install.end(), flags.begin(), flags.end());
    auto installed = Run(install);
    ASSERT_EQ(installed.status, 0) << Tail(installed.output);

    std::vector<std::string> unit = {"svc", "unit"};
    unit.insert(unit.end(), flags.begin(), flags.end());
    auto printed = Run(unit);
    EXPECT_EQ(printed.status, 0) << Tail(printed.output);
    EXPECT_EQ(ReadAll(dir / "printed"), ReadAll(dir / "units" / "oxa.service"));
  }
  // daemon-reload and enable for each install; nothing for printing.
  std::string calls = ReadAll(dir / "systemctl.log");
  EXPECT_EQ(static_cast<size_t>(std::count(calls.begin(), calls.end(), '\n')),
            2 * std::size(flag_sets))
      << calls;
}

// A package's unit: another executable and working directory, and the
// folders as the target system names them (the configuration read as on a
// system below --root). Only those three settings differ from what install
// writes under that root, and systemd accepts the result.
TEST_F(CommandLineTest, UnitCommandForAnotherSystem) {
  auto installed = Run({"service", "install"});
  ASSERT_EQ(installed.status, 0) << Tail(installed.output);
  std::string expected = ReadAll(dir / "units" / "oxa.service");
  const std::string root = (dir / "root").string();
  const std::string exe = std::string(TARSEL_BINARY_DIR) + "/tarsel";
  auto replace_all = [](std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
  };
  replace_all(expected, "WorkingDirectory=" + dir.string() + "\n",
              "WorkingDirectory=/usr/lib/tarsel\n");
  replace_all(expected, "\"" + root + "/", "\"/");
  ASSERT_NE(expected.find("ReadWritePaths=\"/etc/Orbin/oxa\" \"/var/log/Orbin/oxa\" "
                          "\"/var/lib/Orbin/oxa\"\n"),
            std::string::npos)
      << expected;

  stdout_to = dir / "printed";
  fs::create_directories(dir / "elsewhere");
  auto printed = Run({"service", "unit", "--root", root + "//", "--executable", exe,
                      "--working-directory", "/usr/lib/tarsel"});
  ASSERT_EQ(printed.status, 0) << Tail(printed.output);
  EXPECT_EQ(ReadAll(dir / "printed"), expected);

  fs::rename(dir / "printed", dir / "printed.service");
  auto verdict = SystemdVerify(dir / "printed.service");
  EXPECT_EQ(verdict.status, 0) << verdict.output;
  EXPECT_EQ(verdict.output, "");

  auto name = Run({"service", "unit", "--name", "--root", root});
  EXPECT_EQ(name.status, 0) << Tail(name.output);
  EXPECT_EQ(ReadAll(dir / "printed"), "oxa.service\n");
}

TEST_F(CommandLineTest, UnitCommandRefusesWhatCannotBeAUnit) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  std::ofstream(dir / "relative.toml") << "[path.linux]\ndata = \"var/data\"\n";
  const Case cases[] = {
      {{"--executable", "usr/bin/tarsel"}, "--executable must be an absolute path"},
      {{"--executable", "/usr/bin/tar\"sel"}, "systemd can't run"},
      {{"--working-directory", "lib"}, "can't be written in a unit file: not absolute"},
      {{"--root", (dir / "root").string(), "-c", (dir / "relative.toml").string()},
       "folder var/data is not below the root"},
  };
  stdout_to = dir / "printed";
  for (const auto& c : cases) {
    std::vector<std::string> args = {"service", "unit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args) << Tail(r.output);
    EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
    EXPECT_EQ(ReadAll(dir / "printed"), "") << "nothing printed on failure";
  }
}

TEST_F(CommandLineTest, VersionNamesProfileBuildTypeAndRevision) {
  auto r = Run({"--version"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("tarsel 0.1.0 (profile pendrix, "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(", revision "), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("revision )"), std::string::npos) << r.output;
}

TEST_F(CommandLineTest, StopUnderServiceManagerDoesNothing) {
  auto managed = Run({"service", "stop"}, {"INVOCATION_ID=abc", "SYSTEMD_EXEC_PID=self"});
  EXPECT_EQ(managed.status, 0) << Tail(managed.output);
  EXPECT_FALSE(fs::exists(dir / "systemctl.log"));
  // Run from another unit's script: a descendant of that unit acts.
  auto descendant = Run({"service", "stop"}, {"INVOCATION_ID=abc", "SYSTEMD_EXEC_PID=1"});
  EXPECT_EQ(descendant.status, 0) << Tail(descendant.output);
  EXPECT_EQ(ReadAll(dir / "systemctl.log"), "stop oxa.service\n");
  auto interactive = Run({"service", "stop", "-t"});
  EXPECT_EQ(interactive.status, 0) << Tail(interactive.output);
  EXPECT_EQ(ReadAll(dir / "systemctl.log"), "stop oxa.service\nstop oxa.service\n");
  EXPECT_NE(interactive.output.find("stop signal sent to service"), std::string::npos);
}

TEST_F(CommandLineTest, InterruptWhileWaitingForReadersStopsCleanly) {
  auto r = Run({"run", "-t", "-l", "Info"}, {}, [&](pid_t pid) {
    // Wait until the controller is waiting for readers, then interrupt.
    for (int i = 0; i < 200 && !fs::exists(dir / "root/var/log/Orbin/oxa/error.log"); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1500ms);
    kill(pid, SIGINT);
  });
  EXPECT_EQ(r.status, 0) << Tail(r.output);
  EXPECT_NE(r.output.find("Waiting for devices..."), std::string::npos) << Tail(r.output);
  EXPECT_NE(r.output.find("service stopped in terminal."), std::string::npos) << Tail(r.output);
  // No vendor library in this folder: one info line per plug-in that needs
  // one at start-up, naming it, and no error.
  EXPECT_NE(r.output.find("plug-in dp not started: vendor library libdpfpdd.so.3 not installed"),
            std::string::npos)
      << Tail(r.output);
  EXPECT_EQ(r.output.find("could not initialize"), std::string::npos) << Tail(r.output);
  // No events.url here: said once at start, and the failed heartbeat makes
  // the service unreachable, said once with its cause.
  EXPECT_NE(r.output.find("no events service URL is configured"), std::string::npos)
      << Tail(r.output);
  auto unreachable = r.output.find("events service unreachable");
  ASSERT_NE(unreachable, std::string::npos) << Tail(r.output);
  EXPECT_EQ(r.output.find("events service unreachable", unreachable + 1), std::string::npos);
  auto line_start = r.output.rfind('\n', unreachable) + 1;
  std::string line = r.output.substr(line_start, r.output.find('\n', unreachable) - line_start);
  EXPECT_NE(line.find("error=\"can't send request: can't create request: no events service URL"),
            std::string::npos)
      << "the cause: " << line;
}

// The running service keeps its memory in small pages whatever the kernel's
// huge-page policy (the kernel reports the process's own setting).
TEST_F(CommandLineTest, RunTurnsTransparentHugePagesOff) {
  std::string status;
  auto r = Run({"run", "-t", "-l", "Info"}, {}, [&](pid_t pid) {
    for (int i = 0; i < 200 && !fs::exists(dir / "root/var/log/Orbin/oxa/error.log"); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    status = ReadAll("/proc/" + std::to_string(pid) + "/status");
    kill(pid, SIGINT);
  });
  EXPECT_EQ(r.status, 0) << Tail(r.output);
  ASSERT_NE(status.find("THP_enabled:"), std::string::npos) << status;
  EXPECT_NE(status.find("THP_enabled:\t0\n"), std::string::npos) << status;
}

// The README's main command, scripted: a granted code on the entry reader
// releases the door, the sensor confirms the passage, Ctrl-C-like stop ends 0.
TEST_F(CommandLineTest, SimulatedBoardReleasesAndConfirmsAGrantedCode) {
  // The board's temporary folders go to a folder of this test, which must be
  // empty again once it has ended.
  fs::create_directories(dir / "tmp");
  std::string cmd = "printf 'e OK-123\\nwait 66\\np\\nwait 71\\nsleep 1\\nbogus\\nq\\n' | TMPDIR=" +
                    (dir / "tmp").string() + " LIBC_FATAL_STDERR_=1 " +
                    std::string(TARSEL_BINARY_DIR) + "/tests/tarsel-sim --tarsel " +
                    std::string(TARSEL_BINARY_DIR) + "/tarsel --dir " + (dir / "sim").string() +
                    " --listen 127.0.0.1:0 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 0) << Tail(out);
  auto at = [&](const std::string& s) { return out.find(s); };
  ASSERT_NE(at("access code \"OK-123\" inOut 1 -> granted"), std::string::npos) << Tail(out);
  auto release_on = at("gpio 66 (entry release) ON");
  auto confirm_on = at("gpio 71 (entry confirmation) ON");
  auto release_off = at("gpio 66 (entry release) off");
  ASSERT_NE(release_on, std::string::npos) << Tail(out);
  ASSERT_NE(confirm_on, std::string::npos) << Tail(out);
  ASSERT_NE(release_off, std::string::npos) << Tail(out);
  EXPECT_LT(release_on, confirm_on);
  EXPECT_EQ(out.find("gpio 66 (entry release) off", out.find("off", release_on) + 1),
            std::string::npos)
      << "one switch, one line: " << Tail(out);
  EXPECT_NE(at("gpio 71 (entry confirmation) off"), std::string::npos) << Tail(out);
  EXPECT_NE(at("service stopped in terminal."), std::string::npos) << Tail(out);
  EXPECT_NE(at("service ended with status 0"), std::string::npos) << Tail(out);
  EXPECT_LT(at("ready: scan codes now"), at("access code \"OK-123\""));
  EXPECT_NE(at("unknown command \"bogus\""), std::string::npos) << Tail(out);
  EXPECT_NE(at("service stopping"), std::string::npos) << "STOPPING=1 reached the notify socket";
  EXPECT_NE(at("watchdog fed "), std::string::npos) << Tail(out);
  EXPECT_EQ(at("watchdog fed 0 times"), std::string::npos) << "WATCHDOG=1 while alive";
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the board left temporary folders behind";
}

TEST(InstallArguments, FlagsInByteOrderOfTheirNames) {
  Flags f;
  f.terminal = true;
  f.terminal_given = true;
  f.level = "Debug";
  f.level_given = true;
  f.config = "/c.toml";
  f.config_given = true;
  EXPECT_EQ(InstallArguments({"x"}, f),
            (std::vector<std::string>{"run", "x", "--config=/c.toml", "--level=Debug",
                                      "--terminal=true"}));
  EXPECT_EQ(InstallArguments({}, Flags{}), (std::vector<std::string>{"run"}));
}

}  // namespace
}  // namespace tarsel::cmd
