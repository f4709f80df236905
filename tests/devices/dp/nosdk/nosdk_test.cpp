// Start-up without the DigitalPersona libraries: no lib/ in the working
// directory and none on the system's library path. This program never loads
// the simulated libraries, which would otherwise be found by their names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helvox/pkg/plugins/plugin.hpp"
#include "tests/support/log_recorder.hpp"
#include "tests/support/scratch_dir.hpp"

namespace helvox::plugins {
namespace {

// A library that is not installed is a state of the board, not a fault: one
// info entry naming it, no error entry.
TEST(WithoutSdk, PluginManagerTellsTheMissingDpLibraryAndInitialisesTheOthers) {
  tarsel::testsupport::ScratchDir empty;
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(empty.path());
  tarsel::testsupport::ScopedLogRecorder log(log::Level::Trace);
  EXPECT_TRUE(New().Init().ok());
  std::filesystem::current_path(previous);

  std::vector<std::string> dp_lines;
  for (const auto& entry : log->Entries()) {
    if (entry.Get("plugin").value_or("") == "dp" ||
        entry.Get("error").value_or("").rfind("could not initialize dp:", 0) == 0) {
      EXPECT_EQ(entry.level, log::Level::Info) << entry.message;
      dp_lines.push_back(entry.message);
    }
  }
  ASSERT_EQ(dp_lines.size(), 1u);
  EXPECT_EQ(dp_lines[0], "plug-in dp not started: vendor library libdpfpdd.so.3 not installed");

  auto details = New().Details();
  EXPECT_EQ(details.at("dp")->status, model::PLUGIN_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(details.at("dp")->message, "could not initialize sdk");
  EXPECT_EQ(details.at("dpExtractor")->status, model::PLUGIN_STATUS_OK);
  EXPECT_EQ(details.at("suprema")->status, model::PLUGIN_STATUS_INCOMPATIBLE);
}

}  // namespace
}  // namespace helvox::plugins
