// Offline decisions with the real binary: the simulated board (policy
// "recent") through a cut of its events service, then `tarsel offline` on the
// journal the service left; and a damaged database at start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/tarsel_process.hpp"
#include "tests/support/shell.hpp"

namespace tarsel::cmd {
namespace {
namespace fs = std::filesystem;

using testsupport::Ran;
using testsupport::Shell;

// Matches may overlap because the search resumes one character on: "aa" occurs twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The lines of `text` that hold every one of `parts`.
std::vector<std::string> LinesWith(const std::string& text, std::vector<std::string> parts) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

class OfflineCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; remove_all then clears leftovers of
    // an earlier process with the same id.
    dir_ = fs::temp_directory_path() /
           ("offline-cmd-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the simulated board in dir_/sim with `commands` on its input;
  // `before` comes first in the shell's line, `wrap` before the board's
  // program (a command that runs it, such as faketime).
  Ran Board(const std::string& commands, const std::string& before = "",
            const std::string& wrap = "") {
    return Shell(before + "cd " + dir_.string() + " && printf '" + commands +
                 "' | TMPDIR=" + (dir_ / "tmp").string() + " " + wrap + TARSEL_BINARY_DIR +
                 "/tests/tarsel-sim --tarsel " + TARSEL_BINARY_DIR + "/tarsel --dir " +
                 (dir_ / "sim").string() + " --listen 127.0.0.1:0");
  }
  Ran OfflineCommand() {
    return Shell("TARSEL_ROOT=" + (dir_ / "sim/root").string() + " " + TARSEL_BINARY_DIR +
                 "/tarsel offline -c " + (dir_ / "sim/app.toml").string());
  }

  fs::path dir_;
};

// The simulated board in `dir`/sim run from `dir`, driven while it runs:
// commands go to its input as the test goes, its output (service log
// included) goes to `dir`/board.out.
class LiveBoard {
 public:
  explicit LiveBoard(const fs::path& dir) : out_(dir / "board.out") {
    signal(SIGPIPE, SIG_IGN);  // a board that ended early fails the test, not the program
    int in[2];
    if (pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      FILE* out = std::fopen(out_.c_str(), "w");
      if (out) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
      }
      if (chdir(dir.c_str()) != 0) _exit(126);
      setenv("TMPDIR", (dir / "tmp").c_str(), 1);
      std::string sim = std::string(TARSEL_BINARY_DIR) + "/tests/tarsel-sim";
      std::string tarsel = std::string(TARSEL_BINARY_DIR) + "/tarsel";
      std::string folder = (dir / "sim").string();
      execl(sim.c_str(), sim.c_str(), "--tarsel", tarsel.c_str(), "--dir", folder.c_str(),
            "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    input_ = in[1];
  }
  ~LiveBoard() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  LiveBoard(const LiveBoard&) = delete;
  LiveBoard& operator=(const LiveBoard&) = delete;

  void Send(const std::string& commands) {
    (void)!write(input_, commands.data(), commands.size());
  }
  // Whether the output shows `text` within `timeout`.
  bool WaitFor(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (Output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The board's exit status once it has ended (-1 when it did not exit).
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Output() const {
    std::ifstream in(out_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int input_ = -1;
  bool reaped_ = false;
};

// Every file of the data folder (the one that holds offline.db) under
// `root`, with its mode.
std::vector<std::pair<fs::path, fs::perms>> DataFiles(const fs::path& root) {
  std::vector<std::pair<fs::path, fs::perms>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename() != "offline.db") continue;
    for (const auto& f : fs::directory_iterator(e.path().parent_path())) {
      if (f.is_regular_file()) out.emplace_back(f.path(), f.status().permissions());
    }
    break;
  }
  return out;
}

TEST_F(OfflineCommandTest, TheSimulatedBoardKeepsItsDoorThroughACutAndTheJournalShowsIt) {
  // The release window is 4 s: each scan waits until the previous sequence
  // ended. Offline: an entry, an exit, and an entry again, which the day's
  // one entry no longer allows (an exit gives none back). Under a shell's
  // umask.
  auto board = Board(
      "e OK-1\\nwait 66\\nsleep 4.5\\nevents off\\ne OK-1\\nwait 66\\nsleep 4.5\\n"
      "x OK-1\\nwait 67\\nsleep 4.5\\ne OK-1\\nsleep 1.5\\nq\\n",
      "umask 022; ");
  const std::string& out = board.out;
  ASSERT_EQ(board.status, 0) << out;
  EXPECT_EQ(Occurrences(out, "access code \"OK-1\" inOut 1 -> granted"), 1u) << out;
  EXPECT_NE(out.find("events service cut"), std::string::npos) << out;
  EXPECT_EQ(Occurrences(out, "gpio 66 (entry release) ON"), 2u) << "online, then offline\n" << out;
  EXPECT_EQ(Occurrences(out, "gpio 67 (exit release) ON"), 1u) << out;
  auto decisions = LinesWith(out, {"WRN", "offline decision"});
  ASSERT_EQ(decisions.size(), 3u) << out;
  EXPECT_NE(decisions[0].find("granted=\"true\""), std::string::npos) << decisions[0];
  EXPECT_NE(decisions[1].find("granted=\"true\""), std::string::npos) << decisions[1];
  EXPECT_NE(decisions[2].find("reached the maximum number of entries"), std::string::npos)
      << decisions[2];

  // Every file of the data folder is private, and the stop folded the WAL in.
  auto files = DataFiles(dir_ / "sim/root");
  ASSERT_GE(files.size(), 2u) << "the database and its key";
  for (const auto& [path, perms] : files) {
    EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write) << path;
    if (path.string().ends_with("-wal")) {
      EXPECT_EQ(fs::file_size(path), 0u) << "a WAL with data was left: " << path;
    }
  }

  auto journal = OfflineCommand();
  ASSERT_EQ(journal.status, 0) << journal.out;
  auto lines = LinesWith(journal.out, {"\"door\":\"entry\""});
  ASSERT_EQ(lines.size(), 2u) << journal.out;
  EXPECT_NE(lines[0].find("\"granted\":true,\"reason\":\"\"}"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"granted\":false"), std::string::npos) << lines[1];
  EXPECT_EQ(LinesWith(journal.out, {"\"door\":\"exit\"", "\"granted\":true"}).size(), 1u)
      << journal.out;
  EXPECT_NE(journal.out.find(R"({"policy":"recent","grants":1,"journal":3,"bytes":)"),
            std::string::npos)
      << journal.out;
  EXPECT_EQ(journal.out.find("OK-1"), std::string::npos) << "no code in the journal";
}

TEST_F(OfflineCommandTest, ADamagedDatabaseAtStartLeavesTheDoorsOnline) {
  // The working folder's app.toml names a damaged database outside the board's folder.
  std::ofstream(dir_ / "bad.db") << std::string(8192, 'x');
  // Both temporary streams close at the end of their statements, so the files are complete before
  // the board starts.
  std::ofstream(dir_ / "app.toml")
      << "[offline]\ndatabase = \"" << (dir_ / "bad.db").string() << "\"\n";
  auto board = Board("e OK-1\\nwait 66\\nsleep 0.5\\nq\\n");
  ASSERT_EQ(board.status, 0) << board.out;
  auto disabled = LinesWith(board.out, {"offline decisions disabled"});
  ASSERT_EQ(disabled.size(), 1u) << board.out;
  EXPECT_NE(disabled[0].find("can't open the offline database"), std::string::npos) << disabled[0];
  // With offline decisions disabled, the scan must still open the entry.
  EXPECT_NE(board.out.find("gpio 66 (entry release) ON"), std::string::npos) << board.out;
}

// A grant, then a restart with the system clock 30 days back (as a board
// without a real-time clock may come up): the grant is measured from the
// clock's high-water mark that the first run saved, so it is too old once the
// window (5 s here) has passed by the mark, and the log says that the clock
// went back. The database lies outside the board's folder, which every run
// empties.
TEST_F(OfflineCommandTest, AClockSetBackThirtyDaysKeepsNoGrantAlive) {
  if (Shell("command -v faketime").status != 0) GTEST_SKIP() << "faketime is not installed";
  std::ofstream(dir_ / "app.toml") << "[offline]\ndatabase = \"" << (dir_ / "data/offline.db").string()
                                   << "\"\nwindow = \"5s\"\n";
  fs::create_directories(dir_ / "data");
  auto first = Board("e OK-1\\nwait 66\\nsleep 0.5\\nq\\n");
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_EQ(Occurrences(first.out, "gpio 66 (entry release) ON"), 1u) << first.out;

  // The monotonic clock is left alone, as a restart leaves it. (Under
  // AddressSanitizer the preloaded library comes before its runtime.)
  auto second = Board("events off\\nsleep 6\\ne OK-1\\nsleep 1.5\\nq\\n", "",
                      "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" "
                      "FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f -30d ");
  ASSERT_EQ(second.status, 0) << second.out;
  auto back = LinesWith(second.out, {"ERR", "clock went back"});
  ASSERT_EQ(back.size(), 1u) << second.out;
  EXPECT_NE(back[0].find("high_water="), std::string::npos) << back[0];
  auto decisions = LinesWith(second.out, {"WRN", "offline decision"});
  ASSERT_EQ(decisions.size(), 1u) << second.out;
  EXPECT_NE(decisions[0].find("granted=\"false\""), std::string::npos) << decisions[0];
  EXPECT_NE(decisions[0].find("remembered grant older than 5s"), std::string::npos) << decisions[0];
  EXPECT_EQ(Occurrences(second.out, "gpio 66 (entry release) ON"), 0u) << second.out;
}

// A grant given while another connection holds the database's write lock,
// then SIGTERM at once: the stop waits for the grant to be written (the lock
// goes 300 ms into the stop), so after a restart with the events service cut
// the code is granted offline. The database lies outside the board's folder,
// which every run empties.
TEST_F(OfflineCommandTest, AGrantWrittenWhileTheDatabaseIsBusyOutlivesAnImmediateStop) {
  std::string db_file = (dir_ / "data/offline.db").string();
  std::ofstream(dir_ / "app.toml") << "[offline]\ndatabase = \"" << db_file << "\"\n";
  fs::create_directories(dir_ / "data");
  {
    LiveBoard board(dir_);
    ASSERT_TRUE(board.WaitFor("ready: scan codes now")) << board.Output();
    sqlite3* busy = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &busy), SQLITE_OK);
    sqlite3_busy_timeout(busy, 5000);
    ASSERT_EQ(sqlite3_exec(busy, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(busy);
    board.Send("e OK-1\n");
    bool released = board.WaitFor("gpio 66 (entry release) ON");
    board.Signal(SIGTERM);
    bool stopping = board.WaitFor("service stopped in terminal.");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(busy, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(busy);
    EXPECT_EQ(board.Wait(), 0) << board.Output();
    ASSERT_TRUE(released && stopping) << board.Output();
    EXPECT_EQ(board.Output().find("can't write every queued grant"), std::string::npos)
        << board.Output();
  }
  auto second = Board("events off\ne OK-1\nwait 66\nsleep 0.5\nq\n");
  ASSERT_EQ(second.status, 0) << second.out;
  auto decisions = LinesWith(second.out, {"WRN", "offline decision"});
  ASSERT_EQ(decisions.size(), 1u) << second.out;
  EXPECT_NE(decisions[0].find("granted=\"true\""), std::string::npos) << decisions[0];
  EXPECT_EQ(Occurrences(second.out, "gpio 66 (entry release) ON"), 1u) << second.out;
}

// A malformed duration or policy is a warning and keeps the default; it must
// never keep the service from starting.
TEST_F(OfflineCommandTest, MalformedDurationsAndPolicyAreWarningsNotACrash) {
  std::ofstream(dir_ / "app.toml") << "[offline]\npolicy = \"bogus\"\nwindow = \"soon\"\n"
                                      "unreachable_for = \"1000000000000d\"\n"
                                      "[events]\nprepare_refresh = \"later\"\n";
  // `service` loads and applies the configuration, then prints its help.
  auto ran = Shell("cd " + dir_.string() + " && TARSEL_ROOT=" + (dir_ / "root").string() + " " +
                   TARSEL_BINARY_DIR + "/tarsel service -t -c " + (dir_ / "app.toml").string());
  ASSERT_EQ(ran.status, 0) << ran.out;
  const std::pair<const char*, const char*> warned[] = {
      {"offline.policy", R"(got \"bogus\")"},
      {"offline.window", R"(got \"soon\")"},
      {"offline.unreachable_for", "at most 100 years"},
      {"events.prepare_refresh", R"(got \"later\")"},
  };
  for (const auto& [key, why] : warned) {
    auto lines = LinesWith(ran.out, {"WRN", "setting ignored", key});
    ASSERT_EQ(lines.size(), 1u) << key << "\n" << ran.out;
    EXPECT_NE(lines[0].find(why), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace tarsel::cmd
