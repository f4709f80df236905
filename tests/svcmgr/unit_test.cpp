// Units as the real systemd reads them: every unit that Install writes for a
// table of awkward argument and path shapes must pass `systemd-analyze
// verify`. The executable sits in a folder named after the shape, and verify
// checks that the decoded ExecStart= path is an executable file, so a wrong
// quoting of the shape fails the test rather than passing unnoticed.
#include "pkg/svcmgr/unit.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/svcmgr/svcmgr.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/shell.hpp"

namespace tarsel::svcmgr {
namespace {
namespace fs = std::filesystem;

using testsupport::Ran;
using testsupport::Shell;

// A word for /bin/sh: single-quoted.
std::string Sh(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class NoProgram : public Program {
 public:
  helvox::Error Start() override { return {}; }
  helvox::Error Stop() override { return {}; }
};

class SystemdUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v systemd-analyze").status != 0) {
      FAIL() << "systemd-analyze is missing: run scripts/setup (Debian package systemd)";
    }
    fs::create_directories(fs::path(scratch.path()) / "units");
    std::string fake = scratch.Write("systemctl", "#!/bin/sh\nexit 0\n");
    fs::permissions(fake, fs::perms::owner_all);
  }
  void TearDown() override { SetPaths(Paths{}); }

  // Installs a unit whose executable, working directory, writable folder and
  // arguments all carry `shape`; returns the unit's path. systemd runs no
  // executable whose path holds quotes or backslashes: with such a shape
  // Install must refuse it, and the unit then runs one from a plain folder.
  std::string InstallFor(const std::string& shape) {
    fs::path folder = fs::path(scratch.path()) / ("d-" + shape);
    fs::create_directories(folder);
    std::ofstream(folder / "tarsel") << "#!/bin/sh\nexit 0\n";
    fs::permissions(folder / "tarsel", fs::perms::owner_all);
    std::string exe = (folder / "tarsel").string();
    if (shape.find_first_of("\"'\\") != std::string::npos) {
      SetPaths({scratch.Path("units"), scratch.Path("systemctl"), exe});
      auto svc = Service::New(&program, Config{"oxa", "", "", {}, "", {}, {}});
      helvox::Error err = svc.value()->Install();
      EXPECT_TRUE(err) << "executable " << exe;
      EXPECT_TRUE(fs::is_empty(scratch.Path("units")));
      exe = (fs::path(scratch.path()) / "d-plain" / "tarsel").string();
    }
    SetPaths({scratch.Path("units"), scratch.Path("systemctl"), exe});
    Config c{"oxa",
             "Orbin - " + shape,
             "description " + shape,
             {"run", shape, "--config=" + shape + ".toml", "--level=" + shape},
             folder.string(),
             {},
             {folder.string(), scratch.path()}};
    auto svc = Service::New(&program, c);
    EXPECT_TRUE(svc.ok());
    helvox::Error err = svc.value()->Install();
    EXPECT_FALSE(err) << err.Message();
    return svc.value()->UnitPath();
  }

  testsupport::ScratchDir scratch;
  NoProgram program;
};

TEST_F(SystemdUnitTest, VerifyAcceptsEveryArgumentShape) {
  const std::string long_name(200, 'L');
  const std::string shapes[] = {
      "plain",  // first: the folder other shapes fall back to
      "two words",
      "100%",
      "%n%%i",
      "$HOME",
      "${HOME}$",
      "double\"quote",
      "single'quote",
      "back\\slash",
      "semi;colon",
      "T\xc3\xbcr\xc3\xb6"
      "ffner \xe2\x86\x92 \xe9\x96\x80",  // non-ASCII (UTF-8)
      long_name + "/" + long_name + "/" + long_name + "/" + long_name,
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(::testing::PrintToString(shape));
    std::string unit = InstallFor(shape);
    Ran verify = Shell("systemd-analyze verify " + Sh(unit));
    EXPECT_EQ(verify.status, 0) << verify.out << "\n" << scratch.Read("units/oxa.service");
    EXPECT_EQ(verify.out, "") << "systemd warned about the unit";

    // WorkingDirectory= is read like the path of ConditionPathIsDirectory=
    // (specifiers expanded, no quoting): the encoded folder must name the
    // folder itself.
    fs::path folder = fs::path(scratch.path()) / ("d-" + shape);
    auto encoded = PathValue(folder.string());
    ASSERT_TRUE(encoded.ok()) << encoded.error().Message();
    Ran condition =
        Shell("systemd-analyze condition " + Sh("ConditionPathIsDirectory=" + encoded.value()));
    EXPECT_EQ(condition.status, 0) << condition.out;
    fs::remove(unit);
  }
}

// A board without a real-time clock starts with its clock in the past: the
// service starts after time synchronisation where there is one, but does not
// pull it in, so a board without network still starts.
TEST_F(SystemdUnitTest, OrderedAfterTimeSyncWithoutWaitingForIt) {
  std::string unit = InstallFor("plain");
  Ran verify = Shell("systemd-analyze verify " + Sh(unit));
  EXPECT_EQ(verify.status, 0) << verify.out;
  std::istringstream text(scratch.Read("units/oxa.service"));
  bool after = false;
  for (std::string line; std::getline(text, line);) {
    bool names_it = line.find("time-sync.target") != std::string::npos;
    if (line.starts_with("After=") && names_it) after = true;
    EXPECT_FALSE(names_it && (line.starts_with("Wants=") || line.starts_with("Requires=")))
        << line;
  }
  EXPECT_TRUE(after) << scratch.Read("units/oxa.service");
}

TEST_F(SystemdUnitTest, ControlCharactersAndBytesOutsideUtf8AreEscapedInArguments) {
  EXPECT_EQ(ExecWord("a\xff"
                     "b"),
            "\"a\\xffb\"");
  fs::path folder = fs::path(scratch.path()) / "d";
  fs::create_directories(folder);
  std::ofstream(folder / "tarsel") << "#!/bin/sh\n";
  fs::permissions(folder / "tarsel", fs::perms::owner_all);
  SetPaths({scratch.Path("units"), scratch.Path("systemctl"), (folder / "tarsel").string()});
  Config c{"oxa",
           "Orbin",
           "d",
           {"run", "\xff\xfe", "x\xc3", "tab\there", "line\nbreak", "", "trailing\\"},
           folder.string(),
           {},
           {}};
  auto svc = Service::New(&program, c);
  ASSERT_TRUE(svc.ok());
  ASSERT_FALSE(svc.value()->Install());
  Ran verify = Shell("systemd-analyze verify " + Sh(svc.value()->UnitPath()));
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(verify.out, "");
}

// The exposure systemd-analyze security gives the unit file `path` (named
// `name`); negative when it gives none.
double Exposure(const std::string& path, const std::string& name) {
  Ran r = Shell("systemd-analyze security --offline=true --no-pager " + Sh(path));
  const std::string label = "Overall exposure level for " + name + ": ";
  auto at = r.out.find(label);
  if (at == std::string::npos) {
    ADD_FAILURE() << r.out;
    return -1;
  }
  return std::atof(r.out.c_str() + at + label.size());
}

// The hardened unit's exposure as systemd rates it; a change that loosens
// the sandbox past the limit shows here. A plain unit is the yardstick.
TEST_F(SystemdUnitTest, SecurityExposureAtMostTwoAndAHalf) {
  double exposure = Exposure(InstallFor("plain"), "oxa.service");
  EXPECT_GT(exposure, 0.0);
  EXPECT_LE(exposure, 2.5);
  std::string plain = scratch.Write("plain.service", "[Service]\nExecStart=/bin/true\n");
  EXPECT_GT(Exposure(plain, "plain.service"), 9.0);
}

}  // namespace
}  // namespace tarsel::svcmgr
