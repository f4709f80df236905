/*
 * Tests capture on a simulated scanner, from the opened handle to the returned image. A capture
 * opens the scanner unless it is open already, switches inversion on, polls for a finger, reads a
 * frame and closes what it opened itself. The tests place a finger with finger(), stage failures
 * with inject(), and then compare the logged library calls, the open handles and the device state.
 * After success, failure or cancelling alike, the device must be ready again and no handle left
 * over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/devices/futronic/ftr_fixture.hpp"
#include "tests/support/cancel_rounds.hpp"
#include "tests/support/log_recorder.hpp"

namespace helvox::devices::scanners::futronic {
namespace {

using CallList = std::vector<std::string>;
using simsdk_ftr_ib::Count;
using std::chrono::milliseconds;
using tarsel::testsupport::CancelRounds;
using tarsel::testsupport::ScopedLogRecorder;

class FtrCaptureTest : public FtrTest {
 protected:
  // The only scanner, on slot 4, with a stored serial.
  DevicePtr OneScanner(simftr_scanner scanner = Scanner("cap")) {
    // The serial is stored before the scanner is attached and enumerated. It is the same for every
    // scanner name, so tests with other scanners expect the same ID.
    SetMemory(scanner.name, Serial{0x40, 'c', 'a', 'p'});
    Sim().attach(4, &scanner);
    auto devices = Enumerate(*Start());
    // ASSERT_ cannot be used in a function that returns a value, so a wrong count is reported and
    // an empty list gives nullptr.
    EXPECT_EQ(devices.size(), 1u);
    return devices.empty() ? nullptr : devices[0];
  }
  // The frame the library delivers with inversion on.
  static std::string InvertedFrame(int32_t width, int32_t bytes) {
    std::string frame(static_cast<size_t>(bytes), '\0');
    // Walks the bytes row by row and goes on past the last row if there are more bytes than
    // pixels: for width 3 and 8 bytes, bytes 6 and 7 are the pixels (0,2) and (1,2).
    for (int32_t i = 0; i < bytes; ++i)
      frame[i] = static_cast<char>(255 - Sim().pixel(i % width, i / width));
    return frame;
  }
};

TEST_F(FtrCaptureTest, FrameOfAFingerIsOneRawImage) {
  auto device = OneScanner();
  Sim().finger(4, 0);
  auto images = device->Capture();
  ASSERT_TRUE(images.ok()) << images.error().Message();
  ASSERT_EQ(images->size(), 1u);
  const model::Image& image = images->front();
  EXPECT_EQ(image.format, model::IMAGE_FORMAT_RAW);
  // Pins the numeric value as well, so renumbering the enum would be noticed.
  EXPECT_EQ(image.format, 32);
  EXPECT_EQ(image.data.size(), 153600u);
  EXPECT_EQ(image.size, 153600u);
  EXPECT_EQ(image.width, 320u);
  EXPECT_EQ(image.height, 480u);
  EXPECT_EQ(image.res, 500u);
  EXPECT_EQ(image.bpp, 8u);
  EXPECT_EQ(image.data, InvertedFrame(320, 153600));  // inversion was switched on
  // Opened for the capture and closed again.
  EXPECT_EQ(Sim().open_handles(), 0);
  auto calls = Calls();
  // Enumerating has already logged calls of its own, so only the last five belong to the capture.
  // Inversion has to be set before the frame is read.
  CallList tail(calls.end() - 5, calls.end());
  EXPECT_EQ(tail, (CallList{"ftrScanOpenDeviceOnInterface slot=4",
                            "ftrScanSetOptions slot=4 mask=0x40 flags=0x40",
                            "ftrScanIsFingerPresent slot=4", "ftrScanGetFrame slot=4",
                            "ftrScanCloseDevice slot=4"}));
  EXPECT_EQ(device->State().value(), model::STATE_READY);
}

TEST_F(FtrCaptureTest, ImageSizeComesFromTheScanner) {
  auto small = Scanner("small");
  small.width = 3, small.height = 2, small.image_size = 8;  // two bytes past the pixels
  auto device = OneScanner(small);
  Sim().finger(4, 0);
  auto images = device->Capture();
  ASSERT_TRUE(images.ok()) << images.error().Message();
  // The frame has the 8 bytes the scanner announces, not 3 * 2 = 6, so the buffer must be sized by
  // image_size and not by the pixels.
  EXPECT_EQ(images->front().data, InvertedFrame(3, 8));
  EXPECT_EQ(images->front().size, 8u);
}

TEST_F(FtrCaptureTest, CaptureLeavesAnOpenedScannerOpen) {
  auto device = OneScanner();
  ASSERT_TRUE(device->Open().ok());
  ASSERT_TRUE(device->Open().ok());                              // open already: nothing happens
  EXPECT_EQ(Count(Calls(), "ftrScanOpenDeviceOnInterface"), 2);  // the probe and one Open
  Sim().finger(4, 0);
  ASSERT_TRUE(device->Capture().ok());
  // The capture used the handle that was already open and left it alone; the counts of two below
  // confirm that it closed nothing.
  EXPECT_EQ(Sim().open_handles(), 1);
  EXPECT_TRUE(device->Close().ok());
  EXPECT_TRUE(device->Close().ok());
  EXPECT_EQ(Count(Calls(), "ftrScanCloseDevice"), 2);  // the probe's and one Close
  EXPECT_EQ(Sim().open_handles(), 0);
}

TEST_F(FtrCaptureTest, FingerArrivingLaterIsWaitedFor) {
  auto device = OneScanner();
  Sim().finger(4, 150);
  auto images = device->Capture();
  ASSERT_TRUE(images.ok()) << images.error().Message();
  // The finger comes after 150 ms, so at least one poll has to find nothing before another sees
  // it. A frame is read only then.
  EXPECT_GE(Count(Calls(), "ftrScanIsFingerPresent"), 2);
  EXPECT_EQ(Count(Calls(), "ftrScanGetFrame"), 1);
}

TEST_F(FtrCaptureTest, FailedFrameReadsGoOnOnlyWithoutAnError) {
  auto device = OneScanner();
  Sim().finger(4, 0);
  Sim().inject("ftrScanGetFrame", 0, 0, 0);  // failed, last error 0: poll again
  Sim().inject("ftrScanGetFrame", 0, 2, 0);  // not exactly 1 is no frame either
  auto images = device->Capture();
  ASSERT_TRUE(images.ok()) << images.error().Message();
  // Two staged failures and the good frame after them make three reads, all within one capture.
  EXPECT_EQ(Count(Calls(), "ftrScanGetFrame"), 3);

  // The same failed read, but now with a last error set, ends the capture instead of leading to
  // another poll.
  Sim().inject("ftrScanGetFrame", 0, 0, 4306);
  auto failed = device->Capture();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "cannot capture image: 4306: FtrErrorEmptyFrame");
  EXPECT_EQ(As<FTRError>(failed.error())->Code(), 4306);
  EXPECT_EQ(device->State().value(), model::STATE_READY);
  EXPECT_EQ(Sim().open_handles(), 0);
}

TEST_F(FtrCaptureTest, FailuresBeforePollingEndTheCapture) {
  struct Case {
    const char* function;
    uint32_t error;
    std::string text;
  };
  const Case cases[] = {
      {"ftrScanOpenDeviceOnInterface", 1234,
       "capture cannot open device: cannot open device: 1234: FtrErrorPortUnreachable"},
      {"ftrScanSetOptions", 50, "cannot invert image: 50: FtrErrorNotSupported"},
  };
  // No finger is placed, so a capture that got past the staged failure would go on polling instead
  // of returning.
  auto device = OneScanner();
  for (const auto& c : cases) {
    Sim().inject(c.function, 0, 0, c.error);
    auto failed = device->Capture();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), c.text);
    EXPECT_EQ(device->State().value(), model::STATE_READY);
    // This matters most for the second case, where the scanner was already open when setting the
    // option failed.
    EXPECT_EQ(Sim().open_handles(), 0);
  }
}

TEST_F(FtrCaptureTest, NonsenseImageSizeFailsInsteadOfAllocating) {
  auto broken = Scanner("broken");
  // A negative size turned into an unsigned length would ask for a huge buffer; the capture has to
  // reject it first.
  broken.image_size = -5;
  auto device = OneScanner(broken);
  auto failed = device->Capture();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "cannot capture image: invalid image size 320x480, -5 bytes");
  EXPECT_EQ(Sim().open_handles(), 0);
}

TEST_F(FtrCaptureTest, CancelEndsAPollingCaptureAndWaitsForIt) {
  auto device = OneScanner();
  // No capture running: success at once, no library call.
  size_t before = Calls().size();
  EXPECT_TRUE(device->Cancel().ok());
  EXPECT_EQ(Calls().size(), before);

  auto capture = std::async(std::launch::async, [&] { return device->Capture(); });
  // Waits for the first poll, so that the capture is surely under way before the busy state and
  // the second capture are checked.
  ASSERT_TRUE(Sim().wait_polls(1, 5000));
  EXPECT_EQ(device->State().value(), model::STATE_BUSY);
  auto second = device->Capture();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), ErrCaptureRunning);
  EXPECT_TRUE(device->Cancel().ok());
  // Read before capture.get(): the device is ready as soon as Cancel() returns, so Cancel() itself
  // waited for the capture to end.
  EXPECT_EQ(device->State().value(), model::STATE_READY);
  // No finger is ever placed here, so get() returns because of the cancel.
  auto result = capture.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "capture cancelled");
  EXPECT_EQ(Count(Calls(), "ftrScanGetFrame"), 0);
  EXPECT_EQ(Sim().open_handles(), 0);
}

// Run under ThreadSanitizer too: no report, no hang, Cancel within the
// poll interval plus one turn's calls.
TEST_F(FtrCaptureTest, CancelRoundsDuringBlockedCaptures) {
  auto device = OneScanner();
  // Opened beforehand so that the rounds share one handle; it is still open at the end, hence the
  // count of 1.
  ASSERT_TRUE(device->Open().ok());
  auto slowest = CancelRounds(*device, ErrCaptureCancelled);
  // Puts the measured time into the test report, where a slow drift shows up before the limit
  // below is reached.
  RecordProperty("slowest_cancel_ms", static_cast<int>(slowest.count()));
  EXPECT_LE(slowest, milliseconds(200));  // one poll interval and a turn, with slack
  EXPECT_EQ(Sim().open_handles(), 1);
}

TEST_F(FtrCaptureTest, DescriptionCapabilitiesAndMissingOperations) {
  auto scanner = Scanner("desc", 210);
  auto device = OneScanner(scanner);
  // Taken after enumeration: the description has to come from what was read by then, since the
  // count at the end may not have grown.
  size_t before = Calls().size();
  auto d = device->Description();
  ASSERT_TRUE(d.ok());
  model::Description want;
  want.name = "Futronic";
  want.vendor_name = "Futronic";
  want.product_name = "FS98";
  want.serial_number = IDOf(Serial{0x40, 'c', 'a', 'p'});
  want.hardware_version = "1.2.3";
  want.firmware_version = "5.6.7";
  want.modality = model::MODALITY_AREA;
  want.technology = model::TECHNOLOGY_OPTICAL;
  EXPECT_EQ(*d, want);
  model::Capabilities caps;
  caps.can_capture = true;
  caps.resolutions = {500};
  caps.indicator_type = 1;
  EXPECT_EQ(device->Capabilities().value(), caps);
  EXPECT_EQ(device->GetTemplate().error(), ErrNotSupported);
  EXPECT_EQ(device->GetTemplate().error().Message(), "not supported");
  for (Error err : {device->Reset(), device->StartStream(), device->StreamImage(),
                    device->StopStream(), device->LedConfig(), device->LedControl()}) {
    EXPECT_EQ(err, ErrNotImplemented);
  }
  EXPECT_EQ(device->Reset().Message(), "not implemented");
  EXPECT_EQ(Calls().size(), before);  // none of these calls the library
}

TEST_F(FtrCaptureTest, OperationsLogTheirDebugEntry) {
  auto device = OneScanner();
  std::string id = IDOf(Serial{0x40, 'c', 'a', 'p'});
  // Created after OneScanner(), so the entries from starting and enumerating are not recorded.
  ScopedLogRecorder log;
  ASSERT_TRUE(device->Open().ok());
  ASSERT_TRUE(device->Close().ok());
  (void)device->State();
  (void)device->ID();
  (void)device->LedControl();
  std::vector<std::string> messages;
  for (const auto& e : log->AtLevel(log::Level::Debug)) messages.push_back(e.message);
  // The texts are compared exactly, including the space after the ID. Open() and Close() log two
  // entries each, the other three calls one.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Futronic device open " + id + " ", "Device Opened",
                          "Futronic device close " + id + " ", "Device Closed",
                          "Futronic device state " + id + " ", "Futronic device ID " + id + " ",
                          "Futronic device ledControl " + id + " "}));
}

}  // namespace
}  // namespace helvox::devices::scanners::futronic
