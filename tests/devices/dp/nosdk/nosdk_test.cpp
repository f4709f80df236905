// Start-up without the DigitalPersona libraries: no lib/ in the working
// directory and none on the system's library path. This program never loads
// the simulated libraries, which would otherwise be found by their names.
#include <gtest/gtest.h>

#include <filesystem>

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

  auto errors = log->AtLevel(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "");
  std::string error = errors[0].Get("error").value_or("");
  const std::string prefix =
      "could not initialize dp: could not initialize sdk: cannot load libdpfpdd.so.3: ";
  EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
  EXPECT_NE(error.find("cannot open shared object file"), std::string::npos) << error;

  auto details = New().Details();
  EXPECT_EQ(details.at("dp")->status, model::PLUGIN_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(details.at("dp")->message, "could not initialize sdk");
  EXPECT_EQ(details.at("dpExtractor")->status, model::PLUGIN_STATUS_OK);
  EXPECT_EQ(details.at("suprema")->status, model::PLUGIN_STATUS_INCOMPATIBLE);
}

}  // namespace
}  // namespace helvox::plugins
