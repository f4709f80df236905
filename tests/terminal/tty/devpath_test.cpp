/*
 * Checks how a tty node is traced to the port path of the USB reader behind it, using a sysfs tree
 * that a fixture builds on disk. ReadLine is exercised first on plain files, because its
 * end-of-file error turns up again when GetDevPath meets a devpath file without content. The
 * GetDevPath tests then plug readers into the tree, damage single entries and compare the path or
 * the exact error text. An empty path without an error is a valid answer, kept apart from a
 * failure.
 */
#include "pkg/terminal/tty/devpath.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/sysfs_fixture.hpp"

namespace tarsel::terminal::tty {
namespace {

namespace fs = std::filesystem;
using testsupport::SerialKind;
using testsupport::SysfsFixture;
using testsupport::UsbReaderSpec;

TEST(ReadLine, FirstLineWithoutItsLineEnd) {
  SysfsFixture fx;
  struct Case {
    const char* content;
    const char* line;
  };
  // A carriage return is dropped only as part of "\r\n": "1.4\r\n" gives "1.4", but "1.2\r" comes
  // back whole. A lone "\n" is a successful empty line, unlike a file with no bytes.
  const Case cases[] = {
      {"1.2\n", "1.2"},       {"1.4\r\n", "1.4"}, {"1.2", "1.2"},
      {"1.2\nmore\n", "1.2"}, {"\n", ""},         {"1.2\r", "1.2\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string file = fx.Dir() + "/attribute";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before ReadLine opens it.
    std::ofstream(file, std::ios::trunc) << c.content;
    auto line = ReadLine(file);
    ASSERT_TRUE(line.ok()) << line.error().Message();
    EXPECT_EQ(*line, c.line);
  }
}

TEST(ReadLine, MissingFileIsEmptyAndEmptyFileIsEOF) {
  SysfsFixture fx;
  auto missing = ReadLine(fx.Dir() + "/none");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "");

  std::ofstream(fx.Dir() + "/empty").close();
  auto empty = ReadLine(fx.Dir() + "/empty");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(helvox::Is(empty.error(), ErrEOF));
  EXPECT_EQ(empty.error().Message(), "EOF");

  auto directory = ReadLine(fx.Dir());  // opens, cannot be read
  ASSERT_FALSE(directory.ok());
  EXPECT_NE(directory.error().Message().find(fx.Dir()), std::string::npos);
}

TEST(GetDevPath, BothKindsOfUSBPort) {
  struct Case {
    SerialKind kind;
    const char* port_path;
    const char* node;
  };
  const Case cases[] = {
      {SerialKind::CdcAcm, "1.2", "ttyACM0"},
      {SerialKind::UsbSerial, "1.4", "ttyUSB0"},
      {SerialKind::CdcAcm, "1.3.1", "ttyACM9"},
      {SerialKind::UsbSerial, "2", "ttyUSB3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    SysfsFixture fx;
    UsbReaderSpec spec;
    spec.kind = c.kind;
    spec.port_path = c.port_path;
    spec.node = c.node;
    std::string node = fx.AddUsbReader(spec);
    auto path = GetDevPath(fx.SysfsRoot(), node);
    ASSERT_TRUE(path.ok()) << path.error().Message();
    EXPECT_EQ(*path, c.port_path);
    // Only the node's last element counts.
    auto elsewhere = GetDevPath(fx.SysfsRoot(), std::string("/somewhere/else/") + c.node);
    ASSERT_TRUE(elsewhere.ok());
    EXPECT_EQ(*elsewhere, c.port_path);
  }
}

TEST(GetDevPath, EmptyForOtherSubsystemsAndMissingDevpath) {
  SysfsFixture fx;
  std::string uart = fx.AddPlatformPort("ttyS0");
  UsbReaderSpec other;
  other.node = "ttyACM1";
  other.port_path = "1.3";
  // The port path is set, so the empty result has to come from the subsystem.
  other.subsystem = "usb-misc";
  std::string odd = fx.AddUsbReader(other);
  UsbReaderSpec no_devpath;
  no_devpath.kind = SerialKind::UsbSerial;
  no_devpath.node = "ttyUSB1";
  no_devpath.with_devpath = false;
  std::string bare = fx.AddUsbReader(no_devpath);
  for (const auto& node : {uart, odd, bare}) {
    auto path = GetDevPath(fx.SysfsRoot(), node);
    ASSERT_TRUE(path.ok()) << node << ": " << path.error().Message();
    EXPECT_EQ(*path, "") << node;
  }
}

TEST(GetDevPath, Failures) {
  SysfsFixture fx;
  std::string root = fx.SysfsRoot();
  auto absent = GetDevPath(root, "/dev/ttyACM7");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(),
            "stat " + root + "/class/tty/ttyACM7/device: No such file or directory");

  std::string node = fx.AddUsbReader(UsbReaderSpec{});
  // Resolved through its links, because the expected message names the real directory.
  fs::path interface = fs::canonical(fs::path(fx.UsbDeviceDir("1.2")) / "1-1.2:1.0");
  fs::remove(interface / "subsystem");
  auto broken = GetDevPath(root, node);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "Can't determine real path of " + interface.string() +
                                          "/subsystem: No such file or directory");

  // Both changes are needed: without the subsystem link put back, the lookup would stop at the
  // earlier error and not reach the truncated devpath.
  std::ofstream(fx.UsbDeviceDir("1.2") + "/devpath", std::ios::trunc).close();
  fs::create_directory_symlink(fx.SysfsRoot() + "/bus/usb", interface / "subsystem");
  auto empty = GetDevPath(root, node);
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(helvox::Is(empty.error(), ErrEOF));
}

}  // namespace
}  // namespace tarsel::terminal::tty
