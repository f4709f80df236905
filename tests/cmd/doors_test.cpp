// Door supervision with the real binary on the simulated board: the roles
// come from the board's settings, the lines' changes reach the service as
// edge events of the simulated chip, and the events reach the events
// service's journal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/shell.hpp"

namespace tarsel::cmd {
namespace {
namespace fs = std::filesystem;

using testsupport::Ran;
using testsupport::Shell;

size_t LinesWith(const std::string& text, const std::vector<std::string>& parts) {
  size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

class DoorsOnTheSimulatedBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("doors-cmd-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
  }
  void TearDown() override { fs::remove_all(dir_); }

  Ran Board(const std::string& commands, const std::string& options = "") {
    return Shell("cd " + dir_.string() + " && printf '" + commands + "' | TMPDIR=" +
                 (dir_ / "tmp").string() + " " + TARSEL_BINARY_DIR + "/tests/tarsel-sim --tarsel " +
                 TARSEL_BINARY_DIR + "/tarsel --dir " + (dir_ / "sim").string() +
                 " --listen 127.0.0.1:0 " + options);
  }

  fs::path dir_;
};

// Entry: exit button (the board's default roles); exit: door contact.
TEST_F(DoorsOnTheSimulatedBoard, AnExitButtonAForcedPassageAndAForcedDoor) {
  auto board = Board(
      "button e\\nwait 66\\np\\nsleep 6\\n"     // a press, its passage, then past the grace
      "p\\nsleep 0.5\\n"                        // the sensor with no release
      "door x open\\nsleep 0.5\\ndoor x close\\n"  // the exit door forced
      "sleep 3\\nq\\n");
  const std::string& out = board.out;
  ASSERT_EQ(board.status, 0) << out;
  EXPECT_EQ(LinesWith(out, {"gpio 66 (entry release) ON"}), 1u) << out;
  EXPECT_EQ(LinesWith(out, {"gpio 71 (entry confirmation) ON"}), 1u) << out;
  EXPECT_EQ(LinesWith(out, {"gpio 67 (exit release) ON"}), 0u) << out;
  EXPECT_EQ(LinesWith(out, {"events service: access"}), 0u) << "the press asks nobody\n" << out;
  EXPECT_EQ(LinesWith(out, {"reason=\"exit button\"", "code decision"}), 1u) << out;
  EXPECT_EQ(LinesWith(out, {"WRN", "count=1", "passage without a grant"}), 1u) << out;
  EXPECT_EQ(LinesWith(out, {"WRN", "door=\"exit\"", "door_forced"}), 1u) << out;
  for (const char* event : {"exit_button entry", "passage_without_grant", "door_forced exit",
                            "door_closed exit"}) {
    EXPECT_EQ(LinesWith(out, {"events service: journal event", event}), 1u) << event << "\n"
                                                                           << out;
  }
}

}  // namespace
}  // namespace tarsel::cmd
