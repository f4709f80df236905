/*
 * Checks the logger that start-up builds from the [log] table. Tests pass the table through
 * StartWithLog, which puts it into a --config file, then write entries through the global logger
 * and count or match them in the log file or in captured stderr. Count and Like are the tools for
 * that: Like matches lines whose time, line number or task number changes from run to run. The
 * logger outlives a start, so loops reset it between cases, and those that count lines in the file
 * also clear the simulated root.
 */
#include <filesystem>
#include <sstream>

#include "pkg/config/log.hpp"
#include "tests/config/fixture.hpp"

namespace tarsel::config {
namespace {

namespace fs = std::filesystem;
namespace hlog = helvox::log;

// The search resumes one character after a hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Matches `text` against `pattern`, where '#' stands for one digit, '+' for one
// or more digits and '*' for any run of characters other than a double quote.
bool Like(std::string_view text, std::string_view pattern) {
  // The pattern must cover the whole text: each call handles one pattern character and recurses on
  // the rest, and the end of the pattern matches only the end of the text.
  if (pattern.empty()) return text.empty();
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  switch (pattern[0]) {
    case '#': return !text.empty() && digit(text[0]) && Like(text.substr(1), pattern.substr(1));
    case '+': {
      size_t n = 0;
      while (n < text.size() && digit(text[n])) ++n;
      // Tries the longest run of digits first and gives digits back when the rest does not fit.
      // For "12" against "+2", k = 2 leaves nothing for the "2", then k = 1 succeeds. Without a
      // leading digit n is 0 and the loop does not run.
      for (size_t k = n; k >= 1; --k) {
        if (Like(text.substr(k), pattern.substr(1))) return true;
      }
      return false;
    }
    case '*':
      for (size_t k = 0; k <= text.size(); ++k) {
        if (Like(text.substr(k), pattern.substr(1))) return true;
        // Checked after the attempt above, so the run may stop in front of a quote but cannot pass
        // it. This keeps '*' inside one JSON text and stops it from swallowing later members.
        if (k < text.size() && text[k] == '"') return false;
      }
      return false;
    default:
      return !text.empty() && text[0] == pattern[0] && Like(text.substr(1), pattern.substr(1));
  }
}

TEST(LikePattern, MatchesOnlyWhatItShould) {
  EXPECT_TRUE(Like("a12b", "a+b"));
  EXPECT_TRUE(Like("2024-02-22", "####-##-##"));
  EXPECT_TRUE(Like("\"Z\"", "\"*\""));
  // The '+' takes the 1 and the "b" matches, but the trailing 2 is left over.
  EXPECT_FALSE(Like("a1b2", "a+b"));
  EXPECT_FALSE(Like("ab", "a+b"));
  EXPECT_FALSE(Like("\"a\"b\"", "\"*\""));
  EXPECT_FALSE(Like("2024-2-22", "####-##-##"));
}

// Adds to the fixture a start with a given [log] table and a set of probe entries for finding the
// level in force.
class LoggerTest : public ConfigTest {
 protected:
  // Starts with the given [log] table in a --config file.
  helvox::Error StartWithLog(const std::string& log_table, Overrides o = {}) {
    // Replaces any config_file the caller put into the overrides; the other overrides pass
    // through.
    o.config_file = WriteFlagFile("[log]\n" + log_table + "\n");
    return Start(o);
  }
  // One entry on each of three levels, so the probes that arrive show where the threshold lies.
  void WriteProbes() {
    hlog::Trace().Msg("trace-probe");
    hlog::Debug().Msg("debug-probe");
    hlog::Error().Msg("error-probe");
  }
};

TEST_F(LoggerTest, LevelNamesAndTheLevelOverride) {
  struct Case {
    const char* level;
    // nullopt means that --level was not given, which is distinct from an empty text.
    std::optional<std::string> override_level;
    bool trace, debug, error;
  } cases[] = {
      {"Trace", std::nullopt, true, true, true},
      {"TRACE", std::nullopt, true, true, true},
      {"Trace", "Debug", false, true, true},
      {"Trace", "", true, true, true},  // an empty --level does not override
      {"Error", "DBG", false, true, true},
      {"warning", std::nullopt, false, false, true},
      {"trace ", std::nullopt, false, false, false},  // not a level name: nothing at all
      {"Verbose", std::nullopt, false, false, false},
      {"Trace", "verbose", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.level << " / " << c.override_level.value_or("none"));
    // Old probes in the log file would be counted again. The flag file lies outside this folder
    // and is rewritten by StartWithLog.
    fs::remove_all(env.root);
    Overrides o;
    o.level = c.override_level;
    ASSERT_FALSE(StartWithLog(std::string("level = \"") + c.level + "\"", o));
    WriteProbes();
    if (!c.error) {
      // An unknown name does not fall back to another level or fail the start; it turns logging
      // off, even for the fatal entry below.
      EXPECT_EQ(hlog::GetLevel(), hlog::Level::Off);
      hlog::Fatal().Msg("held back: a written fatal entry would end this test program");
    }
    std::string text = LogText();
    EXPECT_EQ(Count(text, "trace-probe"), c.trace ? 1u : 0u);
    EXPECT_EQ(Count(text, "debug-probe"), c.debug ? 1u : 0u);
    EXPECT_EQ(Count(text, "error-probe"), c.error ? 1u : 0u);
    hlog::ResetToInitial();
  }
}

// The per-writer levels are stored and can be read back, but the overall level alone decides. If
// file.level filtered, the trace probe would be missing from the file.
TEST_F(LoggerTest, WriterLevelsDoNotFilter) {
  ASSERT_FALSE(StartWithLog(R"(level = "Trace"
console.level = "Fatal"
file.level = "Error")"));
  WriteProbes();
  EXPECT_EQ(Count(LogText(), "trace-probe"), 1u);
  EXPECT_EQ(CurrentLog().File.Level, "Error");
  EXPECT_EQ(hlog::GetLevel(), hlog::Level::Trace);
}

TEST_F(LoggerTest, ModesAndTheTerminalSwitch) {
  struct Case {
    const char* mode;
    std::optional<bool> terminal;
    // Expected copies of one entry. The terminal switch adds a console writer to those from the
    // mode list, so "console" together with the switch prints the entry twice.
    size_t on_console, in_file;
  } cases[] = {
      {R"(["file"])", std::nullopt, 0, 1},    {R"(["file"])", true, 1, 1},
      {R"(["file"])", false, 0, 1},           {R"(["file", "console"])", true, 2, 1},
      {R"(["console"])", std::nullopt, 1, 0}, {"[]", true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode << " " << c.terminal.value_or(false));
    fs::remove_all(env.root);
    Overrides o;
    o.terminal = c.terminal;
    ::testing::internal::CaptureStderr();
    helvox::Error err = StartWithLog(std::string("mode = ") + c.mode, o);
    hlog::Info().Msg("mode-probe");
    hlog::ResetToInitial();
    // The capture ends before the ASSERT, which returns from the test on failure and would
    // otherwise leave stderr redirected.
    std::string console = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Count(console, "mode-probe"), c.on_console) << console;
    EXPECT_EQ(Count(LogText(), "mode-probe"), c.in_file);
  }
}

TEST_F(LoggerTest, UnknownModeStopsWithTheInitialWritersKept) {
  struct Case {
    const char* mode;
    // In the second case "console" is handled first and applies its own level, Info; "syslog" then
    // stops the start before "file" is reached.
    hlog::Level level_after;  // the level set last before the unknown mode
  } cases[] = {
      {R"(["syslog"])", hlog::Level::Error},
      {R"(["console", "syslog", "file"])", hlog::Level::Info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    hlog::ResetToInitial();
    auto initial = hlog::GetWriters();
    helvox::Error err =
        StartWithLog(std::string("mode = ") + c.mode + "\nconsole.level = \"Info\"");
    EXPECT_EQ(err.Message(), "setLogger error: log mode syslog, does not exist");
    // Compares the writer objects themselves: a failed start must not install a partly built list,
    // even when a valid mode came first.
    EXPECT_EQ(hlog::GetWriters(), initial);
    EXPECT_EQ(hlog::GetLevel(), c.level_after);
  }
}

TEST_F(LoggerTest, EmptyModeKeepsTheLoggerAsItWas) {
  auto capture = std::make_shared<CaptureWriter>();
  hlog::SetWriters({capture});
  hlog::SetLevel(hlog::Level::Warn);
  // With no mode to set up, the level of the same table is ignored too, so Trace must not replace
  // Warn.
  ASSERT_FALSE(StartWithLog("mode = []\nlevel = \"Trace\""));
  EXPECT_EQ(hlog::GetWriters(), std::vector<std::shared_ptr<hlog::Writer>>{capture});
  EXPECT_EQ(hlog::GetLevel(), hlog::Level::Warn);
}

TEST_F(LoggerTest, FileLinesAreJSONWithMembersInOrder) {
  ASSERT_FALSE(Start());
  hlog::Logger()
      .With("port", "1.2")
      .Info()
      .Str("code", "A\"1")
      .Err(helvox::Error::New("bad"))
      .Msg("read failed");
  // Durations are written in milliseconds, so 2500 microseconds become 2.500000. Send adds no
  // message member.
  hlog::Warn().Dur("took", std::chrono::microseconds(2500)).Send();

  std::istringstream in(LogText());
  std::string first, second, extra;
  ASSERT_TRUE(std::getline(in, first));
  ASSERT_TRUE(std::getline(in, second));
  // Exactly two lines: the warnings about missing custom files went to the writers that were in
  // place before start-up finished.
  EXPECT_FALSE(std::getline(in, extra));
  const std::string time = R"({"time":"####-##-##T##:##:##.###*",)";
  EXPECT_TRUE(Like(first, time +
                              R"("level":"info","port":"1.2","caller":"logger_test.cpp:+",)"
                              R"("task":+,"code":"A\"1","error":"bad","message":"read failed"})"))
      << first;
  EXPECT_TRUE(Like(second, time + R"("level":"warn","caller":"logger_test.cpp:+","task":+,)"
                                  R"("took":2.500000})"))
      << second;
  // The zone: Z or an offset.
  size_t zone = first.find("\",\"level\"");
  // The zone starts at offset 32: nine characters of {"time":" plus 23 of date and time with three
  // fraction digits. A longer fraction would shift digits into the zone and fail the check below.
  std::string_view offset = std::string_view(first).substr(32, zone - 32);
  EXPECT_TRUE(offset == "Z" ||
              ((offset[0] == '+' || offset[0] == '-') && Like(offset.substr(1), "##:##")))
      << offset;
}

TEST_F(LoggerTest, SmallMaxSizeRotatesAndKeepsMaxBackupsPlusOne) {
  const std::string folder = env.root + "/var/log/Orbin/oxa";
  // Older dated files, which the clean-up has to count along with the new ones.
  for (int day = 1; day <= 5; ++day) {
    scratch.Write("root/var/log/Orbin/oxa/error.2024-01-0" + std::to_string(day) + ".log", "x\n");
  }
  ASSERT_FALSE(StartWithLog("file.max_size = 100\nfile.max_backups = 2"));
  // The limit is 100 bytes, so one entry fills a file and the next one has to rotate.
  for (int i = 0; i < 5; ++i) hlog::Info().Msgf("entry %d", i);  // each line exceeds 100 bytes
  // The clean-up may still be running when the last entry returns; listing the folder earlier
  // could count files about to be deleted.
  WaitForLogCleanup();
  size_t pattern_files = 0, entries = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    // error.log is the link to the current file; counting it would count that file twice.
    if (name == "error.log" || !name.starts_with("error.")) continue;
    ++pattern_files;
    entries += Count(scratch.Read("root/var/log/Orbin/oxa/" + name), "\"message\":\"entry ");
  }
  // Each entry went to a file of its own (the day's file, then .1, .2, ...);
  // the clean-up kept the newest three.
  EXPECT_EQ(pattern_files, 3u);
  // Five old and five new files shrink to three, and all three hold an entry, so the old dates
  // were deleted first.
  EXPECT_EQ(entries, 3u);
  // LogText reads through the link, which must point at the newest file.
  EXPECT_EQ(Count(LogText(), "\"message\":\"entry 4\""), 1u);
}

}  // namespace
}  // namespace tarsel::config
