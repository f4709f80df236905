/*
 * Feeds chunks of input to a CodeAssembler and checks the step each chunk yields and the code
 * taken at the end. A code is done when a chunk ends in CR or LF; up to two such bytes are cut
 * off. A line over the bound is dropped up to its end, and the next line is then assembled as
 * usual. Each case has an assembler of its own, so no state passes between cases.
 */
#include "pkg/terminal/tty/code.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsel::terminal::tty {
namespace {

using Step = CodeAssembler::Step;

// One step is expected for each chunk, so both lists must have the same length.
struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<Step> steps;
  std::string code;  // taken after the last chunk
};

void Feed(const Case& c, size_t max_length) {
  SCOPED_TRACE(c.name);
  CodeAssembler assembler(max_length);
  ASSERT_EQ(c.chunks.size(), c.steps.size());
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    EXPECT_EQ(assembler.Add(c.chunks[i]), c.steps[i]) << "chunk " << i;
  }
  // Taken even if the last step was More, which then yields the unfinished code as it stands.
  EXPECT_EQ(assembler.Take(), c.code);
}

TEST(CodeAssembler, LineEnds) {
  // Two bytes at most are cut: `A\r\n\n` loses both LFs and keeps its CR.
  const Case cases[] = {
      {"CR LF in one chunk", {"ABC\r\n"}, {Step::Done}, "ABC"},
      {"two chunks", {"AB", "C\r\n"}, {Step::More, Step::Done}, "ABC"},
      {"CR ends the line, the late LF is not seen", {"AB", "C\r"}, {Step::More, Step::Done}, "ABC"},
      {"LF alone after one byte", {"A\n"}, {Step::Done}, "A"},
      {"lone LF is the empty code", {"\n"}, {Step::Done}, ""},
      {"lone CR is the empty code", {"\r"}, {Step::Done}, ""},
      {"CR LF alone keeps the CR", {"\r\n"}, {Step::Done}, "\r"},
      {"two CRs", {"A\r\r"}, {Step::Done}, "A"},
      {"LF CR", {"AB\n\r"}, {Step::Done}, "AB"},
      {"only the last two bytes are line ends", {"A\r\n\n"}, {Step::Done}, "A\r"},
      {"CR inside a chunk stays", {"AB\rCD", "\n"}, {Step::More, Step::Done}, "AB\rCD"},
      {"two codes in one chunk stay together", {"ONE\rTWO\r"}, {Step::Done}, "ONE\rTWO"},
      {"no line end keeps reading", {"AB\rCD"}, {Step::More}, "AB\rCD"},
  };
  for (const auto& c : cases) Feed(c, 4096);
}

TEST(CodeAssembler, LengthBound) {
  const std::string at_bound(16, 'x');
  const std::string over(17, 'x');
  // With a bound of 16, pieces of 10 and 10 make 20, so the second is Dropped. In `\rAB\r` the
  // first CR ends that dropped line and `AB` is the new code.
  const Case cases[] = {
      {"a code at the bound", {at_bound + "\r\n"}, {Step::Done}, at_bound},
      {"at the bound in pieces", {"xxxxxxxx", "xxxxxxxx\r"}, {Step::More, Step::Done}, at_bound},
      {"a complete line over the bound",
       {over + "\r\n", "OK\r"},
       {Step::Dropped, Step::Done},
       "OK"},
      {"line end of a dropped line in the next chunk",
       {over + "\r", "\nOK\r"},
       {Step::Dropped, Step::Done},
       "OK"},
      {"over the bound before the line end",
       {over, "yyy", "yy\r\n", "OK\n"},
       {Step::Dropped, Step::More, Step::More, Step::Done},
       "OK"},
      {"next code in the chunk that ends the dropped one",
       {over, "yy\r\nOK\r"},
       {Step::Dropped, Step::Done},
       "OK"},
      {"next code split from its line end",
       {over, "yy\r", "\n", "O", "K\r"},
       {Step::Dropped, Step::More, Step::More, Step::More, Step::Done},
       "OK"},
      {"grows past the bound in pieces",
       {"xxxxxxxxxx", "xxxxxxxxxx", "\rAB\r"},
       {Step::More, Step::Dropped, Step::Done},
       "AB"},
  };
  for (const auto& c : cases) Feed(c, 16);
}

// Taking a code halfway empties the assembler: `C` comes out alone, not as `ABC`.
TEST(CodeAssembler, TakeStartsAFreshCode) {
  CodeAssembler assembler(4096);
  EXPECT_EQ(assembler.Add("AB"), Step::More);
  EXPECT_EQ(assembler.Take(), "AB");
  EXPECT_EQ(assembler.Add("C\r"), Step::Done);
  EXPECT_EQ(assembler.Take(), "C");
}

}  // namespace
}  // namespace tarsel::terminal::tty
