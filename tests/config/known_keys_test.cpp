#include "pkg/config/known_keys.hpp"

#include <gtest/gtest.h>

#include "pkg/config/toml_tree.hpp"

namespace tarsel::config {
namespace {

TEST(OneEditApart, CountsOneInsertionDeletionSubstitutionOrSwap) {
  struct Case {
    const char* a;
    const char* b;
    bool one;
  } cases[] = {
      {"events.ulr", "events.url", true},        // neighbours swapped
      {"events.ur", "events.url", true},         // one missing
      {"events.urll", "events.url", true},       // one too many
      {"events.uri", "events.url", true},        // one changed
      {"events.url", "events.url", false},       // the same
      {"events.lur", "events.url", false},       // two edits
      {"offline.windw", "offline.window", true},
      {"gpio.chip", "tty.chip", false},
      {"", "a", true},
      {"ab", "ba", true},
      {"abc", "cba", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OneEditApart(c.a, c.b), c.one) << c.a << " / " << c.b;
    EXPECT_EQ(OneEditApart(c.b, c.a), c.one) << c.b << " / " << c.a;
  }
}

TEST(FindUnknownKeys, NamesLeafKeysWithTheirLineAndANearKnownKey) {
  auto builtin = ParseTOML("[log]\nlevel = \"Trace\"\n[vendor]\nproductName = \"oxa\"\n", "b");
  ASSERT_TRUE(builtin.ok());
  auto layer = ParseTOML(
      "api = { listen = \"127.0.0.1:1\", lisen = \"x\" }\n"
      "[LOG]\nLevel = \"Info\"\nlevle = \"x\"\n"  // built-in key in another case; a typo
      "[vendor]\nproductname = \"y\"\n"           // built-in key
      "[events]\nURL = \"https://a\"\nulr = \"https://b\"\n"
      "[offline.extra]\ndeep = 1\n",
      "layer");
  ASSERT_TRUE(layer.ok()) << layer.error().Message();
  auto unknown = FindUnknownKeys(*layer, *builtin);
  ASSERT_EQ(unknown.size(), 4u);
  EXPECT_EQ(unknown[0].key, "api.lisen");
  EXPECT_EQ(unknown[0].line, 1);
  EXPECT_EQ(unknown[0].hint, "api.listen");
  EXPECT_EQ(unknown[1].key, "LOG.levle");
  EXPECT_EQ(unknown[1].line, 4);
  EXPECT_EQ(unknown[1].hint, "log.level");
  EXPECT_EQ(unknown[2].key, "events.ulr");
  EXPECT_EQ(unknown[2].line, 9);
  EXPECT_EQ(unknown[2].hint, "events.url");
  EXPECT_EQ(unknown[3].key, "offline.extra.deep");
  EXPECT_EQ(unknown[3].hint, "");
}

}  // namespace
}  // namespace tarsel::config
