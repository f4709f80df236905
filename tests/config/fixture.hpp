// Shared fixture of the configuration tests: a simulated file system under a
// scratch folder (root/ for the absolute paths, work/ as working directory)
// and the pendrix profile, whatever profile this build carries.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "helvox/pkg/log/file_writer.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/config/config.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::config {

// Keeps the file lines of every entry it is given.
class CaptureWriter : public helvox::log::Writer {
 public:
  void Write(const helvox::log::Entry& e) override {
    std::lock_guard lock(mu_);
    lines_.push_back(helvox::log::FormatJSONLine(e));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.root = scratch.Path("root");
    env.work_dir = scratch.Path("work");
    env.profile = "pendrix";
    std::filesystem::create_directories(env.work_dir);
  }
  // Leaves the logger as the next test expects it, and closes the log file
  // (waiting for its clean-up) before the scratch folder goes.
  void TearDown() override { helvox::log::ResetToInitial(); }

  helvox::Error Start(Overrides overrides = {}) { return NewContext(overrides, env); }

  // The custom file of the configuration folder, app.toml of the working
  // directory and a file for --config.
  std::string WriteCustom(std::string_view toml) {
    return scratch.Write("root/etc/Orbin/oxa/app.toml", toml);
  }
  std::string CustomPath() { return scratch.Path("root/etc/Orbin/oxa/app.toml"); }
  std::string WriteWork(std::string_view toml) { return scratch.Write("work/app.toml", toml); }
  std::string WriteFlagFile(std::string_view toml) { return scratch.Write("cli/given.toml", toml); }
  // Everything the log file holds so far ("" when there is none).
  std::string LogText() { return scratch.Read("root/var/log/Orbin/oxa/error.log"); }

  static void WaitForLogCleanup() {
    for (const auto& w : helvox::log::GetWriters()) {
      if (auto* f = dynamic_cast<helvox::log::FileWriter*>(w.get())) f->WaitForCleanup();
    }
  }

  testsupport::ScratchDir scratch;
  Environment env;
};

}  // namespace tarsel::config
