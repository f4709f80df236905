// The simulated chip's files as other processes read them: the scripts, the
// simulated board and the benchmarks watch the outputs through these files.
#include "pkg/terminal/gpio/sim_chip.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "tests/support/gpio_sim.hpp"

namespace tarsel::terminal::gpio {
namespace {

namespace fs = std::filesystem;
using testsupport::SimGpioBoard;

std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::unique_ptr<Line> RequestOutput(SimGpioBoard& board, int offset, int initial) {
  auto chip = OpenSimChip(board.dir());
  EXPECT_TRUE(chip.ok()) << chip.error().Message();
  if (!chip.ok()) return nullptr;
  auto line = (*chip)->RequestOutput(offset, initial);
  EXPECT_TRUE(line.ok()) << line.error().Message();
  return line.ok() ? std::move(*line) : nullptr;
}

// Whatever was done to the files from outside between two switches, the
// next switch leaves the line's file holding its level and records itself.
TEST(SimChipFiles, ASwitchWritesTheLevelAndItsEventWhateverHappenedToTheFiles) {
  struct Case {
    const char* name;
    void (*meddle)(const SimGpioBoard& board);
    size_t events;  // the events file's lines of the line at the end
  };
  const Case cases[] = {
      {"nothing", [](const SimGpioBoard&) {}, 3},
      {"line file removed", [](const SimGpioBoard& b) { fs::remove(b.LinePath(66)); }, 3},
      {"line file replaced",
       [](const SimGpioBoard& b) {
         std::ofstream(b.LinePath(66) + ".new") << "1\n";
         fs::rename(b.LinePath(66) + ".new", b.LinePath(66));
       },
       3},
      {"events file removed",
       [](const SimGpioBoard& b) { fs::remove(fs::path(b.dir()) / "events"); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimGpioBoard board;
    auto line = RequestOutput(board, 66, 0);
    ASSERT_TRUE(line);
    EXPECT_EQ(Contents(board.LinePath(66)), "0\n");
    ASSERT_FALSE(line->Set(1));
    c.meddle(board);
    ASSERT_FALSE(line->Set(0));
    EXPECT_EQ(Contents(board.LinePath(66)), "0\n");
    ASSERT_FALSE(line->Set(1));
    EXPECT_EQ(Contents(board.LinePath(66)), "1\n");
    auto events = board.Events(66);
    ASSERT_EQ(events.size(), c.events);
    EXPECT_EQ(events.back().value, 1);
  }
}

// A process that reads a line's file while it switches sees one level or the
// other, never an empty or half-written file.
TEST(SimChipFiles, AReaderNeverSeesAPartialLevel) {
  SimGpioBoard board;
  auto line = RequestOutput(board, 67, 0);
  ASSERT_TRUE(line);
  std::atomic<bool> done{false};
  std::set<std::string> seen;
  std::thread reader([&] {
    while (!done.load()) seen.insert(Contents(board.LinePath(67)));
  });
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(line->Set(i % 2 == 0 ? 1 : 0));
  done = true;
  reader.join();
  for (const auto& text : seen) EXPECT_TRUE(text == "0\n" || text == "1\n") << '"' << text << '"';
  EXPECT_EQ(board.Events(67).size(), 2000u);
}

}  // namespace
}  // namespace tarsel::terminal::gpio
