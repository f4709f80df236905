#include "pkg/config/known_keys.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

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

// Every setting the program reads is known to the check, so that a key a
// site sets on purpose is never called unknown: the dotted names passed as
// arguments in the sources (Get*("events.url"), SettingOr("api.tokens"),
// ReadMillis(settings, "doors.passage_grace", ...)).
TEST(KnownSettings, HoldEveryKeyTheSourcesRead) {
  namespace fs = std::filesystem;
  const std::regex argument(
      R"re([(,]\s*"((?:log|events|gpio|tty|api|controller|doors|server|offline|journal)(?:\.[a-z_]+)+)"\s*[,)])re");
  std::set<std::string> known(KnownSettings().begin(), KnownSettings().end());
  auto builtin = ParseTOML(
      "[log]\nmode = []\nlevel = \"\"\n[log.console]\nlevel = \"\"\n[log.file]\nlevel = \"\"\n"
      "file_name = \"\"\nmax_size = 0\nmax_backups = 0\ncompress = true\n",
      "default");
  ASSERT_TRUE(builtin.ok());
  size_t seen = 0;
  for (const char* folder : {"pkg", "cmd"}) {
    for (const auto& e : fs::recursive_directory_iterator(fs::path(TARSEL_SOURCE_DIR) / folder)) {
      if (e.path().extension() != ".cpp" && e.path().extension() != ".hpp") continue;
      if (e.path().filename().string().starts_with("known_keys")) continue;
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      const std::string source = text.str();
      for (std::sregex_iterator it(source.begin(), source.end(), argument), end; it != end; ++it) {
        std::string key = (*it)[1];
        // Names of the same shape that are no settings: files beside the
        // databases, a host name in an example.
        if (key.ends_with(".db") || key.ends_with(".key") || key == "events.example") continue;
        ++seen;
        auto layer = ParseTOML(key + " = 1\n", "key");
        ASSERT_TRUE(layer.ok()) << key;
        EXPECT_TRUE(FindUnknownKeys(*layer, *builtin).empty())
            << e.path().filename().string() << " reads " << key
            << ", which pkg/config/known_keys.cpp does not know";
      }
    }
  }
  EXPECT_GE(seen, 20u) << "the sources' settings were not found";
}

}  // namespace
}  // namespace tarsel::config
