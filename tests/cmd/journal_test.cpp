// The events journal with the real binary on the simulated board: offline
// decisions on both doors during a cut of the events service reach the
// service once each after the cut, late and with their own time; `tarsel
// journal` shows them delivered; a damaged journal file at start is kept
// aside and a new journal begins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/shell.hpp"

namespace tarsel::cmd {
namespace {
namespace fs = std::filesystem;

using testsupport::Ran;
using testsupport::Shell;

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

// Milliseconds of the day of the first "HH:MM:SS.mmm" in `line`.
int64_t MillisOfDay(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"((\d\d):(\d\d):(\d\d)\.(\d\d\d))"))) return -1;
  return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 +
         std::stoll(m[4]);
}

class JournalCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("journal-cmd-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
  }
  void TearDown() override { fs::remove_all(dir_); }

  Ran Board(const std::string& commands) {
    return Shell("cd " + dir_.string() + " && printf '" + commands +
                 "' | TZ=UTC TMPDIR=" + (dir_ / "tmp").string() + " " + TARSEL_BINARY_DIR +
                 "/tests/tarsel-sim --tarsel " + TARSEL_BINARY_DIR + "/tarsel --dir " +
                 (dir_ / "sim").string() + " --listen 127.0.0.1:0");
  }
  Ran JournalCommand() {
    return Shell("TZ=UTC TARSEL_ROOT=" + (dir_ / "sim/root").string() + " " + TARSEL_BINARY_DIR +
                 "/tarsel journal -c " + (dir_ / "sim/app.toml").string());
  }

  fs::path dir_;
};

TEST_F(JournalCommandTest, OfflineDecisionsOfBothDoorsArriveOnceLateAndWithTheirTimeAfterACut) {
  // Both doors at once: grants online, the cut, offline decisions, the return.
  // The code after the return is decided offline too when the service still
  // counts as unreachable (its probe is then the first successful exchange),
  // online when a delivery's retry found the service first.
  auto board = Board(
      "e OK-1\\nx OK-2\\nwait 66\\nwait 67\\nsleep 4.5\\nevents off\\n"
      "e OK-1\\nx OK-2\\nwait 66\\nwait 67\\nsleep 4.5\\nevents on\\ne OK-3\\nsleep 2.5\\nq\\n");
  const std::string& out = board.out;
  ASSERT_EQ(board.status, 0) << out;
  auto decisions = LinesWith(out, {"WRN", "offline decision"});
  ASSERT_GE(decisions.size(), 2u) << out;
  ASSERT_LE(decisions.size(), 3u) << out;
  auto arrived = LinesWith(out, {"events service: journal event", "offline_decision"});
  ASSERT_EQ(arrived.size(), decisions.size()) << "each decision once\n" << out;
  int64_t last_id = 0;
  for (const auto& line : arrived) {
    EXPECT_NE(line.find(" late "), std::string::npos) << line;
    int64_t id = std::stoll(line.substr(line.find("journal event ") + 14));
    EXPECT_GT(id, last_id) << "in id order";
    last_id = id;
  }
  // Each arrives with the time of its decision (whose log line follows at once).
  for (const char* door : {"entry", "exit"}) {
    auto logged = LinesWith(out, {"WRN", "offline decision", std::string("door=\"") + door});
    auto sent = LinesWith(out, {"events service: journal event", std::string(" ") + door + " "});
    ASSERT_EQ(logged.size(), sent.size()) << door;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(MillisOfDay(sent[i])),
                  static_cast<double>(MillisOfDay(logged[i])), 200)
          << sent[i] << "\n"
          << logged[i];
    }
  }

  auto journal = JournalCommand();
  ASSERT_EQ(journal.status, 0) << journal.out;
  auto shown = LinesWith(journal.out, {"\"type\":\"offline_decision\"", "\"delivered\":true"});
  EXPECT_EQ(shown.size(), decisions.size()) << journal.out;
  EXPECT_EQ(
      LinesWith(journal.out, {"\"type\":\"service_start\"", "\"previousStop\":\"clean\""}).size(),
      1u)
      << journal.out;
  EXPECT_EQ(journal.out.find("OK-1"), std::string::npos) << "no code without a seal certificate";
  EXPECT_NE(journal.out.find(R"("capacity":200000,)"), std::string::npos) << journal.out;
}

TEST_F(JournalCommandTest, ADamagedJournalAtStartIsKeptAsideAndANewOneDeliversFromOne) {
  std::ofstream(dir_ / "bad.db") << std::string(8192, 'x');
  std::ofstream(dir_ / "app.toml")
      << "[journal]\ndatabase = \"" << (dir_ / "bad.db").string() << "\"\n";
  auto board = Board("e OK-1\\nwait 66\\nsleep 1.5\\nq\\n");
  ASSERT_EQ(board.status, 0) << board.out;
  EXPECT_NE(board.out.find("gpio 66 (entry release) ON"), std::string::npos) << "doors work";
  EXPECT_EQ(LinesWith(board.out, {"ERR", "journal damaged, a new one begins"}).size(), 1u)
      << board.out;
  auto first = LinesWith(board.out, {"events service: journal event 1 "});
  ASSERT_EQ(first.size(), 1u) << board.out;
  EXPECT_NE(first[0].find("journal_replaced"), std::string::npos) << first[0];
  EXPECT_EQ(LinesWith(board.out, {"events service: journal event 2 service_start"}).size(), 1u)
      << board.out;
  size_t aside = 0;
  for (const auto& f : fs::directory_iterator(dir_)) {
    if (f.path().filename().string().starts_with("bad.db.damaged-")) {
      ++aside;
      EXPECT_EQ(fs::file_size(f.path()), 8192u) << "kept as it was";
    }
  }
  EXPECT_EQ(aside, 1u);
}

}  // namespace
}  // namespace tarsel::cmd
