/*
 * Drives Capture() and Cancel() of an IB device against the simulated library and checks the
 * image, the error text, the library calls and what is left open or running. A test sets the
 * picture with SetImage and queues answers to the coming image fetches with script_fetch; Capture
 * then polls until a final image, an error or a cancel ends it. With no answers queued the capture
 * keeps waiting, which the cancel tests rely on when they run it on a second thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "tests/devices/ib/ib_fixture.hpp"
#include "tests/support/cancel_rounds.hpp"
#include "tests/support/log_recorder.hpp"

namespace helvox::devices::scanners::ib {
namespace {

using CallList = std::vector<std::string>;
using simsdk_ftr_ib::Count;
using std::chrono::milliseconds;
using tarsel::testsupport::CancelRounds;
using tarsel::testsupport::ScopedLogRecorder;

class IbCaptureTest : public IbTest {
 protected:
  void SetImage(uint32_t w, uint32_t h, const std::string& pixels, double res_x = 500.0,
                uint8_t bpp = 8) {
    simib_image image{w,
                      h,
                      res_x,
                      500.0,
                      static_cast<int32_t>(w),
                      bpp,
                      reinterpret_cast<const uint8_t*>(pixels.data())};
    Sim().set_image(&image);
  }
};

TEST_F(IbCaptureTest, PollsUntilTheFinalImageAndReversesTheRows) {
  auto device = OneScanner();
  SetImage(4, 2, "AAAABBBB");
  // The arguments are the return code, the final flag and the image status. The two 300s mean no
  // frame yet, so the third fetch delivers, and the rows AAAA and BBBB come out as BBBBAAAA.
  Sim().script_fetch(300, 0, 0);
  Sim().script_fetch(300, 0, 0);
  Sim().script_fetch(0, 1, 0);
  auto images = device->Capture();
  ASSERT_TRUE(images.ok()) << images.error().Message();
  ASSERT_EQ(images->size(), 1u);
  model::Image want{model::IMAGE_FORMAT_RAW, "BBBBAAAA", 8, 4, 2, 500, 8};
  EXPECT_EQ(images->front(), want);
  EXPECT_EQ(Sim().open_handles(), 0);  // opened for the capture and closed again
  EXPECT_EQ(Sim().active_captures(), 0);
  auto calls = Calls();
  // Capture makes the last ten calls; those before belong to finding the scanner. Between two
  // fetches the device asks whether the capture is still active, but not after the final one.
  CallList tail(calls.end() - 10, calls.end());
  EXPECT_EQ(tail, (CallList{"IBSU_OpenDevice index=0", "IBSU_IsCaptureActive handle=10",
                            "IBSU_IsCaptureAvailable handle=10 type=2 res=500",
                            "IBSU_BeginCaptureImage handle=10 type=2 res=500 options=3",
                            "IBSU_BGetImageEx handle=10 type=2", "IBSU_IsCaptureActive handle=10",
                            "IBSU_BGetImageEx handle=10 type=2", "IBSU_IsCaptureActive handle=10",
                            "IBSU_BGetImageEx handle=10 type=2", "IBSU_CloseDevice handle=10"}));
}

TEST_F(IbCaptureTest, NonFinalImagesAreWaitedThroughAndRowsOfTallImagesReversed) {
  auto device = OneScanner();
  ASSERT_TRUE(device->Open().ok());
  std::string pixels;
  // Five rows of three pixels: with an odd number the middle row ccc has to stay in place while
  // the others swap around it.
  for (char row = 'a'; row < 'a' + 5; ++row) pixels += std::string(3, row);
  SetImage(3, 5, pixels);
  Sim().script_fetch(0, 0, 0);
  Sim().script_fetch(0, 0, 0);
  Sim().script_fetch(0, 1, 0);
  auto images = device->Capture();
  ASSERT_TRUE(images.ok()) << images.error().Message();
  EXPECT_EQ(images->front().data, "eeedddcccbbbaaa");
  EXPECT_EQ(Count(Calls(), "IBSU_BGetImageEx"), 3);
  EXPECT_EQ(Sim().open_handles(), 1);  // opened before: left open
}

TEST_F(IbCaptureTest, ResolutionIsCutAndBitsPerPixelPassedOn) {
  // The value is cut, not rounded: 499.9 gives 499. As -0.5 would be cut to 0, the sign has to be
  // tested before the cut, and a double outside the range of uint32_t must not be converted at
  // all, since C++ leaves the result undefined.
  struct Case {
    double res_x;
    uint8_t bpp;
    uint32_t res;
  };
  // A resolution that is no number, negative or too large for 32 bits gives
  // the 500 dpi the capture asked for.
  const Case cases[] = {{500.0, 8, 500},
                        {499.9, 8, 499},
                        {1000.7, 16, 1000},
                        {std::numeric_limits<double>::quiet_NaN(), 8, 500},
                        {-1.0, 8, 500},
                        {-0.5, 8, 500},
                        {1e12, 8, 500},
                        {std::numeric_limits<double>::infinity(), 8, 500}};
  auto device = OneScanner();
  for (const auto& c : cases) {
    SetImage(2, 1, "xy", c.res_x, c.bpp);
    Sim().script_fetch(0, 1, 0);
    auto images = device->Capture();
    ASSERT_TRUE(images.ok()) << images.error().Message();
    EXPECT_EQ(images->front().res, c.res) << c.res_x;
    EXPECT_EQ(images->front().bpp, c.bpp);
  }
}

// A final image without pixels is a failure, not an empty success.
TEST_F(IbCaptureTest, FinalImageWithoutPixelsFails) {
  auto device = OneScanner();
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 0}, {0, 4}, {4, 0}}) {
    SetImage(w, h, "");
    // Code, final flag and status all report success, so the zero width or height is the sole sign
    // of failure.
    Sim().script_fetch(0, 1, 0);
    auto images = device->Capture();
    ASSERT_FALSE(images.ok()) << w << "x" << h;
    EXPECT_EQ(images.error().Message(), "error image data: final image without pixels");
  }
}

// A fetch can fail a capture by its code or, with code 0 and the final flag set, by its image
// status, as 400 does in the first case.
TEST_F(IbCaptureTest, FetchFailures) {
  struct Case {
    std::vector<std::array<int32_t, 3>> answers;  // code, is final, image status
    std::string text;
    int fetches;
  };
  // Fifty answers of 300 are waited through and the 51st becomes the error, hence 51 fetches. A
  // 301 fails at once.
  const std::vector<std::array<int32_t, 3>> fifty_one(51, {300, 0, 0});
  const Case cases[] = {
      {{{0, 1, 400}}, "error image status: 400: Empty result image.", 1},
      {{{300, 0, 0}, {-300, 0, 0}}, "error getting image: -300: Image acquisition failed.", 2},
      {{{301, 0, 0}}, "error getting image: 301: Rolling has not started.", 1},
      {fifty_one, "error getting image: 300: Device still has not gotten the first image frame.",
       51},
  };
  auto device = OneScanner();
  ASSERT_TRUE(device->Open().ok());
  for (const auto& c : cases) {
    size_t before = Count(Calls(), "IBSU_BGetImageEx");
    for (const auto& a : c.answers) Sim().script_fetch(a[0], a[1], a[2]);
    auto failed = device->Capture();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), c.text);
    EXPECT_EQ(Count(Calls(), "IBSU_BGetImageEx") - before, c.fetches) << c.text;
    EXPECT_EQ(device->State().value(), model::STATE_READY);
    // No capture is left running in the library: the next one can begin.
    EXPECT_EQ(Sim().active_captures(), 0) << c.text;
  }
}

TEST_F(IbCaptureTest, FailuresBeforeTheCaptureBegins) {
  struct Case {
    std::function<void()> arrange;
    std::string text;
  };
  // The cases follow the order of the library calls in Capture: open, active, available, begin. A
  // later case passes the earlier steps before it fails.
  const Case cases[] = {
      {[] { Sim().inject("IBSU_OpenDevice", 0, -203); },
       "capture cannot open device: cannot open device: -203: Initialization failed because it is "
       "in use "
       "by another thread/process."},
      {[] { Sim().inject("IBSU_IsCaptureActive", 0, -206); },
       "is capture active: -206: Another thread is currently using device functions."},
      {[] { Sim().force_active(1); }, "capture is already running"},
      {[] { Sim().inject("IBSU_IsCaptureAvailable", 0, -3); },
       "capture is not available: -3: Requested functionality isn't supported."},
      {[] { Sim().set_capture_available(0); }, "capture type is no available"},
      {[] { Sim().inject("IBSU_BeginCaptureImage", 0, -305); },
       "cannot begin capture image: -305: Capture mode is not valid or not supported."},
  };
  auto device = OneScanner();
  for (const auto& c : cases) {
    c.arrange();
    auto failed = device->Capture();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), c.text);
    EXPECT_EQ(device->State().value(), model::STATE_READY);
    EXPECT_EQ(Sim().open_handles(), 0) << c.text;
    // An injection is used up by the call it fails, but these two settings last and would fail the
    // next case in place of its own error.
    Sim().force_active(0);
    Sim().set_capture_available(1);
  }
}

TEST_F(IbCaptureTest, CancelEndsTheCaptureAndWaitsForIt) {
  auto device = OneScanner();
  size_t before = Calls().size();
  EXPECT_TRUE(device->Cancel().ok());  // nothing runs: no library call
  EXPECT_EQ(Calls().size(), before);

  auto capture = std::async(std::launch::async, [&] { return device->Capture(); });
  // Waits until the capture thread has fetched once; checked sooner, the state might not be busy
  // yet and Cancel might find nothing to stop.
  ASSERT_TRUE(Sim().wait_fetches(1, 5000));
  EXPECT_EQ(device->State().value(), model::STATE_BUSY);
  EXPECT_EQ(device->Capture().error(), ErrCaptureRunning);
  EXPECT_TRUE(device->Cancel().ok());
  // Ready before the future is read: Cancel returns only once the capture has ended.
  EXPECT_EQ(device->State().value(), model::STATE_READY);
  auto result = capture.get();
  EXPECT_EQ(result.error().Message(), "capture cancelled");
  EXPECT_EQ(Count(Calls(), "IBSU_CancelCaptureImage"), 1);
  EXPECT_EQ(Sim().open_handles(), 0);
}

TEST_F(IbCaptureTest, FailedCancelReportsAndLeavesTheCaptureRunning) {
  auto device = OneScanner();
  auto capture = std::async(std::launch::async, [&] { return device->Capture(); });
  ASSERT_TRUE(Sim().wait_fetches(1, 5000));
  // Fails one cancel call, so the second Cancel below gets through and ends the thread that
  // capture.get() waits for.
  Sim().inject("IBSU_CancelCaptureImage", 0, -301);
  EXPECT_EQ(device->Cancel().Message(), "cannot cancel capture: -301: Stop capture failed.");
  // Were the device to count as ready here, a caller could start a second capture beside the one
  // still running.
  EXPECT_EQ(device->State().value(), model::STATE_BUSY);
  EXPECT_TRUE(device->Cancel().ok());
  EXPECT_EQ(capture.get().error(), ErrCaptureCancelled);
}

// Run under ThreadSanitizer too: no report, no hang, Cancel returns as soon
// as the capture has noticed.
TEST_F(IbCaptureTest, CancelRoundsDuringBlockedCaptures) {
  auto device = OneScanner();
  ASSERT_TRUE(device->Open().ok());
  auto slowest = CancelRounds(*device, ErrCaptureCancelled,
                              [&](int round) { EXPECT_EQ(Sim().active_captures(), 0) << round; });
  RecordProperty("slowest_cancel_ms", static_cast<int>(slowest.count()));
  EXPECT_LE(slowest, milliseconds(200));  // within one poll interval of 100 ms, with slack
}

TEST_F(IbCaptureTest, LogsTheCaptureDetailsThenTheCapture) {
  auto device = OneScanner();
  ASSERT_TRUE(device->Open().ok());
  SetImage(4, 2, "AAAABBBB");
  Sim().script_fetch(0, 1, 0);
  // Recording starts here, so the entries hold the capture's messages and not those of listing and
  // opening.
  ScopedLogRecorder log;
  ASSERT_TRUE(device->Capture().ok());
  auto entries = log->Entries();
  std::vector<std::string> messages;
  for (const auto& e : entries) messages.push_back(e.message);
  const std::string id = device->ID();
  // Four messages checked one by one plus the twelve in rest. It is an ASSERT because the lines
  // below index into the list.
  ASSERT_EQ(messages.size(), 16u);
  EXPECT_EQ(messages[0], "IB device capture " + id + " ");
  EXPECT_EQ(messages[1], "fingerQuality[1 0 0 0]");
  // rfind from position 0 is a starts-with test. The address behind 0x can change from run to run,
  // so only the text on either side of it is compared; the second element has a null pointer and
  // zeros.
  EXPECT_EQ(messages[2].rfind("segmentImageArray[{0x", 0), 0u) << messages[2];
  EXPECT_NE(messages[2].find(" 4 2 500 500 0.125 4 8 0 1 2} {0x0 0 0 0 0 0 0 0 0 0 0}"),
            std::string::npos)
      << messages[2];
  EXPECT_EQ(messages[3],
            "segmentPositionArray[{1 2 3 4 5 6 7 8} {0 0 0 0 0 0 0 0} {0 0 0 0 0 0 0 0} {0 0 0 0 0 "
            "0 0 0}]");
  const std::vector<std::string> rest = {
      "segmentImageArrayCount1",          "segmentImageArray.Width4",
      "segmentImageArray.Height2",        "segmentImageArray.ResolutionX500",
      "segmentImageArray.ResolutionY500", "segmentImageArray.FrameTime0.125",
      "segmentImageArray.Pitch4",         "segmentImageArray.BitsPerPixel8",
      "segmentImageArray.Format0",        "segmentImageArray.IsFinal1",
      "segmentImageArray.ProcessThres2",  "fingerprint captured"};
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 4, messages.end()), rest);
  EXPECT_EQ(entries.back().level, log::Level::Info);
  EXPECT_EQ(entries[1].level, log::Level::Debug);
}

}  // namespace
}  // namespace helvox::devices::scanners::ib
