// Values that the guides other than the board guide state and the code
// decides: the suprema plug-in's record (docs/fingerprint.md) and the health
// report's text for a missing reader (docs/server.md).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "helvox/model/records.hpp"
#include "helvox/pkg/devices/scanners/suprema/suprema.hpp"
#include "pkg/terminal/tty/device.hpp"

namespace {

std::string Page(const std::string& name) {
  std::ifstream in(std::string(TARSEL_SOURCE_DIR) + "/docs/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FingerprintGuide, SupremaPluginReadsAsDocumented) {
  std::smatch m;
  std::string page = Page("fingerprint.md");
  std::regex stated(
      R"re(`suprema`[^`]*`PLUGIN_STATUS_INCOMPATIBLE` \((\d+)\), message "([^"]+)",\s+version "([^"]+)")re");
  ASSERT_TRUE(std::regex_search(page, m, stated)) << "docs/fingerprint.md names suprema's record";

  auto& plugin = helvox::devices::scanners::suprema::New();
  ASSERT_TRUE(plugin.Init().ok());
  const auto& record = plugin.Details();
  EXPECT_EQ(record.name, helvox::devices::scanners::suprema::kName);
  EXPECT_EQ(record.status, helvox::model::PLUGIN_STATUS_INCOMPATIBLE);
  EXPECT_EQ(std::stoi(m[1]), static_cast<int>(record.status));
  EXPECT_EQ(m[2], record.message);
  EXPECT_EQ(m[3], record.version);
}

TEST(ServerGuide, MissingReaderErrorIsTheReadersOwnText) {
  std::string page = Page("server.md");
  std::string text = tarsel::terminal::tty::ErrReaderAbsent.Message();
  EXPECT_NE(page.find("`" + text + "` while it is not plugged in"), std::string::npos) << text;
}

}  // namespace
