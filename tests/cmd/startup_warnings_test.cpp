// What a technician sees of a mistake in the configuration: the real tarsel
// binary started with a broken custom file, an unknown key or an unknown log
// level says so on standard error and, where logging is on, in the log file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarsel_process.hpp"

namespace tarsel::cmd {
namespace {
namespace fs = std::filesystem;

// A file that cannot be opened gives "", the same as an empty one, so the check for a silent log
// also holds when no log file was made.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Case {
  const char* name;
  const char* custom;                // /etc/Orbin/oxa/app.toml, "" for none
  const char* work;                  // ./app.toml, "" for none
  std::vector<std::string> args;     // after the command
  std::vector<std::string> stderr_has;
  bool in_log;                       // the log file has them too
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StartupWarningsTest : public ::testing::TestWithParam<Case> {};

TEST_P(StartupWarningsTest, ReachStandardErrorAndTheLog) {
  const Case& c = GetParam();
  testsupport::ScratchDir scratch;
  const fs::path root = scratch.Path("root"), work = scratch.Path("work");
  fs::create_directories(work);
  // An empty text means the file is not created at all, which is not the same as an empty
  // configuration file.
  if (*c.custom) scratch.Write("root/etc/Orbin/oxa/app.toml", c.custom);
  if (*c.work) scratch.Write("work/app.toml", c.work);
  std::vector<std::string> args = {"service"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // Both the relative app.toml and the absolute paths have to land in the scratch folder, hence a
  // working directory and a root for the run.
  auto out = testsupport::RunTarsel(args, [&] {
    (void)!chdir(work.c_str());
    setenv("TARSEL_ROOT", root.c_str(), 1);
  });
  // A mistake in these layers must not stop the command, so every case expects status 0.
  ASSERT_EQ(out.status, 0) << out.output;
  const std::string log = ReadAll(root / "var/log/Orbin/oxa/error.log");
  for (const std::string& text : c.stderr_has) {
    EXPECT_NE(out.output.find(text), std::string::npos) << text << "\n" << out.output;
    if (c.in_log) {
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
  }
  // With logging off the log has to be wholly empty; lacking the expected texts would not be
  // enough.
  if (!c.in_log) {
    EXPECT_EQ(log, "");
  }
}

// Matched as a substring, so the scratch root printed in front does not matter. "[log" fills
// columns 1 to 4, and the missing bracket is noticed at column 5.
const std::string kCustom = "/etc/Orbin/oxa/app.toml:1:5: Error while parsing table header";

// The last case shows that a broken custom file does not keep the working directory's file from
// being read: its level "debg" is still judged, and both complaints reach standard error.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, StartupWarningsTest,
    ::testing::Values(
        Case{"BrokenCustomFile", "[log\nlevel = \"Info\"\n", "", {},
             {"cannot load config: ", kCustom, "configuration file skipped"}, true},
        Case{"BrokenWorkingDirectoryFile", "", "level = [1,\n", {},
             {"cannot load config: app.toml:1:13: Error while parsing array", "configuration file skipped"}, true},
        Case{"UnknownKeyOneEditAway", "", "[events]\n\nulr = \"https://x.example\"\n", {},
             {"app.toml", "events.ulr", "unknown setting ignored; did you mean events.url?"},
             true},
        Case{"UnknownKeyWithoutHint", "[gadget]\ncolour = 1\n", "", {},
             {"/etc/Orbin/oxa/app.toml", "gadget.colour", "unknown setting ignored"}, true},
        Case{"UnknownLevelOnTheCommandLine", "", "", {"--level", "information"},
             {"log level \"information\" is not one of trace, debug, info, warn, error, fatal, "
              "panic: logging is off"},
             false},
        Case{"UnknownLevelInTheFileBesideABrokenOne", "[log\n", "[log]\nlevel = \"debg\"\n", {},
             {"log level \"debg\" is not one", kCustom}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Known settings in every layer say nothing, whatever their case.
TEST(StartupWarnings, KnownSettingsSayNothing) {
  testsupport::ScratchDir scratch;
  const fs::path root = scratch.Path("root"), work = scratch.Path("work");
  fs::create_directories(work);
  scratch.Write("root/etc/Orbin/oxa/app.toml",
                "[Events]\nURL = \"https://x.example\"\n[log.file]\nmax_size = 1000\n");
  scratch.Write("work/app.toml", "[offline]\npolicy = \"deny\"\n[server]\nip = \"10.0.0.5\"\n");
  auto out = testsupport::RunTarsel({"service"}, [&] {
    (void)!chdir(work.c_str());
    setenv("TARSEL_ROOT", root.c_str(), 1);
  });
  EXPECT_EQ(out.status, 0);
  // Looks for the mark of a warning instead of one text, so a warning of another kind fails the
  // test too.
  EXPECT_EQ(out.output.find("WRN"), std::string::npos) << out.output;
}

}  // namespace
}  // namespace tarsel::cmd
