/*
 * Starts the configuration in a scratch environment through the fixture's Start, then compares
 * what the accessors, the logger's level and the log file report. The layers are the built-in
 * files, the custom file, app.toml of the working directory and the file given by flag, each
 * winning over those before it. A start changes state shared by the whole process, the current
 * settings and the logger, so tests that start in a loop reset the logger after each round. The
 * tests at the end need no start: they check how the environment is read and how folders are made.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <sstream>

#include "pkg/config/config.hpp"
#include "pkg/config/files.hpp"
#include "pkg/config/log.hpp"
#include "pkg/config/settings.hpp"
#include "pkg/config/toml_tree.hpp"
#include "tests/config/fixture.hpp"
#include "tests/support/local_date.hpp"

namespace tarsel::config {
namespace {

namespace fs = std::filesystem;
namespace hlog = helvox::log;
using testsupport::Today;

// The expected values belong to the pendrix profile, so a build that carries another one skips the
// test instead of failing it.
TEST_F(ConfigTest, ThisBuildWithoutCustomFilesLogsTraceToErrorLogInItsLogFolder) {
  if (Config != "pendrix") GTEST_SKIP() << "this build carries the profile " << Config;
  env.profile.clear();  // the profile compiled in
  // Start returns an error that converts to true when something went wrong; ASSERT_FALSE therefore
  // means that start-up succeeded.
  ASSERT_FALSE(Start());

  LogSettings log = CurrentLog();
  EXPECT_EQ(log.Mode, std::vector<std::string>{"file"});
  EXPECT_EQ(log.Level, "Trace");
  EXPECT_EQ(log.File.FileName, "error.log");
  // 10 MiB: 10 * 1024 * 1024 bytes.
  EXPECT_EQ(log.File.MaxSize, 10485760);
  EXPECT_EQ(log.File.MaxBackups, 365);
  EXPECT_EQ(log.File.Level, "Trace");  // filled from Level
  // The console's level is filled in as well, although Mode names only the file.
  EXPECT_EQ(log.Console.Level, "Trace");
  EXPECT_EQ(CurrentPaths().Log, env.root + "/var/log/Orbin/oxa");
  EXPECT_EQ(hlog::GetLevel(), hlog::Level::Trace);

  // An entry has to be written before the link is looked at, because start-up alone makes no log
  // folder.
  hlog::Trace().Msg("first trace line");
  const std::string link = env.root + "/var/log/Orbin/oxa/error.log";
  // Fatal on purpose: read_symlink throws when the path is not a link, which would hide the real
  // failure.
  ASSERT_TRUE(fs::is_symlink(link));
  // The link holds a bare file name, not a full path, so it resolves within its own folder.
  EXPECT_EQ(fs::read_symlink(link), "error." + Today() + ".log");
  EXPECT_NE(LogText().find("\"level\":\"trace\""), std::string::npos) << LogText();

  VendorSettings vendor = CurrentVendor();
  EXPECT_EQ(vendor.ProductName, "oxa");
  EXPECT_EQ(vendor.ProductDisplayName, "Orbin - oxa");
  EXPECT_EQ(vendor.ProductDescription, "Integrated controller for Pendrix");
  EXPECT_EQ(CurrentServer(), ServerSettings{});
}

// Start-up fills the paths but makes no folder: what writes into one makes
// it (the log writer, SetServer, service install).
TEST_F(ConfigTest, FillsTheFivePathsWithoutMakingThemAndFindsTheExecutable) {
  ASSERT_FALSE(Start());
  PathSettings p = CurrentPaths();
  EXPECT_EQ(p.Config, env.root + "/etc/Orbin/oxa");
  EXPECT_EQ(p.SSLCert, env.root + "/etc/ssl/certs");
  EXPECT_EQ(p.SSLKey, env.root + "/etc/ssl/private");
  EXPECT_EQ(p.Log, env.root + "/var/log/Orbin/oxa");
  EXPECT_EQ(p.Data, env.root + "/var/lib/Orbin/oxa");
  for (const auto& folder : {p.Config, p.SSLCert, p.SSLKey, p.Log, p.Data}) {
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }
  // /proc/self/exe links to the running binary. Executable is the folder that holds it and, unlike
  // the five paths above, carries no root prefix.
  EXPECT_EQ(p.Executable, fs::read_symlink("/proc/self/exe").parent_path().string());
}

// SetUp has already chosen pendrix; changing env before Start is enough, as Start passes env on
// only when called.
TEST_F(ConfigTest, KorvelProfileKeepsTheDefaultLogTable) {
  env.profile = "korvel";
  ASSERT_FALSE(Start());
  EXPECT_EQ(CurrentVendor().ProductName, "Tarsel");
  EXPECT_EQ(CurrentVendor().ProductDisplayName, "Korvel - Tarsel");
  EXPECT_EQ(CurrentPaths().Config, env.root + "/etc/korvel/Tarsel");
  EXPECT_EQ(CurrentLog().Level, "Error");
  EXPECT_EQ(hlog::GetLevel(), hlog::Level::Error);
}

// Each row says which layers set a level and which level must win. With custom (Debug) and work
// (Info) the result is Info; adding the flag file (Warn) gives Warn; with none of them the
// profile's Trace stays.
TEST_F(ConfigTest, LaterLayersWin) {
  struct Case {
    bool custom, work, flag;
    const char* level;
  } cases[] = {
      {false, false, false, "Trace"}, {true, false, false, "Debug"}, {false, true, false, "Info"},
      {true, true, false, "Info"},    {true, true, true, "Warn"},    {true, false, true, "Warn"},
      {false, false, true, "Warn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.custom << c.work << c.flag);
    // Files of the previous round would otherwise still count as layers. Removing a file that is
    // not there is no error, so the first round passes here too.
    fs::remove(CustomPath());
    fs::remove(env.work_dir + "/app.toml");
    if (c.custom) WriteCustom("[log]\nlevel = \"Debug\"\n");
    if (c.work) WriteWork("[log]\nlevel = \"Info\"\n");
    // Made anew in each round, so config_file is empty unless this row has the flag, even though
    // the flag file of an earlier round is still on disk.
    Overrides o;
    if (c.flag) o.config_file = WriteFlagFile("[log]\nlevel = \"Warn\"\n");
    ASSERT_FALSE(Start(o));
    EXPECT_EQ(CurrentLog().Level, c.level);
    // The setting and the logger are checked separately: the merged text could be right while the
    // logger still runs at another level.
    EXPECT_EQ(hlog::GetLevel(), hlog::ParseLevel(c.level));
    hlog::ResetToInitial();
  }
}

TEST_F(ConfigTest, KeysMatchWithoutRegardToCaseAndTablesMergeKeyByKey) {
  WriteCustom(R"(
[LOG]
LEVEL = "Debug"
[Log.File]
Max_Size = 2048
[Server]
IP = "10.1.2.3"
Port = 4242
)");
  WriteWork("[server]\nip = \"10.9.9.9\"\n");
  ASSERT_FALSE(Start());
  LogSettings log = CurrentLog();
  EXPECT_EQ(log.Level, "Debug");
  EXPECT_EQ(log.File.MaxSize, 2048);
  EXPECT_EQ(log.File.FileName, "error.log");  // untouched keys of the table stay
  EXPECT_EQ(log.File.MaxBackups, 365);
  EXPECT_EQ(CurrentServer(), (ServerSettings{"10.9.9.9", 4242}));
  EXPECT_EQ(*GetString("SERVER.Ip"), "10.9.9.9");
  EXPECT_EQ(*GetInt("server.PORT"), 4242);
  // One table per name, spelled as the lowest layer spelled it.
  EXPECT_TRUE(Current().Table().contains("log"));
  // The table itself is asked by exact spelling, unlike GetString and GetInt above, so a second
  // table left by "[LOG]" would show up here.
  EXPECT_FALSE(Current().Table().contains("LOG"));
}

// A broken custom file is skipped with a warning that the working logger
// writes (here the profile's log file at Trace); a missing one, the usual
// case, warns through the start-up logger only.
TEST_F(ConfigTest, BrokenOrMissingCustomFilesOnlyWarn) {
  // The cause is the text that follows the path in the warning. For "a = [1," it is ":1:8: ", one
  // column past the seven characters of the unfinished array.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string path;
    std::string cause;
    bool in_log_file;  // written once the logger has its working form
  } cases[] = {
      {"custom broken", [&] { WriteCustom("[log\nlevel = 1"); }, CustomPath(), ":1:5: ", true},
      {"work broken", [&] { WriteWork("a = [1,"); }, env.work_dir + "/app.toml", ":1:8: ", true},
      {"both missing", [] {}, CustomPath(), ": no such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(CustomPath());
    fs::remove(env.work_dir + "/app.toml");
    // The log file would otherwise still hold the warnings of the round before and satisfy this
    // one.
    fs::remove_all(scratch.Path("root/var/log"));
    c.prepare();
    // Stands in for the start-up logger: it catches what is logged until Start puts the configured
    // writers in place. The level has to let warnings through.
    auto capture = std::make_shared<CaptureWriter>();
    hlog::SetWriters({capture});
    hlog::SetLevel(hlog::Level::Warn);
    ASSERT_FALSE(Start());
    // Lines from both loggers go into one list, so the checks on the warning's form are the same
    // wherever it was written. The in_log_file check then tells the two apart.
    std::vector<std::string> lines;
    for (const std::string& l : capture->Lines()) lines.push_back(l);
    std::istringstream file(LogText());
    // getline drops the line break, so it is put back to keep the file's lines in the form they
    // were written.
    for (std::string l; std::getline(file, l);) lines.push_back(l + "\n");
    auto warning = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(c.path + c.cause) != std::string::npos;
    });
    // Has to stop the test here, since the checks below dereference the iterator.
    ASSERT_NE(warning, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_NE(warning->find("\"level\":\"warn\""), std::string::npos) << *warning;
    EXPECT_NE(warning->find("\"error\":\"cannot load config: "), std::string::npos) << *warning;
    EXPECT_EQ(LogText().find(c.path + c.cause) != std::string::npos, c.in_log_file);
    if (!c.in_log_file) {
      EXPECT_EQ(capture->Lines().size(), 2u);  // one per custom layer
      // The entry carries its text in the error member alone.
      EXPECT_EQ(warning->find("\"message\""), std::string::npos) << *warning;
    }
    hlog::ResetToInitial();
  }
}

// A file named by the flag was asked for, so unlike the custom files it may be neither broken nor
// missing. The parser's own words after the position are left unchecked.
TEST_F(ConfigTest, BrokenOrMissingConfigFlagFileStopsStartUp) {
  Overrides o;
  o.config_file = WriteFlagFile("[log\nlevel = 1");
  helvox::Error err = Start(o);
  EXPECT_TRUE(err.Message().starts_with("loadConfig error: cannot load config: " + o.config_file +
                                        ":1:5: "))
      << err.Message();

  o.config_file = scratch.Path("cli/missing.toml");
  err = Start(o);
  EXPECT_EQ(err.Message(), "loadConfig error: cannot load config: open " + o.config_file +
                               ": no such file or directory");
  // The cause stays recognisable through the text wrapped around it, so callers need not compare
  // messages.
  EXPECT_TRUE(helvox::Is(err, ErrNotExist));
}

// The folder "bare" exists but holds no conf/app.toml, which gives another error than a profile
// whose folder is missing altogether.
BuiltinFile kTreeWithoutConf[] = {
    {"default/conf/app.toml", "[path.linux]\nconfig = \"/etc/x\"\n"},
    {"bare/readme.txt", "no configuration here"},
};
BuiltinFile kTreeWithBrokenDefault[] = {
    {"default/conf/app.toml", "[log]\nmode = [\"file\""},
    {"pendrix/conf/app.toml", ""},
};

// Each case breaks one step of start-up, and the prefix of the message tells which step stopped:
// loadConfig, setLogger or getServer. The vendor table's error comes without a prefix.
TEST_F(ConfigTest, StartUpErrors) {
  struct Case {
    const char* name;
    std::function<void(Environment&, Overrides&)> prepare;
    std::string text;  // the whole message, or its beginning when it ends in "..."
  } cases[] = {
      {"unknown profile", [](Environment& e, Overrides&) { e.profile = "nosuch"; },
       "loadConfig error: could not open nosuch dir: open nosuch: no such file or directory"},
      {"profile without conf",
       [](Environment& e, Overrides&) {
         e.tree = kTreeWithoutConf;
         e.profile = "bare";
       },
       "loadConfig error: could not open bare config: open bare/conf/app.toml: no such file or "
       "directory"},
      {"broken built-in file", [](Environment& e, Overrides&) { e.tree = kTreeWithBrokenDefault; },
       "loadConfig error: cannot load config: default/conf/app.toml:2:..."},
      {"no path.linux", [](Environment& e, Overrides&) { e.profile = "default"; },
       "loadConfig error: cannot config internal paths: no config for linux"},
      {"path.linux not texts",
       [this](Environment&, Overrides& o) {
         o.config_file = WriteFlagFile("[path.linux]\nlog = 5\n");
       },
       "loadConfig error: cannot config custom paths: cannot unmarshal: 'log' expected a string, "
       "got integer"},
      {"log unreadable",
       [this](Environment&, Overrides& o) {
         o.config_file = WriteFlagFile("[log]\nmode = \"file\"\n");
       },
       "setLogger error: cannot unmarshal log: 'mode' expected a list of strings, got string"},
      {"vendor unreadable",
       [this](Environment&, Overrides& o) {
         o.config_file = WriteFlagFile("[vendor]\nproductName = 5\n");
       },
       "cannot unmarshal vendor: 'productName' expected a string, got integer"},
      {"port negative",
       [this](Environment&, Overrides& o) {
         // -1 is a valid TOML integer, so the file loads and the value is refused only when the
         // server table is read.
         o.config_file = WriteFlagFile("[server]\nport = -1\n");
       },
       "getServer error: cannot unmarshal server: 'port' out of range: -1"},
      {"port as text",
       [this](Environment&, Overrides& o) {
         // A number written as text is not converted, even when it would be a valid port.
         o.config_file = WriteFlagFile("[server]\nport = \"80\"\n");
       },
       "getServer error: cannot unmarshal server: 'port' expected an integer, got string"},
  };
  // The cases edit env in place, so each round starts again from this copy; otherwise a replaced
  // tree or profile would leak into the next case.
  const Environment base = env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the working directory, which SetUp made only once, so it is made again before
    // the start.
    fs::remove_all(scratch.path());
    fs::create_directories(base.work_dir);
    env = base;
    Overrides o;
    c.prepare(env, o);
    helvox::Error err = Start(o);
    ASSERT_TRUE(err);
    // The three dots are cut off before comparing, so "app.toml:2:..." requires the file and the
    // line but leaves column and wording open.
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(err.Message().starts_with(c.text.substr(0, c.text.size() - 3))) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.text);
    }
    hlog::ResetToInitial();
  }
}

// Only data is given, so the other paths keep the profile's values. The root is put in front of
// the new path as well.
TEST_F(ConfigTest, CustomLayersMayMoveThePaths) {
  Overrides o;
  o.config_file = WriteFlagFile("[path.linux]\ndata = \"/srv/tarsel\"\n");
  ASSERT_FALSE(Start(o));
  EXPECT_EQ(CurrentPaths().Data, env.root + "/srv/tarsel");
  EXPECT_EQ(CurrentPaths().Log, env.root + "/var/log/Orbin/oxa");
}

TEST_F(ConfigTest, SettingsAccessorReadsAnyMergedKey) {
  Overrides o;
  o.config_file = WriteFlagFile("[events]\nurl = \"https://events.example/api\"\nretries = 3\n");
  ASSERT_FALSE(Start(o));
  EXPECT_EQ(*GetString("Events.URL"), "https://events.example/api");
  EXPECT_EQ(*GetInt("events.retries"), 3);
  EXPECT_EQ(*GetString("vendor.productName"), "oxa");
  EXPECT_EQ(*GetInt("log.file.max_size"), 10485760);
  EXPECT_EQ(*GetBool("log.file.compress"), true);
  EXPECT_EQ(*GetStringList("log.mode"), std::vector<std::string>{"file"});
  EXPECT_TRUE(Current().Has("cron.services_health_check.schedule"));

  // A missing key and a key of the wrong type are different errors: only the first is
  // ErrNoSetting, so a caller can fall back to a default without hiding a mistyped value.
  auto missing = GetString("events.ca_file");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(helvox::Is(missing.error(), ErrNoSetting));
  EXPECT_EQ(missing.error().Message(), "setting events.ca_file: no such setting");
  auto mistyped = GetString("events.retries");
  ASSERT_FALSE(mistyped);
  EXPECT_FALSE(helvox::Is(mistyped.error(), ErrNoSetting));
  EXPECT_EQ(mistyped.error().Message(), "setting events.retries: expected a string, got integer");
  EXPECT_FALSE(GetInt("log.mode"));
  // log.level is a text and has nothing beneath it; going deeper must give an error.
  EXPECT_FALSE(GetString("log.level.deeper"));
}

// A relative path comes back unchanged; only one that starts at "/" moves under the root.
TEST_F(ConfigTest, RootPrefixesAbsolutePaths) {
  ASSERT_FALSE(Start());
  EXPECT_EQ(Root(), env.root);
  EXPECT_EQ(Rooted("/sys/class/tty"), env.root + "/sys/class/tty");
  EXPECT_EQ(Rooted("lib/sdk"), "lib/sdk");
}

TEST(Environment, RootComesFromTarselRoot) {
  ASSERT_EQ(setenv("TARSEL_ROOT", "/tmp/board", 1), 0);
  Environment env = EnvironmentFromProcess();
  // Removed before the checks, so that a failure cannot leave it set for later tests and the last
  // line sees the process without it.
  unsetenv("TARSEL_ROOT");
  EXPECT_EQ(env.root, "/tmp/board");
  EXPECT_TRUE(env.work_dir.empty());
  EXPECT_TRUE(env.profile.empty());
  EXPECT_TRUE(env.tree.empty());
  EXPECT_EQ(EnvironmentFromProcess().root, "");
}

TEST(CreatePath, MakesParentsAndReportsFailures) {
  testsupport::ScratchDir dir;
  auto made = createPath(dir.Path("a/b/c"));
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, dir.Path("a/b/c"));
  EXPECT_TRUE(fs::is_directory(dir.Path("a/b/c")));
  // A folder that exists already counts as success, so callers may ask for the same path again.
  EXPECT_TRUE(createPath(dir.Path("a/b/c")));  // already there

  dir.Write("file", "x");
  auto failed = createPath(dir.Path("file/sub"));
  ASSERT_FALSE(failed);
  // The message names "file", the part of the path that stands in the way, and not the whole path
  // asked for.
  EXPECT_EQ(failed.error().Message(),
            "can't create path: mkdir " + dir.Path("file") + ": Not a directory");
  EXPECT_FALSE(createPath(""));
}

}  // namespace
}  // namespace tarsel::config
