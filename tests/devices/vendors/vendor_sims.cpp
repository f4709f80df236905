/*
 * Puts three scanner drivers behind one set of functions, so that the same tests can run against
 * each simulated vendor library. The simulations are copied into a scratch folder and loaded once,
 * and their control functions are taken from those loaded copies. For each test VendorTest enters
 * the folder and resets the chosen simulation, which leaves one scanner attached. OneScanner then
 * goes from plug-in to manager to device, and TearDown lets go of them before leaving the folder.
 */
#include "tests/devices/vendors/vendor_sims.hpp"

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "helvox/pkg/devices/scanners/dp/dp.hpp"
#include "helvox/pkg/devices/scanners/futronic/futronic.hpp"
#include "helvox/pkg/devices/scanners/ib/ib.hpp"
#include "helvox/pkg/sdk/library.hpp"
#include "tests/simsdk/simsdk.h"
#include "tests/simsdk/vendor/dpfpdd.h"
#include "tests/simsdk_ftr_ib/simftr.h"
#include "tests/simsdk_ftr_ib/simib.h"
#include "tests/support/scratch_dir.hpp"

namespace helvox::devices::scanners {

namespace {

namespace fs = std::filesystem;

struct Folder {
  // Declared first so that it is destroyed last, after the handles of the libraries loaded from
  // it.
  tarsel::testsupport::ScratchDir dir;
  std::shared_ptr<const sdk::Library> dp, ftr, ib;
};

// The name carries no path, so the caller must already be in the folder whose lib/ holds the copy.
std::shared_ptr<const sdk::Library> Load(const char* name) {
  auto lib = sdk::Library::Open(name);
  if (!lib.ok()) throw std::runtime_error(lib.error().Message());
  return *lib;
}

// lib/ with the simulated libraries, loaded from there as the drivers load them.
Folder& TheFolder() {
  // Built on the first call and kept to the end of the process, so the libraries stay loaded and
  // the function pointers taken from them stay valid.
  static std::unique_ptr<Folder> folder = [] {
    auto f = std::make_unique<Folder>();
    fs::create_directories(f->dir.Path("lib"));
    for (const char* name : {"libdpfpdd.so.3", "libdpfj.so.3"}) {
      fs::copy_file(fs::path(TARSEL_SIMSDK_DIR) / name, f->dir.Path(std::string("lib/") + name));
    }
    for (const char* name : {"libScanAPI.so", "libIBScanUltimate.so"}) {
      fs::copy_file(fs::path(TARSEL_SIMSDK_FTR_IB_DIR) / name,
                    f->dir.Path(std::string("lib/") + name));
    }
    // The current directory belongs to the whole process, so it is changed only for the loading
    // and then put back.
    fs::path previous = fs::current_path();
    fs::current_path(f->dir.path());
    f->dp = Load("libdpfpdd.so.3");
    f->ftr = Load("libScanAPI.so");
    f->ib = Load("libIBScanUltimate.so");
    fs::current_path(previous);
    return f;
  }();
  return *folder;
}

// A control function of a simulated library, resolved from the loaded copy
// (the test program does not link the simulations).
template <typename Fn>
Fn* Control(const std::shared_ptr<const sdk::Library>& lib, const char* name) {
  auto symbol = lib->Symbol(name);
  if (!symbol.ok()) throw std::runtime_error(symbol.error().Message());
  // The lookup yields a bare address; the signature comes entirely from Fn, and nothing checks
  // that the two agree.
  return reinterpret_cast<Fn*>(*symbol);
}
// Takes the type and the looked-up name from the same identifier, so they cannot drift apart.
// decltype does not evaluate its operand, so no reference to the function is left for the linker
// to resolve.
#define CONTROL(lib, fn) Control<decltype(fn)>(TheFolder().lib, #fn)

// N is deduced from the array, so a plain pointer does not compile. The last byte is never
// written: callers zero the struct first, and that zero ends a text that is too long.
template <size_t N>
void Put(char (&field)[N], const char* text) {
  std::strncpy(field, text, N - 1);
}

SimVendor Dp() {
  auto reset = CONTROL(dp, simdp_reset);
  auto add = CONTROL(dp, simdp_add_reader);
  auto waiting = CONTROL(dp, simdp_wait_blocked);
  auto finger = CONTROL(dp, simdp_finger_on);
  SimVendor v;
  v.name = "dp";
  // Captures the function pointers by value, as it runs long after Dp() has returned. Resetting
  // and adding belong together: OneScanner expects exactly one device.
  v.reset = [reset, add] {
    reset();
    dpfpdd_dev_info r{};
    // The struct carries its own size, which has to be filled in before the library reads it.
    r.size = sizeof r;
    Put(r.name, "sim-dp-1");
    Put(r.descr.serial_num, "DP-1");
    add(&r);
  };
  v.unplug = CONTROL(dp, simdp_unplug_all);
  v.plugin = [] { return std::make_unique<dp::Plugin>(); };
  v.capture_waiting = [waiting](int ms) { return waiting(ms) != 0; };
  v.finger_on = [finger](bool on) { finger(on ? 1 : 0); };
  v.last_placement = CONTROL(dp, simdp_last_placement);
  v.open_handles = CONTROL(dp, simdp_open_handles);
  v.faults = CONTROL(dp, simdp_faults);
  return v;
}

SimVendor Futronic() {
  auto reset = CONTROL(ftr, simftr_reset);
  auto attach = CONTROL(ftr, simftr_attach);
  auto detach = CONTROL(ftr, simftr_detach);
  auto polls = CONTROL(ftr, simftr_wait_polls);
  auto finger = CONTROL(ftr, simftr_finger);
  auto placement = CONTROL(ftr, simftr_last_placement);
  SimVendor v;
  v.name = "futronic";
  v.reset = [reset, attach] {
    reset();
    simftr_scanner s{};
    Put(s.name, "sim-ftr-1");
    // The image size has to match the dimensions: 320 * 480 gives 153600.
    s.width = 320, s.height = 480, s.image_size = 320 * 480;
    attach(0, &s);
  };
  v.unplug = [detach] { detach(0); };
  v.plugin = [] { return std::make_unique<futronic::Plugin>(); };
  // A polling capture has looked for a finger at least once since the reset.
  v.capture_waiting = [polls](int ms) { return polls(1, ms) != 0; };
  // This simulation takes 0 for a finger and -1 for none, so the bool cannot be passed on
  // directly. The first 0 is the slot that reset attached the scanner to.
  v.finger_on = [finger](bool on) { finger(0, on ? 0 : -1); };
  v.last_placement = [placement] { return placement(0); };
  v.open_handles = CONTROL(ftr, simftr_open_handles);
  v.faults = CONTROL(ftr, simftr_faults);
  return v;
}

SimVendor Ib() {
  auto reset = CONTROL(ib, simib_reset);
  auto attach = CONTROL(ib, simib_attach);
  auto detach = CONTROL(ib, simib_detach);
  auto fetches = CONTROL(ib, simib_wait_fetches);
  auto finger = CONTROL(ib, simib_finger_on);
  SimVendor v;
  v.name = "ib";
  v.reset = [reset, attach] {
    reset();
    simib_scanner s{};
    Put(s.serial, "IB-1");
    Put(s.product, "Columbo");
    attach(&s);
  };
  v.unplug = [detach] { detach(0); };
  v.plugin = [] { return std::make_unique<ib::Plugin>(); };
  // One image fetch is the sign that a capture is under way, where dp looks for a blocked wait and
  // futronic for a poll.
  v.capture_waiting = [fetches](int ms) { return fetches(1, ms) != 0; };
  v.finger_on = [finger](bool on) { finger(on ? 1 : 0); };
  v.last_placement = CONTROL(ib, simib_last_placement);
  v.open_handles = CONTROL(ib, simib_open_handles);
  v.faults = CONTROL(ib, simib_faults);
  return v;
}

}  // namespace

const std::vector<SimVendor>& SimVendors() {
  // Dp() calls TheFolder() while this list is being built, so the folder is complete first and is
  // destroyed after the list.
  static const std::vector<SimVendor> vendors = {Dp(), Futronic(), Ib()};
  return vendors;
}

void VendorTest::SetUp() {
  previous_dir_ = fs::current_path().string();
  // The test stays in the folder until TearDown, because the plug-in it creates looks for its
  // library from here.
  fs::current_path(TheFolder().dir.path());
  Vendor().reset();
}

void VendorTest::TearDown() {
  // The fixture object itself is destroyed only after TearDown, so without these two resets the
  // manager and plug-in would still exist after the directory has changed.
  manager_.reset();
  plugin_.reset();
  fs::current_path(previous_dir_);
}

const SimVendor& VendorTest::Vendor() const {
  for (const auto& v : SimVendors()) {
    if (v.name == GetParam()) return v;
  }
  // A parameter that matches no vendor throws, so a misspelt name cannot pass as a test that ran.
  throw std::runtime_error("no vendor " + GetParam());
}

DevicePtr VendorTest::OneScanner() {
  // Plug-in and manager are kept in members, so both stay alive while the test works with the
  // returned device.
  plugin_ = Vendor().plugin();
  auto service = plugin_->Init();
  EXPECT_TRUE(service.ok()) << service.error().Message();
  if (!service.ok()) return nullptr;
  manager_ = std::any_cast<std::shared_ptr<Manager>>(*service);
  auto devices = manager_->Devices();
  EXPECT_TRUE(devices.ok() && devices->size() == 1u);
  return devices.ok() && devices->size() == 1u ? devices->front() : nullptr;
}

// Makes the vendor the suffix of the test name in place of an index. GoogleTest accepts only
// letters, digits and underscores there, which "dp", "futronic" and "ib" satisfy.
std::string VendorName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace helvox::devices::scanners
