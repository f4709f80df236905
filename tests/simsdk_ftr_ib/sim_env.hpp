// Test side of the simulated libraries: each test program copies its library
// into lib/ of a scratch working directory, once, and runs its tests there,
// so that the driver loads it the way it loads the real one; the control
// functions are resolved from that same loaded object.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "helvox/pkg/sdk/library.hpp"
#include "tests/support/scratch_dir.hpp"

namespace simsdk_ftr_ib {

struct SimEnv {
  tarsel::testsupport::ScratchDir dir;
  std::shared_ptr<const helvox::sdk::Library> library;
};

// The process's scratch folder with lib/<file>, and the library loaded from it.
inline SimEnv& Env(const char* file) {
  namespace fs = std::filesystem;
  static std::unique_ptr<SimEnv> env = [file] {
    auto e = std::make_unique<SimEnv>();
    fs::create_directories(e->dir.Path("lib"));
    fs::copy_file(fs::path(TARSEL_SIMSDK_FTR_IB_DIR) / file,
                  e->dir.Path(std::string("lib/") + file));
    fs::path previous = fs::current_path();
    fs::current_path(e->dir.path());
    auto lib = helvox::sdk::Library::Open(file);
    fs::current_path(previous);
    if (!lib.ok()) throw std::runtime_error(lib.error().Message());
    e->library = *lib;
    return e;
  }();
  return *env;
}

template <typename Fn>
void Bind(const helvox::sdk::Library& lib, const char* name, Fn*& slot) {
  auto symbol = lib.Symbol(name);
  if (!symbol.ok()) throw std::runtime_error(symbol.error().Message());
  slot = reinterpret_cast<Fn*>(*symbol);
}

// A call log as lines.
inline std::vector<std::string> Lines(size_t (*copy)(char*, size_t)) {
  std::string text(copy(nullptr, 0) + 1, '\0');
  copy(text.data(), text.size());
  std::vector<std::string> lines;
  std::istringstream in(text.c_str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines that start with `prefix`.
inline int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// Runs every test in the working directory of Env(file).
class InSimDir : public ::testing::Test {
 protected:
  explicit InSimDir(const char* file) : file_(file) {}
  void SetUp() override {
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(Env(file_).dir.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }
  const helvox::sdk::Library& Library() const { return *Env(file_).library; }

 private:
  const char* file_;
  std::string previous_;
};

}  // namespace simsdk_ftr_ib
