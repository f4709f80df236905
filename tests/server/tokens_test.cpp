// The tokens file: its lines, `token add` and `token remove` on real files,
// and the service's view of it, which follows every change at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "pkg/server/tokens.hpp"
#include "tests/server/server_fixture.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::server::testing {
namespace {

using testsupport::ScratchDir;

// Sixty-four lowercase hex digits, the length of a SHA-256 in hex, so a line that carries it
// parses although no known token belongs to it.
const std::string kHash(64, 'a');

// The mask drops the file type bits that st_mode also holds, so a result compares directly with
// 0600. When stat fails, the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The SHA-256 of `text` as the sha256sum program gives it.
std::string Sha256sum(const std::string& text, const ScratchDir& dir) {
  std::string file = dir.Write("sum-input", text);
  FILE* p = ::popen(("sha256sum " + file).c_str(), "r");
  char out[65] = {};
  // Only the first 64 characters are read, because sha256sum prints the file name after the
  // digest. With no output the result is empty, and a comparison with a real hash fails.
  size_t n = p ? std::fread(out, 1, 64, p) : 0;
  if (p) ::pclose(p);
  return std::string(out, n);
}

TEST(TokenFileFormatTest, LinesAreEntriesCommentsOrSkipped) {
  std::vector<int> skipped;
  // The numbers beside the lines are what `skipped` must report. They start at 1 and count the
  // comment and the blank line, though neither of these is reported as skipped.
  auto entries = ParseTokens("# the guards\n"
                             "\n"
                             "console " + kHash + "\n"                    // 3
                             "  desk\t" + std::string(64, 'B') + "  # front desk\n"  // 4
                             "broken " + std::string(63, 'a') + "\n"      // 5: 63 digits
                             "bad name " + kHash + "\n"                   // 6
                             "nohash\n"                                   // 7
                             "x " + std::string(64, 'g') + "\n"           // 8: not hex
                             "last " + kHash,                             // 9, no line end
                             &skipped);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "console");
  EXPECT_EQ(HexHash(entries[0].hash), kHash);
  EXPECT_EQ(entries[1].name, "desk");
  EXPECT_EQ(HexHash(entries[1].hash), std::string(64, 'b'));
  EXPECT_EQ(entries[2].name, "last");
  EXPECT_EQ(skipped, (std::vector<int>{5, 6, 7, 8}));
}

TEST(TokenCommandsTest, AddKeepsOnlyTheHashAndRemoveKeepsTheRest) {
  ScratchDir dir;
  std::string file = dir.Path("tokens");
  LogGuard log;
  auto token = AddToken(file, "console");
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(ModeOf(file), 0600u);
  // Each character carries 6 bits, so 256 bits need 42 full characters and a 43rd for the last 4
  // bits.
  EXPECT_EQ(token->size(), 43u);  // 32 bytes, unpadded base64url
  EXPECT_EQ(token->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The hash comes from a separate program, so an error in the service's own hashing can't hide
  // here.
  EXPECT_EQ(dir.Read("tokens"), "console " + Sha256sum(*token, dir) + "\n");
  EXPECT_EQ(dir.Read("tokens").find(*token), std::string::npos);

  auto again = AddToken(file, "console");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(),
            "a token named \"console\" is in " + file + " already (remove it first)");
  // A space ends the name in the file, so such an entry would be skipped on reading, like "bad
  // name" in the format test.
  EXPECT_FALSE(AddToken(file, "a b").ok());
  EXPECT_FALSE(AddToken(file, std::string(65, 'n')).ok());

  // A file without a final line end gets one before the new line.
  std::string kept = "# kept\ndesk " + kHash;
  dir.Write("tokens", dir.Read("tokens") + kept);
  auto second = AddToken(file, "laptop");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *token);
  std::vector<int> skipped;
  // The three are console, desk and laptop. Without the added line end, laptop's entry would run
  // on from desk's hash and spoil that line.
  EXPECT_EQ(ParseTokens(dir.Read("tokens"), &skipped).size(), 3u);
  EXPECT_TRUE(skipped.empty());

  // An Error converts to true when it holds a failure, so false means the token was removed.
  ASSERT_FALSE(RemoveToken(file, "console"));
  EXPECT_EQ(ModeOf(file), 0600u);
  // The comment and the order of the other entries survive. The line end after `kept` is the one
  // the second AddToken put in.
  EXPECT_EQ(dir.Read("tokens"), kept + "\nlaptop " + Sha256sum(*second, dir) + "\n");
  helvox::Error missing = RemoveToken(file, "console");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "no token named \"console\" in " + file);

  ::chmod(file.c_str(), 0644);
  auto open = AddToken(file, "other");
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().Message(), "tokens file " + file +
                                        " is readable or writable by group or others (chmod 600 "
                                        "it)");
}

TEST(TokenFileTest, FollowsEveryChangeAtOnce) {
  ScratchDir dir;
  std::string file = dir.Path("tokens");
  // Set up before the TokenFile, so that the check at the end also covers what is logged while it
  // is constructed.
  LogGuard log;
  TokenFile tokens(file);
  EXPECT_FALSE(tokens.Refresh().readable);  // not there yet: nothing matches
  EXPECT_FALSE(tokens.Match("anything"));

  auto a = AddToken(file, "a");
  auto b = AddToken(file, "b");
  ASSERT_TRUE(a.ok() && b.ok());
  // Each change to the file is followed by a Refresh before its effect is checked.
  auto status = tokens.Refresh();
  EXPECT_TRUE(status.readable);
  EXPECT_TRUE(status.private_);
  EXPECT_EQ(status.tokens, 2u);
  EXPECT_EQ(tokens.Match(*a), "a");
  EXPECT_EQ(tokens.Match(*b), "b");
  // A token short of its first character must not match: the whole text counts, not a part of it.
  EXPECT_FALSE(tokens.Match(a->substr(1)));
  EXPECT_FALSE(tokens.Match(""));

  ASSERT_FALSE(RemoveToken(file, "a"));
  tokens.Refresh();
  EXPECT_FALSE(tokens.Match(*a));
  EXPECT_EQ(tokens.Match(*b), "b");

  ::chmod(file.c_str(), 0604);  // a change of mode alone is seen too
  EXPECT_FALSE(tokens.Refresh().private_);
  ::chmod(file.c_str(), 0600);
  EXPECT_TRUE(tokens.Refresh().private_);

  // Never a token in the log, whatever happened.
  for (const auto& line : log.capture->Lines()) {
    std::string all = line.message;
    // Field values are searched along with the message, since a token could be logged in either.
    for (const auto& [k, v] : line.fields) all += " " + v;
    EXPECT_EQ(all.find(*a), std::string::npos);
    EXPECT_EQ(all.find(*b), std::string::npos);
  }
}

}  // namespace
}  // namespace tarsel::server::testing
