/*
 * Sets up one environment for the whole test process: a scratch directory with copies of the
 * simulated libraries in lib/, and the control functions resolved from those copies. The first use
 * of TheEnv() builds it; after that SetUp() just changes into the directory and resets both
 * libraries, and TearDown() goes back. The libraries and their call logs are shared by the tests,
 * so what a test injects or reads holds until the next reset.
 */
#include "tests/devices/dp/sim_fixture.hpp"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "helvox/pkg/sdk/library.hpp"

namespace tarsel::testsupport {

namespace fs = std::filesystem;
namespace abi = helvox::devices::scanners::dp::abi;

namespace {

struct Env {
  ScratchDir dir;
  SimControls controls{};
};

// Fn is deduced from the slot, and the cast is not checked against the library, so name and slot
// must belong together. A missing symbol throws instead of leaving a null pointer to be called
// later.
template <typename Fn>
void Bind(const helvox::sdk::Library& lib, const char* name, Fn*& slot) {
  auto symbol = lib.Symbol(name);
  if (!symbol.ok()) throw std::runtime_error(symbol.error().Message());
  slot = reinterpret_cast<Fn*>(*symbol);
}

std::shared_ptr<const helvox::sdk::Library> Load(const char* name) {
  auto lib = helvox::sdk::Library::Open(name);
  if (!lib.ok()) throw std::runtime_error(lib.error().Message());
  return *lib;
}

// Copies the libraries into lib/ and resolves the control functions from
// the copies, loaded from that working directory (the drivers load the same
// objects later).
Env* MakeEnv() {
  auto* env = new Env();
  fs::create_directories(env->dir.Path("lib"));
  for (const char* name : {"libdpfpdd.so.3", "libdpfj.so.3"}) {
    fs::copy_file(fs::path(TARSEL_SIMSDK_DIR) / name, env->dir.Path(std::string("lib/") + name));
  }
  fs::path previous = fs::current_path();
  // Library::Open() looks in lib/ of the current directory, so the change has to come before the
  // two loads.
  fs::current_path(env->dir.path());
  auto dp = Load("libdpfpdd.so.3");
  auto fj = Load("libdpfj.so.3");
  fs::current_path(previous);
  SimControls& c = env->controls;
  Bind(*dp, "simdp_reset", c.dp_reset);
  Bind(*dp, "simdp_add_reader", c.dp_add_reader);
  Bind(*dp, "simdp_plug_after_query", c.dp_plug_after_query);
  Bind(*dp, "simdp_set_version", c.dp_set_version);
  Bind(*dp, "simdp_set_caps", c.dp_set_caps);
  Bind(*dp, "simdp_set_image", c.dp_set_image);
  Bind(*dp, "simdp_inject", c.dp_inject);
  Bind(*dp, "simdp_finger", c.dp_finger);
  Bind(*dp, "simdp_wait_blocked", c.dp_wait_blocked);
  Bind(*dp, "simdp_delay_next_capture", c.dp_delay_next_capture);
  Bind(*dp, "simdp_open_handles", c.dp_open_handles);
  Bind(*dp, "simdp_delay_open", c.dp_delay_open);
  Bind(*dp, "simdp_faults", c.dp_faults);
  Bind(*dp, "simdp_call_log", c.dp_call_log);
  Bind(*fj, "simdpfj_reset", c.fj_reset);
  Bind(*fj, "simdpfj_set_enroll_needed", c.fj_set_enroll_needed);
  Bind(*fj, "simdpfj_inject", c.fj_inject);
  Bind(*fj, "simdpfj_call_log", c.fj_call_log);
  return env;
}

Env& TheEnv() {
  // Built once, on first use; should MakeEnv() throw, the next call tries again.
  static std::unique_ptr<Env> env(MakeEnv());  // the folder goes at exit
  return *env;
}

std::vector<std::string> Lines(size_t (*copy)(char*, size_t)) {
  // The first call, with no buffer, asks for the length, and 1 is added for the terminator. A log
  // of "a\nb\n" has length 4, needs 5 bytes and gives the lines "a" and "b".
  std::string text(copy(nullptr, 0) + 1, '\0');
  copy(text.data(), text.size());
  std::vector<std::string> lines;
  // c_str() stops the copy at the terminator, which would otherwise show up as one more line.
  std::istringstream in(text.c_str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  // Longer texts are cut to N - 1 characters. The last byte is not written, so the field must be
  // zeroed beforehand, as Reader() does with info{}.
  std::strncpy(field, text.c_str(), N - 1);
}

}  // namespace

void SimSdkTest::SetUp() {
  previous_dir_ = fs::current_path().string();
  // WorkDir() may build the environment here, which changes the directory itself for a while; the
  // previous one is therefore saved first.
  fs::current_path(WorkDir());
  Sim().dp_reset();
  Sim().fj_reset();
}

void SimSdkTest::TearDown() { fs::current_path(previous_dir_); }

const SimControls& SimSdkTest::Sim() { return TheEnv().controls; }
const std::string& SimSdkTest::WorkDir() { return TheEnv().dir.path(); }

std::vector<std::string> SimSdkTest::DpCalls() { return Lines(Sim().dp_call_log); }
std::vector<std::string> SimSdkTest::FjCalls() { return Lines(Sim().fj_call_log); }

int SimSdkTest::Count(const std::vector<std::string>& calls, const std::string& prefix) {
  int n = 0;
  // Adds 1 for a line that begins with the prefix. A short prefix can cover several functions:
  // "dpfj_create_fmd_from_" counts both the raw and the fid calls.
  for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
  return n;
}

abi::dev_info SimSdkTest::Reader(const std::string& name, const std::string& serial) {
  abi::dev_info info{};
  info.size = sizeof info;
  Put(info.name, name);
  Put(info.descr.vendor_name, "Digital Persona, Inc.");
  Put(info.descr.product_name, "U.are.U 4500 Fingerprint Reader");
  Put(info.descr.serial_num, serial);
  info.id = {0x05ba, 0x000a};
  info.ver.hw_ver = {1, 2, 3};
  info.ver.fw_ver = {4, 5, 6};
  info.ver.bcd_revision = 0x0104;
  info.modality = abi::kModalityArea;
  info.technology = abi::kTechOptical;
  return info;
}

}  // namespace tarsel::testsupport
