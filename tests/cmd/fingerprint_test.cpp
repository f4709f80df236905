// tarsel devices, capture and enroll as a field engineer runs them: the real
// binary in a scratch working directory whose lib/ holds the simulated
// DigitalPersona, Futronic and Integrated Biometrics libraries, configured
// through their SIMDP_*, SIMFTR_* and SIMIB_* variables.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
        if (!extractor && name == "libdpfj.so.3") continue;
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

TEST_F(FingerprintCommandTest, DevicesWithoutTheLibraryExitsWithOne) {
  auto table = Run({"devices"});
  EXPECT_EQ(table.status, 1) << table.output;
  EXPECT_TRUE(Contains(table.output, "dp: devices not listed: could not initialize sdk"))
      << table.output;
  auto json = Run({"devices", "--json"});
  EXPECT_EQ(json.status, 1);
  auto at = json.output.find("{\"plugins\"");
  ASSERT_NE(at, std::string::npos) << json.output;
  rapidjson::Document doc;
  doc.Parse(json.output.c_str() + at);
  ASSERT_FALSE(doc.HasParseError()) << json.output;
  for (const auto& p : doc["plugins"].GetArray()) {
    if (std::string(p["name"].GetString()) != "dp") continue;
    EXPECT_EQ(p["plugin"]["status"].GetInt(), helvox::model::PLUGIN_STATUS_NOT_INITIALIZED);
    EXPECT_FALSE(p.HasMember("devices"));
  }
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
  for (const auto& c :
       std::vector<Case>{{{"capture"}, "capture.png", helvox::model::IMAGE_FORMAT_PNG, true},
                         {{"capture", "--format", "bmp", "--out", "x.bmp"},
                          "x.bmp",
                          helvox::model::IMAGE_FORMAT_BMP,
                          true},
                         {{"capture", "--format", "jpeg"},
                          "capture.jpeg",
                          helvox::model::IMAGE_FORMAT_JPEG,
                          false}}) {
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
           {{"capture", "--format", "gif"}, "1", "--format"}}) {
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

// The simulated board's set-up: one scanner of each kind, a Futronic serial
// kept in SIMFTR_MEMORY_DIR from one run to the next, and a capture of each
// new kind written as PNG.
TEST_F(FingerprintCommandTest, OneScannerOfEachKind) {
  InstallLibraries();
  fs::create_directories(dir.Path("ftr"));
  std::vector<std::string> env{"SIMDP_READERS=1", "SIMFTR_SCANNERS=1", "SIMIB_SCANNERS=1",
                               "SIMFTR_MEMORY_DIR=" + dir.Path("ftr"), "SIMFTR_FINGER_MS=20",
                               "SIMIB_FINGER_MS=20"};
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
