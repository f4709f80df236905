/*
 * Runs the futronic plug-in against the simulated libScanAPI.so and checks what an enumeration
 * reads, writes, lists and leaves open. A test attaches scanners to slots and sets their user
 * memories through Sim(), enumerates through the manager from Start(), then compares device IDs,
 * memory bytes, the call log and the open handles. The simulated library is shared by the whole
 * process, so tests that loop over cases reset it for each round. One test starts this binary
 * again to enumerate from a second process.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/devices/futronic/ftr_fixture.hpp"

extern char** environ;

namespace helvox::devices::scanners::futronic {
namespace {

using CallList = std::vector<std::string>;
using simsdk_ftr_ib::Count;

TEST(FtrErrorTest, TextAndShortName) {
  struct Case {
    uint32_t code;
    std::string text, name;
  };
  const Case cases[] = {
      {1460, "1460: FtrErrorTimeout", "FtrErrorTimeout"},
      // The library's codes are unsigned: the top half prints unsigned too.
      {0x80000005, "2147483653: Unknown Error", "2147483653"},
      {0xFFFFFFFF, "4294967295: Unknown Error", "4294967295"},
      {7, "7: Unknown Error", "7"},
      {0, "0: FtrErrorNoError", "FtrErrorNoError"},
      {0x20000013, "536870931: FtrErrorBadCallbackFunction", "FtrErrorBadCallbackFunction"},
  };
  for (const auto& c : cases) {
    // 0x80000005 is 2147483648 + 5 and must print as 2147483653; through a signed 32-bit type it
    // would come out negative. For a code without a name, Name() is the decimal number.
    Error err = FTRError::New(c.code);
    EXPECT_EQ(err.Message(), c.text);
    ASSERT_TRUE(As<FTRError>(err));
    EXPECT_EQ(As<FTRError>(err)->Name(), c.name);
  }
}

TEST(FtrModelTable, NamesAndUnknownCodes) {
  const std::pair<uint8_t, std::string> cases[] = {
      {0, "USB 1.1 device"},     {2, "Sweep scanner"}, {3, "3"},      {15, "FS64"}, {24, "FS64"},
      {23, "TYPE_80H_LFD_ONLY"}, {25, "25"},           {210, "FS98"}, {255, "255"},
  };
  // An unnamed code comes back as its number, and 15 and 24 share one name. The cast to int makes
  // a failure print the code as a number, since a uint8_t streams as a character.
  for (const auto& [code, name] : cases) EXPECT_EQ(FtrDeviceString(code), name) << int(code);
}

TEST_F(FtrTest, InitMakesNoLibraryCallAndHandsOutOneManager) {
  auto first = plugin_.Init();
  auto second = plugin_.Init();
  ASSERT_TRUE(first.ok() && second.ok());
  auto manager = std::any_cast<std::shared_ptr<devices::Manager>>(*first);
  EXPECT_EQ(manager, std::any_cast<std::shared_ptr<devices::Manager>>(*second));
  EXPECT_EQ(manager->Count(), 0);
  EXPECT_EQ(plugin_.Details(), (model::Plugin{model::PLUGIN_TYPE_DEVICE, model::PLUGIN_STATUS_OK,
                                              "futronic", "all good and fine", "13.7.3422.1466"}));
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(devices::Managers().contains("futronic"));
}

TEST_F(FtrTest, StoredSerialGivesTheIDAndNothingIsWritten) {
  const Serial stored = {0x40, 1, 2, 3, 0xfe, 0x00, 0x80};
  SetMemory("a", stored);
  auto scanner = Scanner("a");
  Sim().attach(5, &scanner);
  auto devices = Enumerate(*Start());
  ASSERT_EQ(devices.size(), 1u);
  // The zero byte in the stored serial counts too: IDOf hashes seven bytes by length, not up to a
  // terminator.
  EXPECT_EQ(devices[0]->ID(), IDOf(stored));
  // Only slot 5 is looked at; the scanner is opened just to be read.
  EXPECT_EQ(Calls(), (CallList{"ftrScanGetInterfaces", "ftrScanOpenDeviceOnInterface slot=5",
                               "ftrScanGetDeviceInfo slot=5 size=9",
                               "ftrScanGetVersion slot=5 size=28", "ftrScanGetImageSize slot=5",
                               "ftrScanRestore7Bytes slot=5", "ftrScanCloseDevice slot=5"}));
  EXPECT_EQ(Memory("a"), stored);
  EXPECT_EQ(Sim().open_handles(), 0);
}

TEST_F(FtrTest, EmptyMemoryGetsASerialWrittenOnce) {
  const Serial empties[] = {
      {}, {0x41, 0x40, 1, 2, 3, 4, 5}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
  // None of the three starts with the marker 0x40, and that makes them empty here; in the second,
  // the 0x40 in the next byte does not count.
  for (const Serial& empty : empties) {
    Sim().reset();
    // Needed after each reset, which puts the memory folder back to the environment's; without it
    // the memories would not land in this test's scratch folder.
    Sim().set_memory_dir(memories_.path().c_str());
    SetMemory("b", empty);
    auto scanner = Scanner("b");
    Sim().attach(0, &scanner);
    // A fresh plug-in per round, because a manager keeps its listed devices from one enumeration
    // to the next.
    Plugin plugin;
    auto manager = Start(plugin);
    auto first = Enumerate(*manager);
    ASSERT_EQ(first.size(), 1u);
    Serial written = Memory("b");
    EXPECT_EQ(written[0], kSerialMarker);
    EXPECT_NE(written, empty);
    EXPECT_EQ(first[0]->ID(), IDOf(written));
    EXPECT_EQ(Count(Calls(), "ftrScanSave7Bytes slot=0 40 "), 1);

    // After a power cycle the next enumeration reads the serial back.
    Sim().power_cycle();
    auto second = Enumerate(*manager);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(Count(Calls(), "ftrScanSave7Bytes"), 1);
    EXPECT_EQ(Memory("b"), written);
  }
}

// Draws are seeded by the clock: one seed gives one serial; two scanners met
// in one enumeration get different serials also when the clock stands still.
TEST_F(FtrTest, SerialDrawsAreSeededByTheClock) {
  auto serial_with_clock = [&](uint64_t now) {
    Sim().reset();
    Sim().set_memory_dir(memories_.path().c_str());
    // The runs share one memory, so it must be emptied first; a serial left from the earlier run
    // would be read back and nothing drawn.
    SetMemory("c", Serial{});
    auto scanner = Scanner("c");
    Sim().attach(1, &scanner);
    Plugin plugin(LoadApi, [now] { return now; });
    Enumerate(*Start(plugin));
    return Memory("c");
  };
  EXPECT_EQ(serial_with_clock(1'700'000'000'123'456'789),
            serial_with_clock(1'700'000'000'123'456'789));
  EXPECT_NE(serial_with_clock(1'700'000'000'123'456'789),
            serial_with_clock(1'700'000'000'123'456'790));

  Sim().reset();
  Sim().set_memory_dir(memories_.path().c_str());
  auto d = Scanner("d"), e = Scanner("e");
  Sim().attach(3, &d);
  Sim().attach(4, &e);
  // The clock stands at 42 for both scanners, so a generator seeded anew from it for each of them
  // would draw the same serial twice.
  Plugin frozen(LoadApi, [] { return uint64_t{42}; });
  auto devices = Enumerate(*Start(frozen));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_NE(Memory("d"), Memory("e"));
  EXPECT_NE(devices[0]->ID(), devices[1]->ID());
}

// The second process finds the serial that the first one wrote, also with
// the scanner on another slot, and writes nothing.
TEST_F(FtrTest, SecondProcessGetsTheSameID) {
  auto scanner = Scanner("shared");
  Sim().attach(2, &scanner);
  auto devices = Enumerate(*Start());
  ASSERT_EQ(devices.size(), 1u);
  Serial written = Memory("shared");
  ASSERT_EQ(written[0], kSerialMarker);

  std::string out = memories_.Path("child.out");
  std::string memory_env = "SIMFTR_MEMORY_DIR=" + memories_.path();
  std::string out_env = "FTR_CHILD_OUT=" + out;
  std::vector<char*> env;
  // The entries point into environ and into the two strings above, which have to stay alive and
  // unchanged until the spawn has returned.
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(memory_env.data());
  env.push_back(out_env.data());
  env.push_back(nullptr);
  // On Linux this link names the running binary, whatever path or working directory it was started
  // with.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=FtrChild.EnumeratesTheSharedScanner";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream in(out);
  std::string id;
  // If the child left no file, the read stops at id and saves stays -1, which cannot pass for zero
  // saves.
  int saves = -1;
  in >> id >> saves;
  EXPECT_EQ(id, devices[0]->ID());
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(Memory("shared"), written);
}

// Runs only as the child of SecondProcessGetsTheSameID.
class FtrChild : public FtrTest {};

TEST_F(FtrChild, EnumeratesTheSharedScanner) {
  const char* out = std::getenv("FTR_CHILD_OUT");
  // Without the variable this is an ordinary run of the suite, with no parent's scanner to look
  // for.
  if (out == nullptr) GTEST_SKIP() << "run by SecondProcessGetsTheSameID";
  // SetUp has pointed the library to a scratch folder of this process; the reset undoes that.
  Sim().reset();  // memories in $SIMFTR_MEMORY_DIR, the parent's
  auto scanner = Scanner("shared");
  Sim().attach(77, &scanner);
  auto devices = Enumerate(*Start());
  ASSERT_EQ(devices.size(), 1u);
  // The temporary stream is flushed and closed at the end of this statement, before the parent can
  // see the process end.
  std::ofstream(out) << devices[0]->ID() << " " << Count(Calls(), "ftrScanSave7Bytes") << "\n";
}

TEST_F(FtrTest, FailedEnumerationKeepsTheListAndClosesTheScanner) {
  struct Case {
    const char* function;
    int32_t result;
    uint32_t error;
    std::string text;
  };
  const Case cases[] = {
      {"ftrScanGetInterfaces", 0, 21, "could not query devices: 21: FtrErrorNotReady"},
      {"ftrScanOpenDeviceOnInterface", 0, 1234,
       "could open device for serial: 1234: FtrErrorPortUnreachable"},
      {"ftrScanGetDeviceInfo", 0, 87, "could get device info: 87: FtrErrorInvalidParameter"},
      {"ftrScanGetVersion", 2, 50, "could get version: 50: FtrErrorNotSupported"},
      {"ftrScanGetImageSize", 0, 1460, "could get image size: 1460: FtrErrorTimeout"},
      {"ftrScanGetImageSize", 0, 0x8000002A, "could get image size: 2147483690: Unknown Error"},
      {"ftrScanRestore7Bytes", 0, 0x20000011, "could get serial: 536870929: FtrErrorLibusbError"},
      {"ftrScanSave7Bytes", 0, 19, "could not save generated serial: 19: FtrErrorWriteProtect"},
  };
  for (const auto& c : cases) {
    Sim().reset();
    Sim().set_memory_dir(memories_.path().c_str());
    SetMemory("first", Serial{0x40, 1, 1, 1, 1, 1, 1});
    auto first = Scanner("first");
    Sim().attach(2, &first);
    Plugin plugin;
    auto manager = Start(plugin);
    auto listed = Enumerate(*manager);
    ASSERT_EQ(listed.size(), 1u);
    // A handle of its own on the listed device lets the count below show that a failed enumeration
    // closes its probe handles but not this one.
    ASSERT_TRUE(listed[0]->Open().ok());

    SetMemory("second", Serial{});  // empty
    auto second = Scanner("second");
    Sim().attach(7, &second);
    // The second scanner's call fails (the first one's passes).
    int32_t skip = std::string(c.function) == "ftrScanGetInterfaces" ||
                           std::string(c.function) == "ftrScanSave7Bytes"
                       ? 0
                       : 1;
    // The injection covers a single call, so the enumeration further down succeeds without a
    // reset.
    Sim().inject(c.function, skip, c.result, c.error);
    auto failed = manager->Devices();
    ASSERT_FALSE(failed.ok()) << c.function;
    EXPECT_EQ(failed.error().Message(), c.text);
    EXPECT_EQ(As<FTRError>(failed.error())->Code(), c.error);
    EXPECT_EQ(manager->Count(), 1) << c.function;
    EXPECT_EQ(Sim().open_handles(), 1) << c.function;     // the listed device's own handle only
    EXPECT_EQ(Memory("second"), Serial{}) << c.function;  // nothing written

    // The list is intact: the same object comes back.
    auto again = Enumerate(*manager);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0], listed[0]);
  }
}

TEST_F(FtrTest, RefreshKeepsObjectsAppendsNewOnesAndClosesAllWhenNoneIsFound) {
  auto a = Scanner("a"), b = Scanner("b");
  SetMemory("a", Serial{0x40, 'a'});
  SetMemory("b", Serial{0x40, 'b'});
  Sim().attach(10, &a);
  auto manager = Start();
  auto first = Enumerate(*manager);
  ASSERT_EQ(first.size(), 1u);
  Sim().attach(3, &b);  // a lower slot, but new: appended
  auto second = Enumerate(*manager);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], first[0]);
  EXPECT_EQ(second[1]->ID(), IDOf(Serial{0x40, 'b'}));

  ASSERT_TRUE(second[0]->Open().ok());
  ASSERT_TRUE(second[1]->Open().ok());
  Sim().detach(3);
  Sim().detach(10);
  auto none = Enumerate(*manager);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(manager->Count(), 0);
  EXPECT_EQ(Sim().open_handles(), 0);                            // every listed device was closed
  // The first enumeration probes slot 10, the second slots 3 and 10, as a listed scanner is probed
  // again; the third finds no slot to open.
  EXPECT_EQ(Count(Calls(), "ftrScanOpenDeviceOnInterface"), 5);  // three probes, two Opens
}

TEST_F(FtrTest, ExitEnumeratesAndClosesEveryDevice) {
  EXPECT_TRUE(plugin_.Exit().ok());  // not initialised: nothing happens
  EXPECT_TRUE(Calls().empty());

  auto scanner = Scanner("x");
  SetMemory("x", Serial{0x40, 'x'});
  Sim().attach(0, &scanner);
  auto manager = Start();
  auto devices = Enumerate(*manager);
  ASSERT_TRUE(devices[0]->Open().ok());

  // Exit enumerates first. When that fails the status stays OK, and Exit can be called again.
  Sim().inject("ftrScanGetInterfaces", 0, 0, 21);
  EXPECT_EQ(plugin_.Exit().Message(),
            "cannot exit plugin: could not query devices: 21: FtrErrorNotReady");
  EXPECT_EQ(plugin_.Details().status, model::PLUGIN_STATUS_OK);

  EXPECT_TRUE(plugin_.Exit().ok());
  // The scanner is still attached, so Exit itself closed the device, not an enumeration that found
  // none.
  EXPECT_EQ(Sim().open_handles(), 0);
  EXPECT_EQ(plugin_.Details().status, model::PLUGIN_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(plugin_.Details().message, "not initialized");
  // Still initialised: the same manager, and the record stays as it is.
  auto again = plugin_.Init();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::any_cast<std::shared_ptr<devices::Manager>>(*again), manager);
  EXPECT_EQ(plugin_.Details().message, "not initialized");
}

TEST_F(FtrTest, MissingLibraryFailsTheEnumerationNotInit) {
  // Init succeeds even with a loader that fails; the loader's error comes out of Devices(), behind
  // the enumeration's own prefix.
  Plugin plugin([] { return Result<ApiPtr>(Error::New("cannot load libScanAPI.so: gone")); });
  auto manager = Start(plugin);
  // Start returns null when Init fails, so this must hold before the dereference.
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->Devices().error().Message(),
            "could not query devices: cannot load libScanAPI.so: gone");
}

}  // namespace
}  // namespace helvox::devices::scanners::futronic
