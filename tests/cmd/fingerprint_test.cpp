// tarsel devices, capture and enroll as a field engineer runs them: the real
// binary in a scratch working directory whose lib/ holds the simulated
// DigitalPersona, Futronic and Integrated Biometrics libraries, configured
// through their SIMDP_*, SIMFTR_* and SIMIB_* variables.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spng.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "helvox/model/records.hpp"
#include "helvox/pkg/images/images.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarsel_process.hpp"

namespace tarsel::cmd {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::Outcome;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class FingerprintCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.Path("lib"));
    fs::create_directories(dir.Path("root"));
  }

  // The simulated DigitalPersona libraries, and those of every other vendor
  // built into a <build>/simsdk* folder, so that every plug-in can start.
  void InstallLibraries(bool extractor = true) {
    for (const auto& folder : fs::directory_iterator(TARSEL_BINARY_DIR)) {
      if (folder.path().filename().string().rfind("simsdk", 0) != 0) continue;
      for (const auto& f : fs::directory_iterator(folder.path())) {
        std::string name = f.path().filename().string();
        if (!f.is_regular_file() || name.find(".so") == std::string::npos) continue;
        if (!extractor && name.rfind("libdpfj.so", 0) == 0) continue;  // and its link name
        fs::copy_file(f.path(), dir.Path("lib/" + name), fs::copy_options::overwrite_existing);
      }
    }
  }

  // Runs tarsel with `args` and the extra environment `env`; `while_running`
  // gets its pid.
  Outcome Run(std::vector<std::string> args, std::vector<std::string> env = {},
              const std::function<void(pid_t)>& while_running = nullptr) {
    auto in_child = [&] {
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      setenv("TARSEL_ROOT", dir.Path("root").c_str(), 1);
      for (auto& e : env) putenv(e.data());
    };
    return testsupport::RunTarsel(std::move(args), in_child, while_running);
  }

  // Waits up to 10 s for `path` to contain `part`.
  bool WaitForText(const std::string& relative, const std::string& part) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (Contains(dir.Read(relative), part)) return true;
    }
    return false;
  }

  helvox::images::Picture Decoded(const std::string& relative, helvox::model::ImageFormat format) {
    helvox::model::Image image;
    image.format = format;
    image.data = dir.Read(relative);
    auto picture = helvox::images::Decode(&image);
    EXPECT_TRUE(picture.ok()) << relative << ": " << picture.error().Message();
    return picture.ok() ? *picture : helvox::images::Picture();
  }

  testsupport::ScratchDir dir;
};

// 0 when every plug-in started (or is for another platform) and answered.
int ExpectedStatus(const rapidjson::Document& doc) {
  for (const auto& p : doc["plugins"].GetArray()) {
    int status = p["plugin"]["status"].GetInt();
    if (status != helvox::model::PLUGIN_STATUS_OK &&
        status != helvox::model::PLUGIN_STATUS_INCOMPATIBLE) {
      return 1;
    }
    if (p.HasMember("error")) return 1;
    if (!p.HasMember("devices")) continue;
    for (const auto& d : p["devices"].GetArray()) {
      if (d.HasMember("error")) return 1;
    }
  }
  return 0;
}

TEST_F(FingerprintCommandTest, DevicesTableListsPluginsAndEveryScanner) {
  InstallLibraries();
  auto r = Run({"devices"}, {"SIMDP_READERS=2"});
  EXPECT_EQ(r.status, 0) << r.output;
  for (const char* part : {"PLUG-IN", "dp ", "dpExtractor", "PLUGIN_STATUS_OK", "1.2.3",
                           "all good and fine", "dp: 2 devices", "sim-dp-1", "sim-dp-2",
                           "SIMDP0002", "STATE_READY", "MODALITY_AREA", "resolutions 500 dpi"}) {
    EXPECT_TRUE(Contains(r.output, part)) << part << " missing from\n" << r.output;
  }
}

TEST_F(FingerprintCommandTest, DevicesJsonHoldsTheRecords) {
  InstallLibraries();
  auto r = Run({"devices", "--json"}, {"SIMDP_READERS=1"});
  rapidjson::Document doc;
  doc.Parse(r.output.c_str());
  ASSERT_FALSE(doc.HasParseError()) << r.output;
  EXPECT_EQ(r.status, ExpectedStatus(doc)) << r.output;
  EXPECT_EQ(r.status, 0) << "with every simulated library in lib/\n" << r.output;
  bool seen_dp = false, seen_extractor = false;
  for (const auto& p : doc["plugins"].GetArray()) {
    std::string name = p["name"].GetString();
    if (name == "dp") {
      seen_dp = true;
      EXPECT_EQ(p["plugin"]["status"].GetInt(), helvox::model::PLUGIN_STATUS_OK);
      EXPECT_STREQ(p["plugin"]["version"].GetString(), "1.2.3");
      ASSERT_EQ(p["devices"].Size(), 1u);
      const auto& d = p["devices"][0];
      EXPECT_EQ(std::string(d["id"].GetString()).size(), 36u);
      EXPECT_EQ(d["state"].GetInt(), helvox::model::STATE_READY);
      EXPECT_STREQ(d["description"]["name"].GetString(), "sim-dp-1");
      EXPECT_EQ(d["description"]["vendor_id"].GetInt(), 0x05ba);
      EXPECT_TRUE(d["capabilities"]["can_capture"].GetBool());
      EXPECT_EQ(d["capabilities"]["resolutions"][0].GetInt(), 500);
    }
    if (name == "dpExtractor") {
      seen_extractor = true;
      EXPECT_EQ(p["plugin"]["type"].GetInt(), helvox::model::PLUGIN_TYPE_EXTRACTOR);
      EXPECT_FALSE(p.HasMember("devices"));
    }
  }
  EXPECT_TRUE(seen_dp && seen_extractor) << r.output;
}

// A vendor library that is not installed is a state of the board: listed,
// exit 0. One that is installed but cannot start is a fault: exit 1, and
// capture reports it rather than "no fingerprint scanner found".
TEST_F(FingerprintCommandTest, DevicesListsVendorsNotInstalledAndFailsOnlyForFaults) {
  auto table = Run({"devices"});
  EXPECT_EQ(table.status, 0) << table.output;
  for (const char* part :
       {"dp: not installed (libdpfpdd.so.3 is neither in ./lib nor on the system's library path)",
        "futronic: not installed (libScanAPI.so", "ib: not installed (libIBScanUltimate.so"}) {
    EXPECT_TRUE(Contains(table.output, part)) << part << "\n" << table.output;
  }
  EXPECT_FALSE(Contains(table.output, "could not initialize dp")) << "no error entry\n"
                                                                   << table.output;

  auto json = Run({"devices", "--json"});
  EXPECT_EQ(json.status, 0) << json.output;
  rapidjson::Document doc;
  doc.Parse(json.output.c_str());
  ASSERT_FALSE(doc.HasParseError()) << json.output;
  for (const auto& p : doc["plugins"].GetArray()) {
    if (std::string(p["name"].GetString()) != "dp") continue;
    EXPECT_EQ(p["plugin"]["status"].GetInt(), helvox::model::PLUGIN_STATUS_NOT_INITIALIZED);
    EXPECT_STREQ(p["not_installed"].GetString(), "libdpfpdd.so.3");
    EXPECT_FALSE(p.HasMember("devices") || p.HasMember("error")) << json.output;
  }
  auto none = Run({"capture"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(Contains(none.output, "no fingerprint scanner found (not installed: "))
      << none.output;

  // Only the Futronic library installed: the others are listed, exit 0.
  fs::copy_file(fs::path(TARSEL_SIMSDK_FTR_IB_DIR) / "libScanAPI.so",
                dir.Path("lib/libScanAPI.so"));
  auto one = Run({"devices"}, {"SIMFTR_SCANNERS=1"});
  EXPECT_EQ(one.status, 0) << one.output;
  EXPECT_TRUE(Contains(one.output, "futronic: 1 device")) << one.output;
  EXPECT_TRUE(Contains(one.output, "dp: not installed")) << one.output;
  // The table's columns hold their widest text (the Futronic version is
  // long); a row of a plug-in without its library says so, not "OK".
  std::istringstream rows(one.output);
  size_t message_at = std::string::npos;
  for (std::string row; std::getline(rows, row) && !row.empty();) {
    if (row.rfind("PLUG-IN", 0) == 0) message_at = row.find("MESSAGE");
    if (row.rfind("futronic ", 0) == 0) {
      EXPECT_EQ(row.find("all good and fine"), message_at) << one.output;
    }
    if (row.rfind("dp ", 0) == 0) {
      EXPECT_TRUE(Contains(row, "not installed")) << row;
      EXPECT_EQ(row.find("libdpfpdd.so.3 not found"), message_at) << one.output;
    }
  }
  ASSERT_NE(message_at, std::string::npos) << one.output;

  // Installed but broken: a fault, also for capture.
  dir.Write("lib/libdpfpdd.so.3", "not a library");
  auto broken = Run({"devices"}, {"SIMFTR_SCANNERS=0"});
  EXPECT_EQ(broken.status, 1) << broken.output;
  EXPECT_TRUE(Contains(broken.output,
                       "dp: devices not listed: could not initialize sdk: cannot "
                       "load libdpfpdd.so.3"))
      << broken.output;
  auto capture = Run({"capture"}, {"SIMFTR_SCANNERS=0"});
  EXPECT_EQ(capture.status, 1);
  EXPECT_TRUE(Contains(capture.output,
                       "capture: can't list fingerprint scanners: dp: could not "
                       "initialize sdk: cannot load libdpfpdd.so.3"))
      << capture.output;
}

// Commands that use no scanner start no plug-in: a board without any vendor
// library prints nothing about them.
TEST_F(FingerprintCommandTest, CommandsWithoutScannersDoNotStartThePlugins) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"--version"},
                                        {"service", "--help"},
                                        {"devices", "--help"}}) {
    auto r = Run(args, {"SIMDP_LOG=" + dir.Path("calls.log")});
    EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.output;
    EXPECT_FALSE(Contains(r.output, "could not initialize")) << args[0] << "\n" << r.output;
    EXPECT_FALSE(Contains(r.output, "libdpfpdd")) << args[0] << "\n" << r.output;
  }
  // With the library installed, --help does not even load it.
  InstallLibraries();
  auto help = Run({"--help"}, {"SIMDP_LOG=" + dir.Path("calls.log")});
  EXPECT_EQ(help.status, 0);
  EXPECT_FALSE(dir.Exists("calls.log")) << dir.Read("calls.log");
}

// The same simulated capture written in every format decodes to the same
// 320x360 grey pixels.
TEST_F(FingerprintCommandTest, CaptureWritesTheSimulatedImageInEachFormat) {
  InstallLibraries();
  auto raw = Run({"capture", "--format", "raw", "--out", "f.raw"},
                 {"SIMDP_READERS=1", "SIMDP_FINGER_MS=20"});
  ASSERT_EQ(raw.status, 0) << raw.output;
  EXPECT_TRUE(Contains(raw.output, "image 320x360 pixels, 500 dpi, 8 bpp")) << raw.output;
  EXPECT_TRUE(Contains(raw.output, "written to f.raw")) << raw.output;
  std::string pixels = dir.Read("f.raw");
  ASSERT_EQ(pixels.size(), 320u * 360u);
  EXPECT_NE(pixels.find_first_not_of(pixels[0]), std::string::npos) << "a uniform image";

  struct Case {
    std::vector<std::string> args;
    std::string file;
    helvox::model::ImageFormat format;
    bool lossless;
  };
  for (const auto& c : std::vector<Case>{
           {{"capture"}, "capture.png", helvox::model::IMAGE_FORMAT_PNG, true},
           {{"capture", "--format", "bmp", "--out", "x.bmp"},
            "x.bmp",
            helvox::model::IMAGE_FORMAT_BMP,
            true},
           {{"capture", "--format", "jpeg"},
            "capture.jpeg",
            helvox::model::IMAGE_FORMAT_JPEG,
            false},
           // The extension names the format.
           {{"capture", "--out", "x.jpg"}, "x.jpg", helvox::model::IMAGE_FORMAT_JPEG, false},
           {{"capture", "--out", "y.BMP"}, "y.BMP", helvox::model::IMAGE_FORMAT_BMP, true}}) {
    auto r = Run(c.args, {"SIMDP_READERS=1", "SIMDP_FINGER_MS=20"});
    ASSERT_EQ(r.status, 0) << c.file << "\n" << r.output;
    auto picture = Decoded(c.file, c.format);
    EXPECT_EQ(picture.Width(), 320u) << c.file;
    EXPECT_EQ(picture.Height(), 360u) << c.file;
    if (c.lossless) {
      auto gray = picture.ToGray();
      EXPECT_TRUE(std::string(gray.begin(), gray.end()) == pixels) << c.file;
    }
  }
}

TEST_F(FingerprintCommandTest, CaptureRefusals) {
  InstallLibraries();
  struct Case {
    std::vector<std::string> args;
    std::string readers;
    std::string says;
  };
  for (const auto& c : std::vector<Case>{
           {{"capture"}, "0", "no fingerprint scanner found"},
           {{"capture"}, "2", "2 scanners attached, choose one with --device"},
           {{"capture", "--device", "nope"}, "1", "no scanner with ID nope"},
           {{"capture", "--timeout", "0.2"}, "1", "capture cancelled (time-out, no finger)"},
           // Ends before the capture is under way in the library: still cancelled.
           {{"capture", "--timeout", "0.001"}, "1", "capture cancelled (time-out, no finger)"},
           {{"capture", "--format", "gif"}, "1", "--format"},
           // Seconds that a deadline cannot hold are refused before anything starts.
           {{"capture", "--timeout", "1e20"},
            "1",
            "1e20 is not a number of seconds from 0 to 86400"},
           {{"capture", "--timeout", "nan"}, "1", "nan is not a number of seconds"},
           {{"capture", "--timeout", "inf"}, "1", "inf is not a number of seconds"},
           {{"capture", "--timeout", "-1"}, "1", "-1 is not a number of seconds"},
           {{"capture", "--out", "x.jpg", "--format", "png"},
            "1",
            "--out x.jpg names a jpeg file, not png"},
           {{"capture", "--out", "missing/x.png"},
            "1",
            "can't write missing/x.png: missing: No such file or directory"}}) {
    auto r = Run(c.args, {"SIMDP_READERS=" + c.readers});
    EXPECT_EQ(r.status, 1) << c.says << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, c.says)) << c.says << "\n" << r.output;
    EXPECT_FALSE(dir.Exists("capture.png")) << c.says;
  }
}

TEST_F(FingerprintCommandTest, CaptureOfAChosenScanner) {
  InstallLibraries();
  auto listing = Run({"devices", "--json"}, {"SIMDP_READERS=2"});
  rapidjson::Document doc;
  doc.Parse(listing.output.c_str());
  ASSERT_FALSE(doc.HasParseError()) << listing.output;
  std::string second;
  for (const auto& p : doc["plugins"].GetArray()) {
    if (std::string(p["name"].GetString()) == "dp") second = p["devices"][1]["id"].GetString();
  }
  ASSERT_FALSE(second.empty()) << listing.output;
  auto r = Run({"capture", "--device", second},
               {"SIMDP_READERS=2", "SIMDP_FINGER_MS=20", "SIMDP_LOG=" + dir.Path("calls.log")});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(dir.Read("calls.log"), "dpfpdd_open name=sim-dp-2"))
      << dir.Read("calls.log");
}

// Ctrl-C while the capture waits for a finger: the driver's Cancel ends it,
// the reader is closed, the status is 1, and the next capture works.
TEST_F(FingerprintCommandTest, SigintCancelsTheCaptureAndLeavesTheScannerReady) {
  InstallLibraries();
  std::string log = "SIMDP_LOG=" + dir.Path("calls.log");
  auto r = Run({"capture", "--timeout", "0"}, {"SIMDP_READERS=1", log}, [&](pid_t pid) {
    // The second capture call is the one that blocks for a finger.
    EXPECT_TRUE(WaitForText("calls.log", " buffer")) << dir.Read("calls.log");
    kill(pid, SIGINT);
  });
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(Contains(r.output, "capture cancelled (interrupted)")) << r.output;
  std::string calls = dir.Read("calls.log");
  auto cancel = calls.find("dpfpdd_cancel");
  ASSERT_NE(cancel, std::string::npos) << calls;
  EXPECT_NE(calls.find("dpfpdd_close", cancel), std::string::npos) << calls;
  EXPECT_FALSE(dir.Exists("capture.png"));

  auto again = Run({"capture"}, {"SIMDP_READERS=1", "SIMDP_FINGER_MS=20"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(Decoded("capture.png", helvox::model::IMAGE_FORMAT_PNG).Width(), 320u);
}

// Device IDs by plug-in name from the output of devices --json.
std::map<std::string, std::vector<std::string>> DeviceIds(const std::string& json) {
  std::map<std::string, std::vector<std::string>> ids;
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  if (doc.HasParseError() || !doc.HasMember("plugins")) return ids;
  for (const auto& p : doc["plugins"].GetArray()) {
    auto& list = ids[p["name"].GetString()];
    if (!p.HasMember("devices")) continue;
    for (const auto& d : p["devices"].GetArray()) list.push_back(d["id"].GetString());
  }
  return ids;
}

// Waits up to `limit` for process `pid` to end (a zombie, not yet reaped);
// kills it when it does not. The time it took.
std::chrono::milliseconds AwaitEnd(pid_t pid, std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
  };
  while (!ended()) {
    if (std::chrono::steady_clock::now() - start > limit) {
      kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// A library whose capture never ends, not even on cancel: the first Ctrl-C
// cancels, the second ends the command at once with 130.
TEST_F(FingerprintCommandTest, ASecondInterruptEndsACaptureThatNeverEnds) {
  InstallLibraries();
  for (const char* command : {"capture", "enroll"}) {
    fs::remove(dir.Path("calls.log"));
    std::chrono::milliseconds took{};
    auto r =
        Run({command},
            {"SIMDP_READERS=1", "SIMDP_CAPTURE_NEVER_ENDS=1", "SIMDP_LOG=" + dir.Path("calls.log")},
            [&](pid_t pid) {
              EXPECT_TRUE(WaitForText("calls.log", " buffer")) << dir.Read("calls.log");
              kill(pid, SIGINT);
              EXPECT_TRUE(WaitForText("calls.log", "dpfpdd_cancel")) << dir.Read("calls.log");
              std::this_thread::sleep_for(800ms);  // the command says it waits
              kill(pid, SIGINT);
              took = AwaitEnd(pid, 10s);
            });
    EXPECT_LT(took, 2s) << command;
    EXPECT_EQ(r.status, 130) << command << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, "waiting for the scanner to end its capture (Ctrl-C again"))
        << r.output;
    EXPECT_TRUE(Contains(r.output, "capture abandoned: interrupted again")) << r.output;
  }
  EXPECT_FALSE(dir.Exists("capture.png"));
  EXPECT_FALSE(dir.Exists("enroll.fmd"));
}

// The files keep the scanner's resolution (500 dpi), read back by a PNG
// decoder and by file(1); an unwritable --out is refused before the finger.
TEST_F(FingerprintCommandTest, CaptureFilesCarryTheResolution) {
  InstallLibraries();
  std::vector<std::string> env{"SIMDP_READERS=1", "SIMDP_FINGER_MS=20",
                               "SIMDP_LOG=" + dir.Path("calls.log")};
  for (const char* out : {"f.png", "f.bmp", "f.jpg"}) {
    auto r = Run({"capture", "--out", out}, env);
    ASSERT_EQ(r.status, 0) << out << "\n" << r.output;
  }
  std::string png = dir.Read("f.png");
  spng_ctx* ctx = spng_ctx_new(0);
  ASSERT_EQ(spng_set_png_buffer(ctx, png.data(), png.size()), 0);
  spng_phys phys{};
  EXPECT_EQ(spng_get_phys(ctx, &phys), 0);
  spng_ctx_free(ctx);
  EXPECT_EQ(phys.unit_specifier, 1);  // metre
  EXPECT_EQ(phys.ppu_x, 19685u);      // 500 dpi
  EXPECT_EQ(phys.ppu_y, 19685u);
  auto described = [&](const std::string& file) {
    std::string text;
    FILE* p = popen(("file -b " + dir.Path(file)).c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) text += buf;
    if (p) pclose(p);
    return text;
  };
  EXPECT_TRUE(Contains(described("f.jpg"), "density 500x500")) << described("f.jpg");
  EXPECT_TRUE(Contains(described("f.bmp"), "19685 x 19685")) << described("f.bmp");

  fs::remove(dir.Path("calls.log"));
  fs::create_directories(dir.Path("folder"));
  for (const char* out : {"missing/x.png", "folder"}) {
    auto r = Run({"capture", "--out", out}, env);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(Contains(r.output, std::string("capture: can't write ") + out)) << r.output;
  }
  EXPECT_FALSE(Contains(dir.Read("calls.log"), "dpfpdd_capture")) << dir.Read("calls.log");
}

// A vendor library in lib/ that needs a second one there and loads a third
// by bare name works, for the commands as for the service; a file of the
// working directory's lib/ never replaces one of our own libraries.
TEST_F(FingerprintCommandTest, AVendorBundleSplitOverSeveralLibrariesLoads) {
  for (const char* name :
       {"libdpfpdd.so.3", "libsimdpcore.so.1", "libsimdpextra.so.1", "libssl.so.3"}) {
    fs::copy_file(fs::path(TARSEL_SPLITSDK_DIR) / name, dir.Path(std::string("lib/") + name));
  }
  auto help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_FALSE(dir.Exists("IMPOSTOR_LOADED"));

  std::vector<std::string> env{"SIMDP_READERS=1", "SIMDP_FINGER_MS=20"};
  auto r = Run({"devices", "--json"}, env);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(DeviceIds(r.output)["dp"].size(), 1u) << r.output;
  auto capture = Run({"capture", "--format", "raw", "--out", "f.raw"}, env);
  EXPECT_EQ(capture.status, 0) << capture.output;
  EXPECT_EQ(dir.Read("f.raw").size(), 320u * 360u);
  EXPECT_FALSE(dir.Exists("IMPOSTOR_LOADED")) << "the working directory's libssl.so.3 was loaded";

  // Each part is needed: without them the vendor library cannot start.
  fs::remove(dir.Path("lib/libsimdpextra.so.1"));
  auto without_extra = Run({"devices"}, env);
  EXPECT_EQ(without_extra.status, 1);
  EXPECT_TRUE(Contains(without_extra.output, "libsimdpextra.so.1")) << without_extra.output;
  fs::remove(dir.Path("lib/libsimdpcore.so.1"));
  auto without_core = Run({"devices"}, env);
  EXPECT_EQ(without_core.status, 1);
  EXPECT_TRUE(Contains(without_core.output, "cannot load libdpfpdd.so.3: libsimdpcore.so.1"))
      << without_core.output;
}

TEST_F(FingerprintCommandTest, EnrollWritesTheTemplateAndShowsProgress) {
  InstallLibraries();
  auto r = Run({"enroll", "--out", "finger.fmd"}, {"SIMDP_READERS=1", "SIMDP_FINGER_MS=20"});
  EXPECT_EQ(r.status, 0) << r.output;
  for (int n = 1; n <= 4; ++n) {
    std::string line =
        "capture " + std::to_string(n) + " accepted, enroll_count " + std::to_string(n);
    EXPECT_TRUE(Contains(r.output, line)) << line << "\n" << r.output;
  }
  EXPECT_TRUE(Contains(r.output, "enroll_count 4, enough")) << r.output;
  EXPECT_FALSE(Contains(r.output, "capture 5")) << r.output;
  std::string fmd = dir.Read("finger.fmd");
  EXPECT_EQ(fmd.substr(0, 3), "FMR");
  EXPECT_TRUE(Contains(r.output, "enrollment template (" + std::to_string(fmd.size()) +
                                     " bytes) written to finger.fmd"))
      << r.output;
}

// A finger left on the scanner after each capture: on every vendor's scanner
// the enrollment asks for it to be lifted before each further capture, and
// still ends with a template (the scanners' own lift detection is covered by
// the device tests' finger-lift table).
TEST_F(FingerprintCommandTest, EnrollAsksToLiftAFingerThatStaysOn) {
  InstallLibraries();
  struct Case {
    const char* kind;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"dp", {"SIMDP_READERS=1", "SIMDP_FINGER_MS=20", "SIMDP_FINGER_HOLD_MS=400"}},
      {"futronic", {"SIMFTR_SCANNERS=1", "SIMFTR_FINGER_MS=20", "SIMFTR_FINGER_HOLD_MS=400"}},
      {"ib", {"SIMIB_SCANNERS=1", "SIMIB_FINGER_MS=20", "SIMIB_FINGER_HOLD_MS=400"}},
  };
  const std::string lift = "lift your finger from the scanner";
  for (const auto& c : cases) {
    auto r = Run({"enroll", "--out", std::string(c.kind) + ".fmd"}, c.env);
    EXPECT_EQ(r.status, 0) << c.kind << "\n" << r.output;
    size_t prompts = 0;
    for (size_t at = r.output.find(lift); at != std::string::npos; at = r.output.find(lift, at + 1)) {
      ++prompts;
    }
    EXPECT_EQ(prompts, 3u) << c.kind << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, "enroll_count 4, enough")) << c.kind << "\n" << r.output;
  }
}

TEST_F(FingerprintCommandTest, EnrollShowsTheFailedStep) {
  InstallLibraries(/*extractor=*/false);
  auto r = Run({"enroll"}, {"SIMDP_READERS=1", "SIMDP_FINGER_MS=20"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(Contains(r.output, "enroll: cannot start enroll: cannot load libdpfj.so.3"))
      << r.output;
  EXPECT_FALSE(dir.Exists("enroll.fmd"));

  InstallLibraries();
  auto interrupted =
      Run({"enroll"}, {"SIMDP_READERS=1", "SIMDP_LOG=" + dir.Path("calls.log")}, [&](pid_t pid) {
        EXPECT_TRUE(WaitForText("calls.log", " buffer")) << dir.Read("calls.log");
        kill(pid, SIGINT);
      });
  EXPECT_EQ(interrupted.status, 1) << interrupted.output;
  EXPECT_TRUE(Contains(interrupted.output, "enroll: capture cancelled (interrupted)"))
      << interrupted.output;
}

// The simulated board's set-up: one scanner of each kind, a Futronic serial
// kept in SIMFTR_MEMORY_DIR from one run to the next, and a capture of each
// new kind written as PNG.
TEST_F(FingerprintCommandTest, OneScannerOfEachKind) {
  InstallLibraries();
  fs::create_directories(dir.Path("ftr"));
  std::vector<std::string> env{"SIMDP_READERS=1",     "SIMFTR_SCANNERS=1",
                               "SIMIB_SCANNERS=1",    "SIMFTR_MEMORY_DIR=" + dir.Path("ftr"),
                               "SIMFTR_FINGER_MS=20", "SIMIB_FINGER_MS=20"};
  auto first = Run({"devices", "--json"}, env);
  EXPECT_EQ(first.status, 0) << first.output;
  auto ids = DeviceIds(first.output);
  for (const char* kind : {"dp", "futronic", "ib"}) {
    EXPECT_EQ(ids[kind].size(), 1u) << kind << "\n" << first.output;
  }
  ASSERT_EQ(ids["futronic"].size(), 1u);
  ASSERT_EQ(ids["ib"].size(), 1u);

  auto second = Run({"devices", "--json"}, env);
  EXPECT_EQ(DeviceIds(second.output)["futronic"], ids["futronic"]) << second.output;
  // Without the folder the serial lives and dies with the process.
  auto forgetful = Run({"devices", "--json"}, {"SIMFTR_SCANNERS=1"});
  EXPECT_NE(DeviceIds(forgetful.output)["futronic"], ids["futronic"]) << forgetful.output;

  struct Case {
    std::string kind;
    uint32_t width, height;
  };
  for (const auto& c : std::vector<Case>{{"futronic", 320, 480}, {"ib", 400, 500}}) {
    std::string file = c.kind + ".png";
    auto r = Run({"capture", "--device", ids[c.kind][0], "--out", file}, env);
    ASSERT_EQ(r.status, 0) << c.kind << "\n" << r.output;
    auto picture = Decoded(file, helvox::model::IMAGE_FORMAT_PNG);
    EXPECT_EQ(picture.Width(), c.width) << c.kind;
    EXPECT_EQ(picture.Height(), c.height) << c.kind;
  }
}

// The same configuration and logging set-up as run and service: a broken
// --config ends every one of them with the fatal entry and 255.
TEST_F(FingerprintCommandTest, CommandsLoadTheConfigurationFirst) {
  InstallLibraries();
  std::string broken = dir.Write("broken.toml", "this is = = not toml\n");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"devices"}, {"capture"}, {"enroll"}}) {
    args.insert(args.end(), {"--config", broken});
    auto r = Run(args, {"SIMDP_READERS=1", "SIMDP_FINGER_MS=20"});
    EXPECT_EQ(r.status, 255) << args[0] << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, "initConfig.NewContext error: ")) << args[0] << "\n" << r.output;
  }
  EXPECT_FALSE(dir.Exists("capture.png"));
  EXPECT_FALSE(dir.Exists("enroll.fmd"));
}

}  // namespace
}  // namespace tarsel::cmd
