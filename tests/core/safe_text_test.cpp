/*
 * Checks the escaping, quoting and shortening of text, byte for byte, including input that is not
 * valid UTF-8.
 */
#include "helvox/pkg/core/safe_text.hpp"

#include <gtest/gtest.h>

namespace helvox {
namespace {

TEST(SafeText, EscapesWhatCouldStartALineOrDriveATerminal) {
  struct Case {
    std::string in;
    std::string escaped;
  } cases[] = {
      {"plain text, café", "plain text, café"},
      {"a\nb\rc\td\\e", "a\\nb\\rc\\td\\\\e"},
      {"\x1b[31mred\x07", "\\x1b[31mred\\x07"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x7f", "\\x7f"},
      {"\xc2\x9b" "31m \xc2\x85", "\\u009b31m \\u0085"},  // C1 controls
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
      {"\xff\xc3(\xed\xa0\x80\xc0\xaf", "\\xff\\xc3(\\xed\\xa0\\x80\\xc0\\xaf"},  // not UTF-8
      {"\xf0\x9f\x98\x80 \xc2\xa0", "\xf0\x9f\x98\x80 \xc2\xa0"},  // emoji, no-break space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.escaped) << c.in;
    // The appended double quote shows that QuoteText puts a backslash before quotes, on top of the
    // escapes in the table.
    EXPECT_EQ(QuoteText(c.in + "\""), "\"" + c.escaped + "\\\"\"");
  }
}

TEST(SafeText, TruncateKeepsWholeCharactersAndNotesTheLength) {
  EXPECT_EQ(Truncate("short", 256), "short");
  // The note comes on top of the limit: 256 bytes are kept and the original length of 300 follows.
  EXPECT_EQ(Truncate(std::string(300, 'a'), 256), std::string(256, 'a') + "...(300 bytes)");
  // "é" is two bytes: a cut between them moves back before it.
  EXPECT_EQ(Truncate("abc\xc3\xa9z", 4), "abc...(6 bytes)");
  // Continuation bytes alone offer no character start to stop at. The cut at 4 ends at 1, three
  // bytes back, and does not run down to 0.
  EXPECT_EQ(Truncate(std::string(10, '\x80'), 4), std::string(1, '\x80') + "...(10 bytes)");
}

}  // namespace
}  // namespace helvox
