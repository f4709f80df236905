/*
 * Checks the reader device on its own, without a manager: the description it derives from the
 * port's details, the log entry each operation starts with, and how opening, closing and capturing
 * treat the connection. A fake opener counts the ports opened and closed, so the tests can tell a
 * call that did nothing from one that reached the port. Errors are compared by their full text,
 * since each layer puts its own words before the error of the layer below.
 */
#include "pkg/terminal/tty/device.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tests/support/log_recorder.hpp"
#include "tests/support/sysfs_fixture.hpp"
#include "tests/terminal/tty/fake_port.hpp"

namespace tarsel::terminal::tty {
namespace {

namespace log = helvox::log;
using helvox::devices::ErrNotImplemented;
using helvox::devices::ErrNotSupported;
using testsupport::ScopedLogRecorder;

// Given to the constructor and expected back unchanged, both from ID and in the `uid` field of the
// log.
constexpr const char* kID = "9a58e45b-620b-52d6-a3c9-927e7b08fe8f";

// Only the two ids vary between tests, because the device has to parse them; the other details are
// passed on as text.
PortDetails Detail(const std::string& vid = "0483", const std::string& pid = "5740") {
  return PortDetails{"/dev/ttyACM0", true, vid, pid, "SN0001", "QR Scanner"};
}

TEST(ReaderDevice, Description) {
  Device device(kID, Detail());
  auto d = device.Description();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  model::Description want;
  want.name = "/dev/ttyACM0";
  want.vendor_name = "Custom";
  want.product_name = "QR Scanner";
  want.serial_number = "SN0001";
  // The port's ids are hexadecimal text: `0483` is 4 * 256 + 8 * 16 + 3 = 1155.
  want.vendor_id = 1155;
  want.product_id = 0x5740;
  want.hardware_version = "0.0.0";
  want.firmware_version = "0.0.0";
  EXPECT_EQ(*d, want);

  // Upper-case hex digits are accepted as well.
  Device upper(kID, Detail("067B", "2303"));
  EXPECT_EQ(upper.Description()->vendor_id, 0x067bu);
}

TEST(ReaderDevice, DescriptionOfUnreadableIDs) {
  struct Case {
    const char* vid;
    const char* pid;
    const char* error;
  };
  // The ids must be bare hex digits: empty text, a `0x` prefix and blanks are syntax errors. Nine
  // digits are valid hex but don't fit in 32 bits, so they get a range error instead.
  const Case cases[] = {
      {"zz12", "5740", "could not convert vendor id: parsing \"zz12\": invalid syntax"},
      {"", "5740", "could not convert vendor id: parsing \"\": invalid syntax"},
      {"0x0483", "5740", "could not convert vendor id: parsing \"0x0483\": invalid syntax"},
      {"123456789", "5740",
       "could not convert vendor id: parsing \"123456789\": value out of range"},
      {"0483", "57 40", "could not convert product id: parsing \"57 40\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Device device(kID, Detail(c.vid, c.pid));
    auto d = device.Description();
    ASSERT_FALSE(d.ok()) << c.vid << "/" << c.pid;
    EXPECT_EQ(d.error().Message(), c.error);
  }
}

TEST(ReaderDevice, EveryOperationLogsItsNameFirst) {
  FakePortLog ports;
  Device device(kID, Detail(), FakeOpener(&ports));
  struct Op {
    const char* name;
    std::function<void()> call;
  };
  // The operations share one device and run in this order: Close meets a device not yet connected,
  // and everything after Open runs on a connected one, where State is still ready.
  const Op ops[] = {
      {"Cancel", [&] { EXPECT_TRUE(device.Cancel().ok()); }},
      {"Capabilities",
       [&] {
         model::Capabilities want;
         want.can_capture = true;
         EXPECT_EQ(*device.Capabilities(), want);
       }},
      {"Close", [&] { EXPECT_TRUE(device.Close().ok()); }},
      {"Description", [&] { EXPECT_TRUE(device.Description().ok()); }},
      {"GetTemplate",
       [&] { EXPECT_TRUE(helvox::Is(device.GetTemplate().error(), ErrNotSupported)); }},
      {"ID", [&] { EXPECT_EQ(device.ID(), kID); }},
      {"LedConfig", [&] { EXPECT_TRUE(helvox::Is(device.LedConfig(), ErrNotImplemented)); }},
      {"LedControl", [&] { EXPECT_TRUE(helvox::Is(device.LedControl(), ErrNotImplemented)); }},
      {"Open", [&] { EXPECT_TRUE(device.Open().ok()); }},
      {"Reset", [&] { EXPECT_TRUE(helvox::Is(device.Reset(), ErrNotImplemented)); }},
      {"StartStream", [&] { EXPECT_TRUE(helvox::Is(device.StartStream(), ErrNotImplemented)); }},
      {"State", [&] { EXPECT_EQ(*device.State(), model::STATE_READY); }},
      {"StopStream", [&] { EXPECT_TRUE(helvox::Is(device.StopStream(), ErrNotImplemented)); }},
      {"StreamImage", [&] { EXPECT_TRUE(helvox::Is(device.StreamImage(), ErrNotImplemented)); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    // A new recorder for each operation, so entry 0 is the first thing this one logged. The
    // variable hides the namespace alias only where no `::` follows.
    ScopedLogRecorder log(log::Level::Debug);
    op.call();
    auto entries = log->Entries();
    // An operation may log more after its name; only the first entry is fixed.
    ASSERT_GE(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, log::Level::Debug);
    EXPECT_EQ(entries[0].Get("operation"), op.name);
    EXPECT_EQ(entries[0].message, "");
    // Exactly these four fields, in this order, are attached to the entry, apart from the
    // operation's name.
    ASSERT_EQ(entries[0].context.size(), 4u);
    EXPECT_EQ(entries[0].context[0].key, "device");
    EXPECT_EQ(entries[0].context[1].key, "uid");
    EXPECT_EQ(entries[0].context[1].value, kID);
    EXPECT_EQ(entries[0].context[2].key, "port");
    EXPECT_EQ(entries[0].context[2].value, "/dev/ttyACM0");
    EXPECT_EQ(entries[0].context[3].key, "serial");
    EXPECT_EQ(entries[0].context[3].value, "SN0001");
  }
}

TEST(ReaderDevice, OpenAndCloseFollowTheConnection) {
  FakePortLog ports;
  Device device(kID, Detail(), FakeOpener(&ports));
  EXPECT_TRUE(device.Close().ok());  // not connected: nothing done
  EXPECT_EQ(ports.closed, 0);
  ASSERT_TRUE(device.Open().ok());
  ASSERT_TRUE(device.Open().ok());  // already connected: nothing done
  // Two calls of Open reached the opener once.
  EXPECT_EQ(ports.opened, std::vector<std::string>{"/dev/ttyACM0"});
  EXPECT_TRUE(device.Close().ok());
  EXPECT_TRUE(device.Close().ok());
  // The last Close found no connection and left the port alone; a second close of the port would
  // count 2.
  EXPECT_EQ(ports.closed, 1);
}

// A port that opens as usual but can never be closed.
class FailingClosePort : public FakePort {
 public:
  using FakePort::FakePort;
  Error Close() override { return Error::New("input/output error"); }
};

TEST(ReaderDevice, FailedCloseStaysConnected) {
  FakePortLog ports;
  int opened = 0;
  // Counts its calls, which shows whether a later Open asks for a new port.
  Device device(kID, Detail(), [&](const std::string&, const Mode&) -> Result<PortPtr> {
    ++opened;
    return PortPtr(std::make_shared<FailingClosePort>(&ports));
  });
  ASSERT_TRUE(device.Open().ok());
  Error err = device.Close();
  // The device keeps the port it could not close. It therefore still counts as connected, and
  // another Close would try that port again.
  EXPECT_EQ(err.Message(), "could not close port: input/output error");
  ASSERT_TRUE(device.Open().ok());
  EXPECT_EQ(opened, 1);  // still connected: Open did nothing
}

// Uses the default opener on real paths, so the messages end in the system's own error texts.
TEST(ReaderDevice, CaptureThatCannotOpenTheNode) {
  testsupport::SysfsFixture fx;
  std::string missing = fx.DevDir() + "/ttyACM0";
  std::string plain = fx.DevDir() + "/ttyACM1";
  // This node exists and can be opened, but claiming it fails because a plain file is no terminal.
  std::ofstream(plain) << "not a terminal";
  struct Case {
    std::string node;
    std::string error;
  };
  const Case cases[] = {
      {missing,
       "could not capture: could not open port: open " + missing + ": No such file or directory"},
      {plain, "could not capture: could not open port: claim " + plain +
                  ": Inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    PortDetails detail = Detail();
    detail.name = c.node;
    Device device(kID, detail);
    auto images = device.Capture();
    ASSERT_FALSE(images.ok());
    EXPECT_EQ(images.error().Message(), c.error);
    // Takes off the "could not capture" layer; what is left has to begin with the open error,
    // which in turn wraps the port's.
    helvox::Error open = images.error().Unwrap();
    EXPECT_EQ(open.Message().rfind("could not open port: ", 0), 0u);
    EXPECT_TRUE(open.Unwrap());  // the port's own error stays reachable
    // A capture that fails before its first read must not leave the device busy.
    EXPECT_EQ(*device.State(), model::STATE_READY);
  }
}

}  // namespace
}  // namespace tarsel::terminal::tty
