// The simulated board as a person at a terminal meets it: the real
// tarsel-sim (with the real tarsel) on a pseudo-terminal of its own, ended
// with Ctrl-C as typed there; and scripts/sim's option checking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/model/code_text.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/shell.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kSim = std::string(TARSEL_BINARY_DIR) + "/tests/tarsel-sim";
const std::string kTarsel = std::string(TARSEL_BINARY_DIR) + "/tarsel";

// A program on the far side of a pseudo-terminal: its controlling terminal,
// so that a typed Ctrl-C reaches its foreground process group as a SIGINT.
class OnTerminal {
 public:
  // Runs `argv` in `cwd` with `env` added to the environment.
  OnTerminal(const std::vector<std::string>& argv, const fs::path& cwd,
             const std::vector<std::string>& env) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(126);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~OnTerminal() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }

  void Type(const std::string& keys) {
    [[maybe_unused]] ssize_t n = write(master_, keys.data(), keys.size());
  }
  void Signal(int sig) { kill(pid_, sig); }

  // Reads the terminal until `text` appears; false after `limit`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      if (Clock::now() >= end || !ReadSome(end)) return false;
    }
    return true;
  }
  // Waits up to `limit` for the program to end; its exit status, 128 + its
  // signal, or -1 when it is still running.
  int WaitExit(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (status_ < 0 && Clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      ReadSome(std::min(end, Clock::now() + 50ms));
    }
    while (status_ >= 0 && ReadSome(Clock::now() + 50ms)) {
    }
    return status_;
  }
  const std::string& output() const { return output_; }

 private:
  // False at the end of the output or the deadline.
  bool ReadSome(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once every holder of the terminal has closed it
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  std::string output_;
};

class SimulatedBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp());
    fs::create_directories(caller());
    tmpdir_env = "TMPDIR=" + tmp().string();
  }
  fs::path tmp() const { return scratch.Path("tmp"); }
  fs::path caller() const { return scratch.Path("caller"); }

  // tarsel-sim from the caller's folder with `dir` as given, its local API
  // on a free port.
  std::unique_ptr<OnTerminal> Start(const std::string& dir) {
    return std::make_unique<OnTerminal>(
        std::vector<std::string>{kSim, "--tarsel", kTarsel, "--dir", dir, "--listen",
                                 "127.0.0.1:0"},
        caller(), std::vector<std::string>{tmpdir_env, "LIBC_FATAL_STDERR_=1"});
  }

  tarsel::testsupport::ScratchDir scratch;
  std::string tmpdir_env;
};

// scripts/sim with programs that record their calls in place of the ones it
// runs for set-up and build.
struct ScriptRun {
  int status;
  std::string output;
  std::string calls;  // what the stand-ins recorded
};
ScriptRun RunScript(const fs::path& scratch, const std::string& args) {
  fs::path bin = scratch / "bin", log = scratch / "calls";
  fs::create_directories(bin);
  for (const char* tool : {"cmake", "dpkg-query", "apt-get", "sudo", "nproc"}) {
    std::ofstream(bin / tool) << "#!/bin/sh\necho \"" << tool << " $*\" >> " << log << "\n";
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  auto ran = tarsel::testsupport::Shell("cd " + scratch.string() + " && PATH=" + bin.string() +
                                ":/usr/bin:/bin TARSEL_SETUP= " + TARSEL_SOURCE_DIR +
                                "/scripts/sim " + args);
  std::ifstream in(log);
  std::stringstream calls;
  calls << in.rdbuf();
  return {ran.status, ran.out, calls.str()};
}

// The pid the board prints for the service it started; 0 when absent.
pid_t ServicePid(const std::string& output) {
  std::smatch m;
  std::regex pid_line(R"(service started \(pid (\d+)\))");
  return std::regex_search(output, m, pid_line) ? std::stoi(m[1]) : 0;
}

TEST_F(SimulatedBoard, RefusesAFolderItDidNotMakeAndLeavesItAsItWas) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // the --dir to give
    fs::path keep;                   // what must survive
  };
  const fs::path mine = caller() / "mine";
  const Case cases[] = {
      {"a folder with a file of the user's",
       [&] {
         fs::create_directories(mine);
         std::ofstream(mine / "notes.txt") << "mine\n";
         return mine;
       },
       mine / "notes.txt"},
      {"a file", [&] {
         std::ofstream(caller() / "file") << "mine\n";
         return caller() / "file";
       },
       caller() / "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = c.make();
    auto sim = Start(dir.filename().string());  // relative: from the caller's folder
    ASSERT_TRUE(sim->started());
    EXPECT_EQ(sim->WaitExit(10s), 2) << sim->output();
    EXPECT_NE(sim->output().find("refusing"), std::string::npos) << sim->output();
    EXPECT_NE(sim->output().find(fs::weakly_canonical(dir).string()), std::string::npos)
        << "named from the caller's folder: " << sim->output();
    EXPECT_EQ(ServicePid(sim->output()), 0) << "nothing may start";
    EXPECT_TRUE(fs::is_regular_file(c.keep));
    EXPECT_FALSE(fs::exists(dir / ".tarsel-sim"));
  }
}

// A relative --dir is the caller's; the board's own folder is emptied at
// the next start but for the Futronic memory; Ctrl-C (and SIGTERM) end the
// board and the service it started within a bound, leaving no temporary
// folder behind.
TEST_F(SimulatedBoard, EndsWithWhatItStartedOnCtrlCOrSigterm) {
  struct Case {
    const char* name;
    std::function<void(OnTerminal&)> end;
  } cases[] = {
      {"Ctrl-C typed", [](OnTerminal& t) { t.Type("\x03"); }},
      {"SIGTERM", [](OnTerminal& t) { t.Signal(SIGTERM); }},
  };
  const fs::path board = caller() / "boards/one";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = Start("boards/one");
    ASSERT_TRUE(sim->started());
    ASSERT_TRUE(sim->WaitFor("ready: scan codes now", 60s)) << sim->output();
    ASSERT_TRUE(fs::is_directory(board)) << "made in the caller's folder";
    // What a later start must remove, and what it must keep.
    std::ofstream(board / "left-over") << "from this run\n";
    fs::create_directories(board / "futronic");
    std::ofstream(board / "futronic/serials") << "kept\n";
    pid_t service = ServicePid(sim->output());
    ASSERT_GT(service, 0) << sim->output();

    auto asked = Clock::now();
    c.end(*sim);
    int status = sim->WaitExit(20s);
    auto took = Clock::now() - asked;
    ASSERT_NE(status, -1) << "still running 20 s after the stop request:\n" << sim->output();
    EXPECT_EQ(status, 0) << sim->output();
    EXPECT_LT(took, 15s);
    EXPECT_NE(sim->output().find("service stopped in terminal."), std::string::npos)
        << sim->output();
    EXPECT_NE(sim->output().find("service ended with status 0"), std::string::npos);
    EXPECT_TRUE(kill(service, 0) != 0 && errno == ESRCH) << "the service outlived the board";
    EXPECT_TRUE(fs::is_empty(tmp())) << "temporary folders left behind";
    EXPECT_TRUE(fs::is_regular_file(board / ".tarsel-sim")) << "marked as the board's";

    // The next start empties the folder but keeps the Futronic memory.
    auto again = Start("boards/one");
    ASSERT_TRUE(again->WaitFor("service started", 30s)) << again->output();
    EXPECT_FALSE(fs::exists(board / "left-over"));
    EXPECT_TRUE(fs::is_regular_file(board / "futronic/serials"));
    again->Type("q\n");
    EXPECT_EQ(again->WaitExit(30s), 0) << again->output();
  }
}

// A second board on a folder that one runs on is refused, by the simulator
// and by scripts/sim before its build, naming the first one's pid; so is an
// address the service could not listen on.
TEST_F(SimulatedBoard, RefusesASecondBoardOnItsFolderAndAnAddressItCannotUse) {
  auto first = Start("boards/one");
  ASSERT_TRUE(first->WaitFor("ready: scan codes now", 60s)) << first->output();
  std::ifstream marker(caller() / "boards/one/.tarsel-sim");
  std::stringstream text;
  text << marker.rdbuf();
  std::smatch m;
  const std::string marked = text.str();
  ASSERT_TRUE(std::regex_search(marked, m, std::regex(R"(pid (\d+))"))) << marked;
  const std::string first_pid = "(pid " + m[1].str() + ")";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"same folder", {"--dir", "boards/one"}, "another simulator runs on it " + first_pid},
      {"bogus address", {"--dir", "boards/two", "--listen", "bogus"}, "--listen bogus"},
      {"a name", {"--dir", "boards/two", "--listen", "host.example:80"}, "is not an IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kSim, "--tarsel", kTarsel, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    OnTerminal second(argv, caller(), {tmpdir_env});
    EXPECT_EQ(second.WaitExit(10s), 2) << second.output();
    EXPECT_NE(second.output().find(c.says), std::string::npos) << second.output();
    EXPECT_EQ(ServicePid(second.output()), 0) << "nothing may start";
  }
  EXPECT_FALSE(fs::exists(caller() / "boards/two")) << "nothing made";
  auto script = RunScript(scratch.Path("script"), "--dir " + (caller() / "boards/one").string());
  EXPECT_EQ(script.status, 2) << script.output;
  EXPECT_NE(script.output.find("another simulator runs on it " + first_pid), std::string::npos)
      << script.output;
  EXPECT_EQ(script.calls, "") << "set-up or build ran";

  first->Type("q\n");
  EXPECT_EQ(first->WaitExit(30s), 0) << first->output();
  EXPECT_NE(first->output().find("TARSEL_ROOT=" + (caller() / "boards/one/root").string()),
            std::string::npos)
      << "says how other commands read its configuration: " << first->output();
  // And so they do: `offline` given only the board's root reads its policy.
  OnTerminal offline({kTarsel, "offline"}, caller(),
                     {"TARSEL_ROOT=" + (caller() / "boards/one/root").string()});
  EXPECT_EQ(offline.WaitExit(20s), 0) << offline.output();
  EXPECT_NE(offline.output().find(R"("policy":"recent")"), std::string::npos) << offline.output();
}

// A service that never reports readiness ends the board with status 3 and
// what the service's log last said, within the bound, on a terminal too.
TEST_F(SimulatedBoard, AServiceThatNeverGetsReadyEndsTheBoard) {
  const fs::path stand_in = scratch.Path("never-ready");
  std::ofstream(stand_in) << "#!/bin/sh\nexec sleep 60\n";
  fs::permissions(stand_in, fs::perms::owner_all);
  OnTerminal sim({kSim, "--tarsel", stand_in.string(), "--dir", "boards/slow", "--listen",
                  "127.0.0.1:0", "--ready-within", "1"},
                 caller(), {tmpdir_env});
  auto started = Clock::now();
  int status = sim.WaitExit(20s);
  EXPECT_EQ(status, 3) << sim.output();
  EXPECT_LT(Clock::now() - started, 15s);
  EXPECT_NE(sim.output().find("did not report readiness within 1 s"), std::string::npos)
      << sim.output();
  EXPECT_EQ(sim.output().find("ready: scan codes now"), std::string::npos);
}

TEST(ScriptsSim, ChecksItsOptionsBeforeSetUpAndBuild) {
  struct Case {
    const char* args;
    int status;
    const char* says;
  } cases[] = {
      {"--bogus", 2, "unknown option --bogus"},
      {"--dir", 2, "--dir needs a value"},
      {"--listen 127.0.0.1:1 --frob", 2, "unknown option --frob"},
      {"--dir .", 2, "refusing to empty"},  // the folder holds the stand-ins
      {"--listen bogus", 2, "--listen bogus: want HOST:PORT"},
      {"--listen bogus:80", 2, "bogus is not an IP address"},
      {"--listen 127.0.0.1:65536", 2, "a port from 0 to 65535"},
      {"--listen=256.1.1.1:80", 2, "256.1.1.1 is not an IP address"},
      {"--level verbose", 2, "--level verbose: want trace"},
      {"--help", 0, "not empty and was not made by the simulator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    tarsel::testsupport::ScratchDir scratch;
    auto r = RunScript(scratch.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_EQ(r.calls, "") << "set-up or build ran";
  }
}

// scripts/setup with stand-ins for dpkg-query (every package installed but
// $MISSING), apt-get and sudo: one query, and apt only for what is missing.
TEST(ScriptsSetup, AsksDpkgOnceAndRunsAptOnlyForWhatIsMissing) {
  for (std::string missing : {"", "curl"}) {
    SCOPED_TRACE("missing: " + missing);
    tarsel::testsupport::ScratchDir scratch;
    fs::path bin = scratch.Path("bin"), log = scratch.Path("calls");
    fs::create_directories(bin);
    std::ofstream(bin / "dpkg-query")
        << "#!/bin/sh\necho dpkg-query >> " << log << "\nshift 2\n"
        << "for p in \"$@\"; do [ \"$p\" = \"$MISSING\" ] || echo \"installed $p\"; done\n";
    for (const char* tool : {"apt-get", "sudo"}) {
      std::ofstream(bin / tool) << "#!/bin/sh\necho \"" << tool << " $*\" >> " << log << "\n";
    }
    for (const char* tool : {"dpkg-query", "apt-get", "sudo"}) {
      fs::permissions(bin / tool, fs::perms::owner_all);
    }
    std::string cmd = "MISSING=" + missing + " PATH=" + bin.string() + ":/usr/bin:/bin " +
                      TARSEL_SOURCE_DIR + "/scripts/setup >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(log);
    std::stringstream calls;
    calls << in.rdbuf();
    if (missing.empty()) {
      EXPECT_EQ(calls.str(), "dpkg-query\n");
    } else {
      EXPECT_EQ(calls.str().find("dpkg-query\n"), 0u) << calls.str();
      EXPECT_EQ(calls.str().find("dpkg-query", 1), std::string::npos) << "asked once";
      EXPECT_NE(calls.str().find("install -y -q --no-install-recommends curl\n"),
                std::string::npos)
          << calls.str();
    }
  }
}

// A scanned code is a credential: at the board's Trace level no file under
// the log folder holds it in clear, the QR line carries its fingerprint; with
// log.codes = "clear" the QR line shows it, and a warning says so at start.
TEST(SimulatedBoardLog, HoldsNoScannedCodeInClearUnlessAskedTo) {
  const std::string code = "TICKET-7f3a9c51e2";
  const std::string fingerprint = "QR: " + tarsel::model::CodeFingerprint(code);
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "log.codes = \"clear\"" : "default");
    tarsel::testsupport::ScratchDir scratch;
    fs::create_directories(scratch.Path("work"));
    fs::create_directories(scratch.Path("tmp"));
    if (clear) scratch.Write("work/app.toml", "[log]\ncodes = \"clear\"\n");
    std::string cmd = "printf 'e " + code + "\\nwait 66\\nsleep 0.5\\nq\\n' | TMPDIR=" +
                      scratch.Path("tmp") + " " + kSim + " --tarsel " + kTarsel + " --dir " +
                      scratch.Path("sim") + " --workdir " + scratch.Path("work") +
                      " --listen 127.0.0.1:0";
    auto [status, out] = tarsel::testsupport::Shell(cmd);
    ASSERT_EQ(status, 0) << out;
    ASSERT_NE(out.find("access code \"" + code + "\""), std::string::npos) << out;

    std::string logs;
    const fs::path folder = scratch.Path("sim/root/var/log");
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      logs += text.str();
    }
    ASSERT_NE(logs.find("code decision"), std::string::npos) << "the log was written";
    EXPECT_EQ(logs.find(code) != std::string::npos, clear) << logs;
    EXPECT_EQ(logs.find(fingerprint) != std::string::npos, !clear) << logs;
    EXPECT_EQ(logs.find("QR: " + code) != std::string::npos, clear) << logs;
    EXPECT_EQ(logs.find("scanned codes are written to the log in clear") != std::string::npos,
              clear);
  }
}

}  // namespace
