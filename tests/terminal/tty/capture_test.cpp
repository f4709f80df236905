// Captures over pseudo-terminals: the reader's node in the fixture's device
// directory links to the slave side, the test plays the scanner on the master.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "pkg/terminal/tty/manager.hpp"
#include "tests/support/log_recorder.hpp"
#include "tests/support/sysfs_fixture.hpp"
#include "tests/terminal/tty/fake_port.hpp"
#include "tests/terminal/tty/fd_count.hpp"

namespace tarsel::terminal::tty {
namespace {

using namespace std::chrono_literals;
namespace log = helvox::log;
using CaptureResult = Result<std::vector<model::Image>>;
using testsupport::PtyPair;
using testsupport::ScopedLogRecorder;
using testsupport::SerialKind;
using testsupport::SysfsFixture;
using testsupport::UsbReaderSpec;

constexpr auto kHang = 10s;  // a capture that takes this long has hung

// Runs every test once for each kind of serial reader. SetUp builds the device tree around a fresh
// pseudo-terminal and takes the one device the manager finds there; it isn't opened yet, so the
// first capture has to open it.
class CaptureTest : public ::testing::TestWithParam<SerialKind> {
 protected:
  void SetUp() override {
    pty = std::make_unique<PtyPair>();
    UsbReaderSpec spec;
    spec.kind = GetParam();
    spec.node = GetParam() == SerialKind::CdcAcm ? "ttyACM0" : "ttyUSB0";
    // The node links to the slave side, so opening the reader's path opens the terminal whose
    // master the test writes to.
    spec.node_target = pty->SlavePath();
    node = spec.node;
    fx.AddUsbReader(spec);
    manager.SetPaths(fx.SysfsRoot(), fx.DevDir());
    auto devices = manager.Devices();
    ASSERT_TRUE(devices.ok()) << devices.error().Message();
    ASSERT_EQ(devices->size(), 1u);
    device = (*devices)[0];
  }
  // The device is null when SetUp stopped early. Closing one that is not connected succeeds, so
  // tests may close it themselves.
  void TearDown() override {
    if (device) {
      EXPECT_TRUE(device->Close().ok());
    }
  }

  std::future<CaptureResult> StartCapture() {
    // Read before the thread starts, so that the reads counted from here on belong to this
    // capture.
    base = gate.Reads();
    // The lambda holds its own reference, which keeps the device alive for as long as the capture
    // runs.
    return std::async(std::launch::async, [d = device] { return d->Capture(); });
  }
  // Sends each chunk once the reader waits for it, so every chunk arrives as
  // one read and after the capture's input reset.
  void Send(const std::vector<std::string>& chunks) {
    for (const auto& chunk : chunks) {
      // With `base` at 4, two chunks wait for reads 5 and 6. A failed assertion leaves this helper
      // only; the test goes on and Finish deals with the hanging capture.
      ASSERT_TRUE(gate.WaitForReads(++base)) << "the reader never read";
      pty->Write(chunk);
    }
  }
  // Bounds the wait for a capture, so that a hang becomes a test failure instead of blocking the
  // run.
  CaptureResult Finish(std::future<CaptureResult>& capture) {
    if (capture.wait_for(kHang) != std::future_status::ready) {
      ADD_FAILURE() << "the capture hung";
      (void)device->Close();  // let it end, or the future's destructor waits for ever
    }
    return capture.get();
  }
  // Expects exactly one image; the placeholder returned otherwise makes the caller's comparison
  // fail as well.
  static std::string Code(const CaptureResult& result) {
    EXPECT_TRUE(result.ok()) << result.error().Message();
    if (!result.ok() || result->size() != 1) return "<no code>";
    return (*result)[0].data;
  }
  std::string CaptureOf(const std::vector<std::string>& chunks) {
    auto capture = StartCapture();
    Send(chunks);
    auto result = Finish(capture);
    return Code(result);
  }

  // Declared first, so it is destroyed last. The member shares its name with the namespace alias,
  // but `log::` still finds the namespace, since lookup before `::` skips variables.
  ScopedLogRecorder log{log::Level::Debug};
  SysfsFixture fx;
  std::unique_ptr<PtyPair> pty;
  std::string node;
  // The manager's opener keeps a pointer to the gate, so the gate has to be declared before the
  // manager.
  ReadGate gate;
  Manager manager{GatedOpener(&gate)};
  std::shared_ptr<helvox::devices::Device> device;
  int base = 0;
};

TEST_P(CaptureTest, OneCodePerLine) {
  struct Case {
    std::vector<std::string> chunks;
    std::string code;
  };
  // A line end counts only at the end of a chunk: `ONE\rTWO\r` arrives in one read and stays one
  // code with a CR inside. A CR LF with nothing before it loses just the LF.
  const Case cases[] = {
      {{"ABC\r\n"}, "ABC"},
      {{"AB", "C\r\n"}, "ABC"},
      {{"A\n"}, "A"},
      {{"\n"}, ""},
      {{"\r\n"}, "\r"},
      {{"A\r\r"}, "A"},
      {{"AB\rCD", "\n"}, "AB\rCD"},
      {{"ONE\rTWO\r"}, "ONE\rTWO"},
      {{"12345", "678", "90\r"}, "1234567890"},
  };
  // All cases run on the same device, so each one also shows that the capture before it left
  // nothing behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(CaptureOf(c.chunks), c.code);
  }
}

TEST_P(CaptureTest, ImageHoldsJustTheCode) {
  auto capture = StartCapture();
  Send({"QR-1\r\n"});
  auto result = Finish(capture);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->size(), 1u);
  // Only `data` is set; comparing whole images shows that the other fields keep their defaults.
  model::Image want;
  want.data = "QR-1";
  EXPECT_EQ((*result)[0], want);
  // Capture logs first, then opens the reader that was not open.
  std::vector<std::string> operations;
  for (const auto& e : log->Entries()) {
    auto op = e.Get("operation");
    if (op == "Capture" || op == "Open") operations.push_back(*op);
  }
  EXPECT_EQ(operations, (std::vector<std::string>{"Capture", "Open"}));
}

TEST_P(CaptureTest, InputBeforeACaptureIsDropped) {
  // Three chunks: the capture ends at the CR, the late LF waits in the port.
  EXPECT_EQ(CaptureOf({"AB", "C\r"}), "ABC");
  pty->Write("\n");
  pty->Write("STALE\r");  // sent while nobody captures
  EXPECT_EQ(CaptureOf({"XY\r\n"}), "XY");
}

TEST_P(CaptureTest, DroppedCodesAreHandedToTheDroppedHandler) {
  std::vector<std::string> dropped;
  // OnDropped belongs to this reader's own class and not to the general device interface, hence
  // the cast.
  std::dynamic_pointer_cast<Device>(device)->OnDropped(
      [&](std::string_view code) { dropped.emplace_back(code); });
  EXPECT_EQ(CaptureOf({"AB", "C\r"}), "ABC");
  // The late LF, two codes scanned while nobody captured, and one cut short.
  pty->Write("\nSTALE-1\rSTALE-2\r\nHAL");
  std::this_thread::sleep_for(200ms);  // through the pseudo terminal's line discipline
  EXPECT_EQ(CaptureOf({"XY\r\n"}), "XY");
  // Neither the late LF nor the LF after `STALE-2\r` is reported as an empty code, while `HAL` is
  // handed over although no line end followed it.
  EXPECT_EQ(dropped, (std::vector<std::string>{"STALE-1", "STALE-2", "HAL"}));
  EXPECT_EQ(CaptureOf({"Z\r"}), "Z");
  EXPECT_EQ(dropped.size(), 3u) << "nothing waited this time";
}

TEST_P(CaptureTest, StateIsBusyDuringACaptureAndCapturesQueue) {
  EXPECT_EQ(*device->State(), model::STATE_READY);
  auto first = StartCapture();
  // Once the reader waits in a read, the capture is certainly under way and the state can be
  // checked.
  ASSERT_TRUE(gate.WaitForReads(base + 1));
  EXPECT_EQ(*device->State(), model::STATE_BUSY);

  auto second = std::async(std::launch::async, [d = device] { return d->Capture(); });
  // Give the second capture time to reach the reader: it must wait there
  // and not start reading while the first one runs.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.Reads(), base + 1);
  pty->Write("ONE\r");
  EXPECT_EQ(Code(Finish(first)), "ONE");
  // The second capture wasn't started through StartCapture, so `base` still stands before the
  // first one; its read is the second from there.
  ASSERT_TRUE(gate.WaitForReads(base + 2));
  EXPECT_EQ(*device->State(), model::STATE_BUSY);
  pty->Write("TWO\r");
  EXPECT_EQ(Code(Finish(second)), "TWO");
  EXPECT_EQ(*device->State(), model::STATE_READY);
}

TEST_P(CaptureTest, CloseFromAnotherThreadEndsTheCaptureAndTheNextOneReopens) {
  // Counted before the first capture opens the port, so an equal count later means that the port's
  // descriptor was given back.
  int before = OpenFdCount();
  auto capture = StartCapture();
  ASSERT_TRUE(gate.WaitForReads(base + 1));
  ASSERT_TRUE(device->Close().ok());
  auto result = Finish(capture);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "could not read: port has been closed");
  EXPECT_TRUE(helvox::Is(result.error(), ErrPortClosed));
  EXPECT_EQ(*device->State(), model::STATE_READY);
  EXPECT_EQ(OpenFdCount(), before);

  auto errors = log->AtLevel(log::Level::Error);
  // Closing during a read logs one error, which holds the port's own message without the "could
  // not read" put before it for the caller.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Get("error"), "port has been closed");
  EXPECT_EQ(errors[0].Get("device"), "serial");
  EXPECT_EQ(errors[0].message, "");

  // Nobody calls Open here: the capture itself opens the closed reader again.
  EXPECT_EQ(CaptureOf({"AGAIN\r"}), "AGAIN");
  ASSERT_TRUE(device->Close().ok());
  EXPECT_EQ(OpenFdCount(), before);
}

TEST_P(CaptureTest, CloseBetweenReadsCancelsTheCapture) {
  // Closes the device after a read has returned, when no read is waiting. The capture then ends as
  // cancelled and not with the port's closed error. `AB` has no line end, so the capture would
  // otherwise read on.
  gate.after_read = [this] { EXPECT_TRUE(device->Close().ok()); };
  auto capture = StartCapture();
  Send({"AB"});
  auto result = Finish(capture);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "could not read: capture cancelled");
  EXPECT_TRUE(helvox::Is(result.error(), ErrCaptureCancelled));
  EXPECT_EQ(CaptureOf({"NEXT\r"}), "NEXT");
}

TEST_P(CaptureTest, HangUpEndsTheCaptureAndTheReaderComesBack) {
  int before = OpenFdCount();
  auto capture = StartCapture();
  ASSERT_TRUE(gate.WaitForReads(base + 1));
  pty->CloseMaster();  // unplugged
  auto result = Finish(capture);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(helvox::Is(result.error(), ErrPortClosed)) << result.error().Message();
  EXPECT_EQ(OpenFdCount(), before - 1);  // our port is closed; so is the master

  // Plugged in again: the same node name, a new terminal behind it.
  pty = std::make_unique<PtyPair>();
  fx.SetNodeTarget(node, pty->SlavePath());
  EXPECT_EQ(CaptureOf({"BACK\r\n"}), "BACK");
  ASSERT_TRUE(device->Close().ok());
  EXPECT_EQ(OpenFdCount(), before);
}

TEST_P(CaptureTest, CodesAreBoundedAt4KiB) {
  const std::string at_bound(kMaxCodeLength, 'x');
  // The bound covers the code without its line end: 4096 characters plus CR LF are 4098 bytes and
  // still pass without a warning.
  EXPECT_EQ(CaptureOf({at_bound + "\r\n"}), at_bound);
  EXPECT_TRUE(log->AtLevel(log::Level::Warn).empty());

  struct Case {
    const char* name;
    std::string runaway;  // sent before the warning
    std::string rest;     // sent after it
  };
  // In the first case the line runs to three times the bound, `yy\r\n` ends it, and `OK` is the
  // next code. In the second, one character too many is enough to drop the line although its end
  // has arrived.
  const Case cases[] = {
      {"no line end in sight", std::string(3 * kMaxCodeLength, 'y'), "yy\r\nOK\r"},
      {"a line end too late", std::string(kMaxCodeLength + 1, 'z') + "\r\n", "OK\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the entries of the case before, so that the warning awaited and counted below is
    // this one's.
    log->Clear();
    auto capture = StartCapture();
    ASSERT_TRUE(gate.WaitForReads(base + 1));
    pty->Write(c.runaway);
    auto deadline = std::chrono::steady_clock::now() + kHang;
    // The rest is sent only after the warning, so the reader is known to have dropped the line by
    // then.
    while (log->AtLevel(log::Level::Warn).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    pty->Write(c.rest);
    EXPECT_EQ(Code(Finish(capture)), "OK");
    auto warnings = log->AtLevel(log::Level::Warn);
    // One warning for each dropped line, even where its length passes the bound several times
    // over.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].Get("limit"), "4096");
    EXPECT_EQ(warnings[0].Get("uid"), device->ID());
  }
}

// The names become part of the test names, where gtest allows no duplicates.
INSTANTIATE_TEST_SUITE_P(BothKinds, CaptureTest,
                         ::testing::Values(SerialKind::CdcAcm, SerialKind::UsbSerial),
                         [](const auto& info) {
                           return info.param == SerialKind::CdcAcm ? std::string("CdcAcm")
                                                                   : std::string("UsbSerial");
                         });

}  // namespace
}  // namespace tarsel::terminal::tty
