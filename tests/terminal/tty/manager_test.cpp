/*
 * Checks how a manager turns the USB serial ports of a sysfs tree into devices whose identifiers
 * follow the port path. The ManagerTest fixture supplies the trees and an opener that only logs,
 * so devices can be opened without hardware. Devices() scans the tree and brings the stored list
 * up to date, while Count() reports the size of that list without scanning. Tests plug and unplug
 * readers between scans, then look at the returned objects, the log entries and the number of
 * closed ports. The last two tests cover where the paths come from and the manager shared by the
 * process.
 */
#include "pkg/terminal/tty/manager.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/log_recorder.hpp"
#include "tests/support/sysfs_fixture.hpp"
#include "tests/terminal/tty/fake_port.hpp"

namespace tarsel::terminal::tty {
namespace {

namespace fs = std::filesystem;
namespace log = helvox::log;
using helvox::devices::DeviceList;
using testsupport::ScopedLogRecorder;
using testsupport::SerialKind;
using testsupport::SysfsFixture;
using testsupport::UsbReaderSpec;

// Written out as literals, so a change in how identifiers are derived fails here instead of
// passing unnoticed.
constexpr const char* kEntryID = "9a58e45b-620b-52d6-a3c9-927e7b08fe8f";   // port path 1.2
constexpr const char* kExitID = "cb4a66ac-c0be-583b-a20d-dfc1b3c5520d";    // port path 1.4
constexpr const char* kNoPathID = "e129f27c-5103-5c5c-844b-cdf0a15e160d";  // empty path

// Fields not named here keep the defaults of the spec; tests change them on the result before
// adding the reader.
UsbReaderSpec Reader(const std::string& port_path, SerialKind kind, const std::string& node) {
  UsbReaderSpec spec;
  spec.port_path = port_path;
  spec.kind = kind;
  spec.node = node;
  return spec;
}

class ManagerTest : public ::testing::Test {
 protected:
  // Must run before the first scan: a manager without settings falls back to /sys and /dev of the
  // host. Non-empty environment variables win over these settings, so they have to be unset while
  // the tests run.
  void SetUp() override { manager.SetPaths(fx.SysfsRoot(), fx.DevDir()); }

  // Uses EXPECT because the ASSERT macros return without a value and so need a void function.
  // After a failure the caller gets an empty list and goes on.
  DeviceList Enumerate() {
    auto devices = manager.Devices();
    EXPECT_TRUE(devices.ok()) << devices.error().Message();
    return devices.ok() ? *devices : DeviceList{};
  }
  static std::vector<std::string> IDs(const DeviceList& list) {
    std::vector<std::string> ids;
    for (const auto& d : list) ids.push_back(d->ID());
    return ids;
  }

  SysfsFixture fx;
  // Declared before the manager, whose opener keeps a pointer to it: members are destroyed in
  // reverse order, so the log outlives the manager.
  FakePortLog ports;
  Manager manager{FakeOpener(&ports)};
};

TEST_F(ManagerTest, IdentifiersDependOnlyOnThePortPath) {
  struct Case {
    const char* port_path;
    SerialKind kind;
    const char* node;
    const char* id;
  };
  // Node and kind vary while the path stays, and the identifier must not move. The ttyGS0 case
  // shows that the node's name need not start with ttyACM or ttyUSB either.
  const Case cases[] = {
      {"1.2", SerialKind::CdcAcm, "ttyACM0", kEntryID},
      {"1.2", SerialKind::UsbSerial, "ttyUSB0", kEntryID},
      {"1.2", SerialKind::UsbSerial, "ttyUSB7", kEntryID},
      {"1.4", SerialKind::CdcAcm, "ttyACM3", kExitID},
      {"1.4", SerialKind::UsbSerial, "ttyUSB1", kExitID},
      {"1.4", SerialKind::CdcAcm, "ttyGS0", kExitID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    // Each case gets its own tree and manager, so that readers and stored devices of an earlier
    // case cannot affect the list.
    SysfsFixture tree;
    Manager fresh;
    fresh.SetPaths(tree.SysfsRoot(), tree.DevDir());
    std::string node = tree.AddUsbReader(Reader(c.port_path, c.kind, c.node));
    auto devices = fresh.Devices();
    ASSERT_TRUE(devices.ok()) << devices.error().Message();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0]->ID(), c.id);
    auto description = (*devices)[0]->Description();
    ASSERT_TRUE(description.ok());
    EXPECT_EQ(description->name, node);
  }
}

TEST_F(ManagerTest, TakesEveryUSBPortAndSkipsTheOthers) {
  ScopedLogRecorder log(log::Level::Debug);
  fx.AddVirtualTerminal("tty0");
  fx.AddPlatformPort("ttyS0");
  // Added in the opposite order of the expected result, so that insertion order cannot pass for
  // name order: ttyACM0 sorts before ttyUSB0.
  fx.AddUsbReader(Reader("1.4", SerialKind::UsbSerial, "ttyUSB0"));
  fx.AddUsbReader(Reader("1.2", SerialKind::CdcAcm, "ttyACM0"));

  DeviceList devices = Enumerate();
  // In the order of the port names.
  EXPECT_EQ(IDs(devices), (std::vector<std::string>{kEntryID, kExitID}));
  EXPECT_EQ(manager.Count(), 2);

  auto paths = log->WithMessage("using device path");
  ASSERT_EQ(paths.size(), 2u);
  // In this message "port" holds the port path; in the "found serial device" message it holds the
  // node.
  EXPECT_EQ(paths[0].Get("port"), "1.2");
  EXPECT_EQ(paths[1].Get("port"), "1.4");
  EXPECT_TRUE(paths[0].context.empty());
  EXPECT_EQ(paths[0].level, log::Level::Debug);
}

TEST_F(ManagerTest, NamesTheKindOfReaderByExactIDs) {
  struct Case {
    const char* vid;
    const char* pid;
    const char* message;
  };
  // Both IDs must match as a pair and letter case counts: "067B" is not "067b", and 0483 with 2303
  // mixes halves of two known pairs.
  const Case cases[] = {
      {"0483", "5740", "found serial device QR USB COM"},
      {"067b", "2303", "found serial device QR COM"},
      {"067B", "2303", "found serial device QR Unknown"},
      {"0483", "2303", "found serial device QR Unknown"},
      {"1a86", "7523", "found serial device QR Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    SysfsFixture tree;
    Manager fresh;
    fresh.SetPaths(tree.SysfsRoot(), tree.DevDir());
    UsbReaderSpec spec = Reader("1.2", SerialKind::UsbSerial, "ttyUSB0");
    spec.vid = c.vid;
    spec.pid = c.pid;
    spec.serial = "QR-77";
    std::string node = tree.AddUsbReader(spec);
    ScopedLogRecorder log(log::Level::Debug);
    ASSERT_TRUE(fresh.Devices().ok());
    auto found = log->WithMessage(c.message);
    ASSERT_EQ(found.size(), 1u);
    // Compared as an ordered list, so the order of the context fields is checked as well as their
    // values.
    std::vector<std::pair<std::string, std::string>> context;
    for (const auto& f : found[0].context) context.emplace_back(f.key, f.value);
    EXPECT_EQ(context,
              (std::vector<std::pair<std::string, std::string>>{
                  {"device", "serial"}, {"uid", kEntryID}, {"port", node}, {"serial", "QR-77"}}));
  }
}

TEST_F(ManagerTest, PortsWithoutAPathShareTheEmptyPathIdentifier) {
  // Two different causes lead to the same empty path: this reader has no devpath file, the next
  // one belongs to another subsystem.
  UsbReaderSpec no_devpath = Reader("1.2", SerialKind::CdcAcm, "ttyACM0");
  no_devpath.with_devpath = false;
  fx.AddUsbReader(no_devpath);
  UsbReaderSpec other = Reader("1.3", SerialKind::CdcAcm, "ttyACM1");
  other.subsystem = "usb-misc";
  fx.AddUsbReader(other);

  DeviceList devices = Enumerate();
  // Both have the same identifier; the list holds the first.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->ID(), kNoPathID);
  EXPECT_EQ(devices[0]->Description()->name, fx.DevDir() + "/ttyACM0");
}

TEST_F(ManagerTest, RepeatedEnumerationKeepsObjectsAndFollowsPlugging) {
  fx.AddUsbReader(Reader("1.2", SerialKind::CdcAcm, "ttyACM0"));
  DeviceList first = Enumerate();
  ASSERT_EQ(first.size(), 1u);
  // Opened before the next scan, so that replacing the object would lose an open port.
  ASSERT_TRUE(first[0]->Open().ok());

  fx.AddUsbReader(Reader("1.4", SerialKind::UsbSerial, "ttyUSB0"));
  DeviceList second = Enumerate();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], first[0]);  // the same object, still open
  EXPECT_EQ(second[1]->ID(), kExitID);

  // A device leaves the list in two ways. While another port is still found, the missing one is
  // dropped without a close, so the count stays 0. When a scan finds no port at all, the device
  // still listed is closed, which makes it 1.
  fx.RemovePort("ttyACM0");
  DeviceList third = Enumerate();
  EXPECT_EQ(third, DeviceList{second[1]});
  EXPECT_EQ(ports.closed, 0);  // vanished, not closed

  ASSERT_TRUE(third[0]->Open().ok());
  fx.RemovePort("ttyUSB0");
  EXPECT_TRUE(Enumerate().empty());
  EXPECT_EQ(manager.Count(), 0);
  EXPECT_EQ(ports.closed, 1);  // the one still listed was closed
}

TEST_F(ManagerTest, RepeatedEnumerationDescribesAPortOnlyWhenItShowsUp) {
  ScopedLogRecorder log(log::Level::Debug);
  fx.AddUsbReader(Reader("1.2", SerialKind::CdcAcm, "ttyACM0"));
  for (int pass = 0; pass < 3; ++pass) Enumerate();
  EXPECT_EQ(log->WithMessage("using device path").size(), 1u);
  EXPECT_EQ(log->WithMessage("found serial device QR USB COM").size(), 1u);

  // Plugged in again under another node: described again, once.
  fx.RemovePort("ttyACM0");
  fx.AddUsbReader(Reader("1.2", SerialKind::CdcAcm, "ttyACM1"));
  // The recorder is not cleared in between, so the 2 below is one message for each node over six
  // scans.
  for (int pass = 0; pass < 3; ++pass) Enumerate();
  EXPECT_EQ(log->WithMessage("using device path").size(), 2u);
}

// The controller enumerates every 2 s: with nothing plugged or unplugged a
// pass writes nothing at all, even at trace level.
TEST_F(ManagerTest, APassThatFindsNothingNewIsSilent) {
  ScopedLogRecorder log(log::Level::Trace);
  fx.AddUsbReader(Reader("1.2", SerialKind::CdcAcm, "ttyACM0"));
  fx.AddUsbReader(Reader("1.4", SerialKind::UsbSerial, "ttyUSB0"));
  DeviceList first = Enumerate();
  ASSERT_EQ(first.size(), 2u);
  // Drops the messages of the first scan, which described both readers; what is recorded from here
  // on comes from later scans.
  log->Clear();
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(Enumerate(), first);
  // The streamed text is evaluated only if the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(log->Entries().empty()) << log->Entries().front().message << " "
                                      << log->Entries().front().Get("operation").value_or("");

  fx.AddUsbReader(Reader("1.3", SerialKind::CdcAcm, "ttyACM1"));  // a change is told
  EXPECT_EQ(Enumerate().size(), 3u);
  EXPECT_EQ(log->WithMessage("using device path").size(), 1u);
}

TEST_F(ManagerTest, NoUSBPortGivesAnEmptyListWithoutError) {
  fx.AddPlatformPort("ttyS0");
  fx.AddVirtualTerminal("console");
  EXPECT_EQ(manager.Count(), 0);
  EXPECT_TRUE(Enumerate().empty());
  EXPECT_EQ(manager.Count(), 0);
}

TEST_F(ManagerTest, FailuresLeaveTheStoredListAsItWas) {
  fx.AddUsbReader(Reader("1.2", SerialKind::CdcAcm, "ttyACM0"));
  DeviceList before = Enumerate();
  ASSERT_EQ(before.size(), 1u);

  fx.AddUsbReader(Reader("1.4", SerialKind::UsbSerial, "ttyUSB0"));
  // For this kind of reader the link that is read lies in the ttyUSB0 directory, one level below
  // the interface.
  fs::path converter = fs::canonical(fs::path(fx.UsbDeviceDir("1.4")) / "1-1.4:1.0" / "ttyUSB0");
  fs::remove(converter / "subsystem");
  auto broken = manager.Devices();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "could not get device path: Can't determine real path of " +
                                          converter.string() +
                                          "/subsystem: No such file or directory");
  // One unreadable port fails the whole scan: the new reader is not added and the earlier one
  // stays, so the count is still 1.
  EXPECT_EQ(manager.Count(), 1);

  manager.SetPaths(fx.Dir() + "/nowhere", "");
  auto unlisted = manager.Devices();
  ASSERT_FALSE(unlisted.ok());
  // Only the start of the message is compared; rfind with position 0 can match nowhere but at the
  // beginning.
  EXPECT_EQ(unlisted.error().Message().rfind("could not list serial ports: ", 0), 0u)
      << unlisted.error().Message();
  EXPECT_EQ(manager.Count(), 1);
}

TEST_F(ManagerTest, EmptyDevpathFailsTheEnumeration) {
  UsbReaderSpec spec = Reader("1.2", SerialKind::CdcAcm, "ttyACM0");
  fx.AddUsbReader(spec);
  // A devpath file without content is an error, whereas a missing one gives the empty path.
  std::ofstream(fx.UsbDeviceDir("1.2") + "/devpath", std::ios::trunc).close();
  auto result = manager.Devices();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "could not get device path: EOF");
}

TEST(ManagerPaths, SettingsAndEnvironment) {
  ::unsetenv(kSysfsRootEnv);
  ::unsetenv(kDevDirEnv);
  Manager manager;
  EXPECT_EQ(manager.EffectivePaths().sysfs_root, "/sys");
  EXPECT_EQ(manager.EffectivePaths().dev_dir, "/dev");
  // An empty argument leaves that path as it was, so the two calls together set both paths.
  manager.SetPaths("/srv/sys", "");
  EXPECT_EQ(manager.EffectivePaths().sysfs_root, "/srv/sys");
  EXPECT_EQ(manager.EffectivePaths().dev_dir, "/dev");
  manager.SetPaths("", "/srv/dev");
  EXPECT_EQ(manager.EffectivePaths().sysfs_root, "/srv/sys");
  EXPECT_EQ(manager.EffectivePaths().dev_dir, "/srv/dev");

  ::setenv(kSysfsRootEnv, "/board/sys", 1);
  ::setenv(kDevDirEnv, "", 1);  // empty: not set
  // The same manager sees variables set after it was built, so they are looked up on each call. A
  // non-empty variable beats the setting: "/board/sys" replaces "/srv/sys", while the empty one
  // leaves "/srv/dev" in force.
  EXPECT_EQ(manager.EffectivePaths().sysfs_root, "/board/sys");
  EXPECT_EQ(manager.EffectivePaths().dev_dir, "/srv/dev");
  ::unsetenv(kSysfsRootEnv);
  ::unsetenv(kDevDirEnv);
}

TEST(ManagerSingleton, OneManagerForTheProcess) {
  std::vector<Manager*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element through a reference. The vector has its full size
  // beforehand, so no element moves, and the joins make the results readable.
  for (auto& s : seen) threads.emplace_back([&s] { s = New().get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<Manager*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(New().get(), seen[0]);
}

}  // namespace
}  // namespace tarsel::terminal::tty
