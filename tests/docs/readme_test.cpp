// The README as a new user reads it: every setting its table names is one
// the program knows (no warning "unknown setting" for a documented key).
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "pkg/config/known_keys.hpp"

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

}  // namespace
