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

TEST(WithoutSdk, PluginManagerLogsTheDpFailureAndInitialisesTheOthers) {
  tarsel::testsupport::ScratchDir empty;
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(empty.path());
  tarsel::testsupport::ScopedLogRecorder log(log::Level::Trace);
  EXPECT_TRUE(New().Init().ok());
  std::filesystem::current_path(previous);

  // One entry for the dp plug-in (other vendors' plug-ins log their own).
  const std::string prefix =
      "could not initialize dp: could not initialize sdk: cannot load libdpfpdd.so.3: ";
  std::vector<std::string> dp_errors;
  for (const auto& entry : log->AtLevel(log::Level::Error)) {
    std::string error = entry.Get("error").value_or("");
    if (error.rfind("could not initialize dp:", 0) != 0) continue;
    EXPECT_EQ(entry.message, "");
    dp_errors.push_back(error);
  }
  ASSERT_EQ(dp_errors.size(), 1u);
  EXPECT_EQ(dp_errors[0].rfind(prefix, 0), 0u) << dp_errors[0];
  EXPECT_NE(dp_errors[0].find("cannot open shared object file"), std::string::npos) << dp_errors[0];

  auto details = New().Details();
  EXPECT_EQ(details.at("dp")->status, model::PLUGIN_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(details.at("dp")->message, "could not initialize sdk");
  EXPECT_EQ(details.at("dpExtractor")->status, model::PLUGIN_STATUS_OK);
  EXPECT_EQ(details.at("suprema")->status, model::PLUGIN_STATUS_INCOMPATIBLE);
}

}  // namespace
}  // namespace helvox::plugins
