// Readers that are unplugged and plugged in again, over pseudo-terminals
// behind the fixture's sysfs tree: a hang-up at any step closes the reader,
// every open finds the node of the reader's port path afresh, and a port is
// held against every other opener.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>

#include "helvox/pkg/core/uuid.hpp"
#include "pkg/terminal/tty/manager.hpp"
#include "tests/support/sysfs_fixture.hpp"
#include "tests/terminal/tty/fake_port.hpp"

namespace tarsel::terminal::tty {
namespace {

using namespace std::chrono_literals;
using CaptureResult = Result<std::vector<model::Image>>;
using helvox::devices::DevicePtr;
using testsupport::PtyPair;
using testsupport::SysfsFixture;
using testsupport::UsbReaderSpec;

constexpr auto kHang = 10s;

class ReplugTest : public ::testing::Test {
 protected:
  void SetUp() override { manager.SetPaths(fx.SysfsRoot(), fx.DevDir()); }
  void TearDown() override {
    for (auto& d : devices) (void)d->Close();
  }

  // Plugs a reader in at `port_path` under node `node` (ttyACM*).
  PtyPair& Plug(const std::string& port_path, const std::string& node) {
    auto pty = std::make_unique<PtyPair>();
    UsbReaderSpec spec;
    spec.port_path = port_path;
    spec.node = node;
    spec.node_target = pty->SlavePath();
    fx.AddUsbReader(spec);
    ptys[port_path] = std::move(pty);
    return *ptys[port_path];
  }
  void Unplug(const std::string& port_path, const std::string& node) {
    ptys.at(port_path)->CloseMaster();
    fx.RemovePort(node);
  }

  DevicePtr Find(const std::string& port_path) {
    auto list = manager.Devices();
    EXPECT_TRUE(list.ok());
    if (!list.ok()) return nullptr;
    for (auto& d : *list) {
      if (d->ID() == helvox::UUIDv5(port_path)) {
        devices.push_back(d);
        return d;
      }
    }
    ADD_FAILURE() << "no reader at " << port_path;
    return nullptr;
  }

  // One capture on `device`, with `code` sent once the capture reads.
  std::string CaptureOn(const DevicePtr& device, const std::string& port_path,
                        const std::string& code) {
    int base = gate.Reads();
    auto capture = std::async(std::launch::async, [device] { return device->Capture(); });
    if (!gate.WaitForReads(base + 1)) {
      (void)device->Close();
      return "<never read>";
    }
    ptys.at(port_path)->Write(code + "\r");
    if (capture.wait_for(kHang) != std::future_status::ready) {
      (void)device->Close();
      return "<hung>";
    }
    auto result = capture.get();
    if (!result.ok()) return "<error: " + result.error().Message() + ">";
    return (*result)[0].data;
  }

  SysfsFixture fx;
  std::map<std::string, std::unique_ptr<PtyPair>> ptys;
  ReadGate gate;
  Manager manager{GatedOpener(&gate)};
  std::vector<DevicePtr> devices;
};

TEST_F(ReplugTest, HangUpBetweenCapturesClosesTheReaderAndItComesBack) {
  Plug("1.2", "ttyACM0");
  DevicePtr entry = Find("1.2");
  ASSERT_TRUE(entry);
  ASSERT_EQ(CaptureOn(entry, "1.2", "FIRST"), "FIRST");

  // Unplugged while nobody captures: the next capture's input reset meets
  // the hang-up, which closes the reader.
  Unplug("1.2", "ttyACM0");
  auto failed = entry->Capture();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(helvox::Is(failed.error(), ErrPortClosed)) << failed.error().Message();
  auto absent = entry->Capture();
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(helvox::Is(absent.error(), ErrReaderAbsent)) << absent.error().Message();

  // Plugged in again, under another node: the same object reads it.
  Plug("1.2", "ttyACM3");
  EXPECT_EQ(CaptureOn(entry, "1.2", "AGAIN"), "AGAIN");
}

TEST_F(ReplugTest, ReadersPluggedBackInSwappedNodeOrderKeepTheirSides) {
  Plug("1.2", "ttyACM0");
  Plug("1.4", "ttyACM1");
  DevicePtr entry = Find("1.2");
  DevicePtr exit = Find("1.4");
  ASSERT_TRUE(entry && exit);
  ASSERT_EQ(CaptureOn(entry, "1.2", "E1"), "E1");
  ASSERT_EQ(CaptureOn(exit, "1.4", "X1"), "X1");

  Unplug("1.2", "ttyACM0");
  Unplug("1.4", "ttyACM1");
  EXPECT_FALSE(entry->Capture().ok());  // each notices its hang-up
  EXPECT_FALSE(exit->Capture().ok());
  Plug("1.4", "ttyACM0");  // the exit reader enumerates first now
  Plug("1.2", "ttyACM1");

  EXPECT_EQ(CaptureOn(entry, "1.2", "E2"), "E2");
  EXPECT_EQ(CaptureOn(exit, "1.4", "X2"), "X2");
}

TEST(ExclusiveUse, ASecondOpenerIsRefusedEvenAsRoot) {
  PtyPair pty;
  auto first = OpenPort(pty.SlavePath(), Mode{});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = OpenPort(pty.SlavePath(), Mode{});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(helvox::Is(second.error(), ErrPortInUse)) << second.error().Message();
  EXPECT_NE(second.error().Message().find(pty.SlavePath()), std::string::npos);

  ASSERT_FALSE((*first)->Close());
  auto third = OpenPort(pty.SlavePath(), Mode{});
  ASSERT_TRUE(third.ok()) << "free again once closed: " << third.error().Message();
  EXPECT_FALSE((*third)->Close());
}

}  // namespace
}  // namespace tarsel::terminal::tty
