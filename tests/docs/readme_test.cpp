// The README as a new user reads it: every setting its table names is one
// the program knows (no warning "unknown setting" for a documented key), and
// every command of its shell blocks runs as written: those that are safe
// here are run (in a scratch folder that has the build and the simulated
// fingerprint SDKs), the scripts that build or install are checked to exist,
// and each command of the command-line synopsis answers --help.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "pkg/config/known_keys.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/shell.hpp"

namespace {

std::string Readme() {
  std::ifstream in(std::string(TARSEL_SOURCE_DIR) + "/README.md");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The dotted keys in the first column of the README's settings table.
std::set<std::string> TableKeys(const std::string& readme) {
  std::set<std::string> keys;
  std::istringstream lines(readme);
  bool in = false;
  std::regex key(R"(`([a-z_]+(\.[a-z_]+)+)`)");
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("| Key | Default |", 0) == 0) {
      in = true;
      continue;
    }
    if (!in) continue;
    if (line.rfind("|", 0) != 0) break;
    std::string first = line.substr(1, line.find('|', 1) - 1);
    for (std::sregex_iterator it(first.begin(), first.end(), key), end; it != end; ++it) {
      keys.insert((*it)[1]);
    }
  }
  return keys;
}

TEST(Readme, EverySettingOfItsTableIsKnownToTheUnknownKeyCheck) {
  std::set<std::string> keys = TableKeys(Readme());
  ASSERT_GE(keys.size(), 20u) << "the settings table was not found";
  // The built-in profiles' keys are known as well; the table's keys beyond
  // them must be in the list.
  toml::table builtin = toml::parse_file(std::string(TARSEL_SOURCE_DIR) +
                                         "/configs/default/conf/app.toml");
  std::string layer;
  for (const std::string& k : keys) layer += k + " = 1\n";
  auto parsed = toml::parse(layer);
  std::set<std::string> unknown;
  for (const auto& u : tarsel::config::FindUnknownKeys(parsed, builtin)) unknown.insert(u.key);
  EXPECT_TRUE(unknown.empty())
      << "README names settings that pkg/config/known_keys.cpp does not know (add them there): "
      << ::testing::PrintToString(unknown);
}

namespace fs = std::filesystem;

struct Block {
  std::string lang;  // the info string: "sh", "toml", "" ...
  std::vector<std::string> lines;
};

std::vector<Block> FencedBlocks(const std::string& text) {
  std::vector<Block> blocks;
  std::istringstream lines(text);
  bool in = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("```", 0) == 0) {
      if (!in) blocks.push_back({line.substr(3), {}});
      in = !in;
      continue;
    }
    if (in) blocks.back().lines.push_back(line);
  }
  return blocks;
}

// The line without a trailing comment (" # ..." outside quotes).
std::string WithoutComment(const std::string& line) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#' && (i == 0 || line[i - 1] == ' ')) {
      std::string kept = line.substr(0, i);
      while (!kept.empty() && kept.back() == ' ') kept.pop_back();
      return kept;
    }
  }
  return line;
}

// The program a command line runs: its first word after VAR=value words
// and `export`; "" for a line of assignments.
std::string Program(const std::string& line) {
  std::istringstream words(line);
  std::string w;
  while (words >> w) {
    if (w == "export") continue;
    if (std::regex_match(w, std::regex(R"([A-Za-z_][A-Za-z0-9_]*=.*)"))) continue;
    return w;
  }
  return "";
}

tarsel::testsupport::Ran Shell(const std::string& script, const fs::path& cwd) {
  std::string file = (cwd / "readme-commands.sh").string();
  std::ofstream(file) << "set -eu\n" << script;
  return tarsel::testsupport::Shell("cd '" + cwd.string() + "' && timeout 120 bash '" + file + "'");
}

// Programs that need the real board, root or a running service: shown, not
// run here (the board test and the site guide cover them).
bool NeedsTheBoard(const std::string& program) {
  for (const char* p : {"sudo", "apt", "apt-get", "systemctl", "journalctl", "curl", "gpiodetect",
                        "gpioinfo", "udevadm", "dpkg"}) {
    if (program == p) return true;
  }
  return false;
}

TEST(Readme, ShellBlocksRunAsWritten) {
  tarsel::testsupport::ScratchDir scratch;
  const fs::path work = scratch.Path("repo");
  fs::create_directories(work / "lib");
  fs::create_directories(work / "run/sim/futronic");
  fs::create_directory_symlink(TARSEL_BINARY_DIR, work / "build");
  // As the simulated board puts them (scripts/sim).
  for (const char* lib : {"simsdk/libdpfpdd.so.3", "simsdk/libdpfj.so.3",
                          "simsdk_ftr_ib/libScanAPI.so", "simsdk_ftr_ib/libIBScanUltimate.so"}) {
    fs::copy_file(fs::path(TARSEL_BINARY_DIR) / lib, work / "lib" / fs::path(lib).filename());
  }

  std::string script;
  std::vector<std::string> shown, run;
  for (const Block& b : FencedBlocks(Readme())) {
    if (b.lang != "sh") continue;
    for (const std::string& raw : b.lines) {
      std::string line = WithoutComment(raw);
      if (line.find_first_not_of(' ') == std::string::npos) continue;
      std::string program = Program(line);  // "" for assignments and exports alone
      if (program.rfind("scripts/", 0) == 0 || program.rfind("bench/", 0) == 0) {
        // Builds, installs or runs for minutes: it must be there to be run.
        fs::path file = fs::path(TARSEL_SOURCE_DIR) / program;
        EXPECT_TRUE(fs::is_regular_file(file) && access(file.c_str(), X_OK) == 0)
            << "the README runs " << program << ", which is not an executable of the repository";
        shown.push_back(line);
      } else if (NeedsTheBoard(program)) {
        shown.push_back(line);
      } else {
        script += line + "\n";
        run.push_back(line);
      }
    }
  }
  ASSERT_GE(run.size(), 3u) << "no command of the README was run";
  auto r = Shell(script, work);
  EXPECT_EQ(r.status, 0) << "the README's commands, run in order:\n" << script << "\n---\n" << r.out;
  EXPECT_TRUE(fs::is_regular_file(work / "run/sim/finger.png")) << r.out;
  EXPECT_TRUE(fs::is_regular_file(work / "run/sim/finger.fmd")) << r.out;
}

// Each command of the synopsis exists: it answers --help with status 0.
TEST(Readme, EveryCommandOfTheSynopsisAnswersHelp) {
  std::vector<std::string> commands;
  for (const Block& b : FencedBlocks(Readme())) {
    for (const std::string& line : b.lines) {
      if (line.rfind("tarsel ", 0) != 0) continue;
      // "tarsel run      run in the foreground": the command, then what it does.
      std::istringstream words(line.substr(7, line.find("  ") - 7));
      std::string prefix, w;
      while (words >> w && w.find_first_of("[-<") != 0 && w != "flags:") {
        if (w.find('|') == std::string::npos) {
          prefix += (prefix.empty() ? "" : " ") + w;
          continue;
        }
        for (size_t at = 0, bar; at <= w.size(); at = bar + 1) {
          bar = std::min(w.find('|', at), w.size());
          commands.push_back(prefix + " " + w.substr(at, bar - at));
        }
        prefix.clear();
        break;
      }
      if (!prefix.empty()) commands.push_back(prefix);
    }
  }
  ASSERT_GE(commands.size(), 8u) << ::testing::PrintToString(commands);
  tarsel::testsupport::ScratchDir scratch;
  for (const std::string& c : commands) {
    auto r = Shell("TARSEL_ROOT='" + scratch.Path("root") + "' '" + TARSEL_BINARY_DIR +
                       "/tarsel' " + c + " --help >/dev/null\n",
                   scratch.path());
    EXPECT_EQ(r.status, 0) << "tarsel " << c << " --help\n" << r.out;
  }
}

// What a new user needs comes first: what it is, the two commands, the
// simulated board, installing at a site and troubleshooting; development,
// benchmarks and the emulated board after them. The troubleshooting table
// names the cases a technician meets.
TEST(Readme, LeadsWithWhatANewUserNeeds) {
  const std::string readme = Readme();
  const char* order[] = {"## Two commands",   "## The simulated board",   "## Install at a site",
                         "## Troubleshooting", "## Settings",              "## Command line",
                         "## Development",    "### Benchmarks",           "## The board (64-bit ARM)"};
  size_t last = 0;
  for (const char* heading : order) {
    size_t at = readme.find("\n" + std::string(heading) + "\n");
    ASSERT_NE(at, std::string::npos) << heading;
    EXPECT_GT(at, last) << heading << " comes too early";
    last = at;
  }
  EXPECT_NE(readme.find("`docs/install.md`"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(fs::path(TARSEL_SOURCE_DIR) / "docs/install.md"));
  const size_t from = readme.find("\n## Troubleshooting\n");
  const std::string table = readme.substr(from, readme.find("\n## ", from + 1) - from);
  for (const char* symptom : {"never gets ready", "door did not open", "415", "reader not present",
                              "clock not set", "refused while the events service is down"}) {
    EXPECT_NE(table.find(symptom), std::string::npos) << symptom;
  }
}

}  // namespace
