/*
 * Runs the dp plug-in, its manager and its devices against a simulated vendor library and checks
 * results, error texts and the library calls made. A test sets up readers, images, fingers and
 * failure codes through Sim(), calls the driver, then reads the call log with DpCalls() and
 * Count(). Readers have to be added before the enumeration that should find them, and failure
 * codes before the call they are meant for. A capture that blocks runs on a second thread, and
 * dp_wait_blocked holds the test until that capture is inside the library.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "helvox/pkg/core/uuid.hpp"
#include "helvox/pkg/devices/scanners/dp/dp.hpp"
#include "tests/devices/dp/sim_fixture.hpp"
#include "tests/support/log_recorder.hpp"

namespace helvox::devices::scanners::dp {
namespace {

using tarsel::testsupport::ScopedLogRecorder;
using Calls = std::vector<std::string>;

// GoogleTest builds a new fixture object for each test, so plugin_ starts out uninitialised every
// time.
class DpTest : public tarsel::testsupport::SimSdkTest {
 protected:
  // An initialised plug-in of its own (not the registered instance) and its manager.
  std::shared_ptr<devices::Manager> Start() {
    auto service = plugin_.Init();
    EXPECT_TRUE(service.ok()) << service.error().Message();
    // An ASSERT macro returns without a value and cannot be used in a function that returns one,
    // hence EXPECT and an explicit return.
    if (!service.ok()) return nullptr;
    // The cast names the exact stored type; std::any_cast throws for anything else, even a pointer
    // to a derived manager.
    return std::any_cast<std::shared_ptr<devices::Manager>>(*service);
  }
  // The only reader, "sim-1" with serial "SN-1".
  DevicePtr OneReader() {
    auto info = Reader("sim-1", "SN-1");
    Sim().dp_add_reader(&info);
    auto manager = Start();
    auto devices = manager->Devices();
    EXPECT_TRUE(devices.ok());
    EXPECT_EQ(devices->size(), 1u);
    // Calling front() on an empty vector is undefined, so an empty list gives null.
    return devices->empty() ? nullptr : devices->front();
  }
  Plugin plugin_;
};

TEST_F(DpTest, InitStartsTheSdkOnceAndReportsItsVersion) {
  Sim().dp_set_version(3, 14, 159);
  auto first = plugin_.Init();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = plugin_.Init();
  ASSERT_TRUE(second.ok());
  auto manager = std::any_cast<std::shared_ptr<devices::Manager>>(*first);
  EXPECT_EQ(manager, std::any_cast<std::shared_ptr<devices::Manager>>(*second));
  // Count only reports the readers already listed. It does not enumerate, as the call log below
  // shows: there is no dpfpdd_query_devices in it.
  EXPECT_EQ(manager->Count(), 0);
  EXPECT_EQ(plugin_.Details(), (model::Plugin{model::PLUGIN_TYPE_DEVICE, model::PLUGIN_STATUS_OK,
                                              "dp", "all good and fine", "3.14.159"}));
  // Two Init calls lead to one start and one version query. The comparison covers the whole log,
  // so any extra library call fails it too.
  EXPECT_EQ(DpCalls(), (Calls{"dpfpdd_init", "dpfpdd_version size=28"}));
  EXPECT_TRUE(devices::Managers().contains("dp"));
}

// The instance registered before main, started by the plug-in manager from a
// working directory whose lib/ holds the library.
TEST_F(DpTest, RegisteredPluginStartsWithTheLibraryInLib) {
  Sim().dp_set_version(2, 7, 11);
  ASSERT_TRUE(plugins::New().Init().ok());
  auto registered = plugins::New().Plugin("dp");
  ASSERT_TRUE(registered.ok());
  // Compares addresses: the plug-in manager has to hand out the very instance that New() returns,
  // not a copy.
  EXPECT_EQ(*registered, &New());
  EXPECT_EQ(New().Details(), (model::Plugin{model::PLUGIN_TYPE_DEVICE, model::PLUGIN_STATUS_OK,
                                            "dp", "all good and fine", "2.7.11"}));
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_init"), 1);
}

TEST_F(DpTest, SdkStartFailuresLeaveThePluginUninitialised) {
  struct Case {
    const char* function;
    int32_t code;
    std::string error;
    std::string message;  // the record's message afterwards
  };
  // The messages print the codes in decimal: 0x05BA000B is 96075787 and 0x05BA0014 is 96075796.
  // Only the failed start leaves its text in the record; after a failed version query the record
  // still says "not initialized".
  const Case cases[] = {
      {"dpfpdd_init", 0x05BA000B, "could not initialize sdk: 96075787: unspecified failure.",
       "could not initialize sdk"},
      {"dpfpdd_version", 0x05BA0014,
       "sdk version: 96075796: one or more parameters passed to the API call are invalid.",
       "not initialized"},
  };
  for (const auto& c : cases) {
    // Clears the call log, so that the count at the end of the loop belongs to this case alone.
    Sim().dp_reset();
    Plugin plugin;
    Sim().dp_inject(c.function, c.code);
    auto failed = plugin.Init();
    ASSERT_FALSE(failed.ok()) << c.function;
    EXPECT_EQ(failed.error().Message(), c.error);
    // The code stays reachable through the wrapping text, because As finds the DPerror inside the
    // chain.
    EXPECT_EQ(As<DPerror>(failed.error())->Code(), c.code);
    EXPECT_EQ(plugin.Details().status, model::PLUGIN_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(plugin.Details().message, c.message);
    EXPECT_EQ(plugin.Details().version, "");
    // Not initialised: the next Init tries again.
    ASSERT_TRUE(plugin.Init().ok()) << c.function;
    // One start comes from the failed Init and one from the retry. This holds for the failed
    // version query too, although its dpfpdd_init had succeeded.
    EXPECT_EQ(Count(DpCalls(), "dpfpdd_init"), 2) << c.function;
  }
}

TEST_F(DpTest, LoaderFailureIsAnSdkStartFailure) {
  // Replaces the loader with one that fails, so the error arises before there is a library to
  // call.
  Plugin plugin([] { return Result<ApiPtr>(Error::New("cannot load libdpfpdd.so.3: gone")); });
  auto failed = plugin.Init();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "could not initialize sdk: cannot load libdpfpdd.so.3: gone");
  EXPECT_EQ(plugin.Details().message, "could not initialize sdk");
}

TEST_F(DpTest, ExitClosesFreshlyEnumeratedDevicesAndStopsTheSdk) {
  EXPECT_TRUE(plugin_.Exit().ok());  // not initialised: nothing happens
  EXPECT_TRUE(DpCalls().empty());

  auto device = OneReader();
  ASSERT_TRUE(device->Open().ok());
  // Three calls to Exit follow: the first fails in dpfpdd_exit, the second in the enumeration, and
  // the third succeeds.
  Sim().dp_inject("dpfpdd_exit", 0x05BA000B);
  Error err = plugin_.Exit();
  EXPECT_EQ(err.Message(), "could not exit sdk: 96075787: unspecified failure.");
  // A failed exit leaves the plug-in's status at OK so that Exit can be called again, although the
  // open device has been closed by then.
  EXPECT_EQ(plugin_.Details().status, model::PLUGIN_STATUS_OK);
  EXPECT_EQ(Sim().dp_open_handles(), 0);

  // Exit enumerates the readers before it closes them, so a failing query ends it with an error
  // text of its own.
  Sim().dp_inject("dpfpdd_query_devices", 0x05BA001F);
  EXPECT_EQ(plugin_.Exit().Message(),
            "cannot exit plugin: could not query devices: 96075807: the reader is not working "
            "properly.");

  EXPECT_TRUE(plugin_.Exit().ok());
  EXPECT_EQ(plugin_.Details().status, model::PLUGIN_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(plugin_.Details().message, "not initialized");
  // Still initialised: Init hands out the manager without starting the SDK.
  EXPECT_TRUE(plugin_.Init().ok());
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_init"), 1);
  EXPECT_EQ(plugin_.Details().message, "not initialized");
}

TEST_F(DpTest, EnumerationOfNoReaderMakesOneQueryAndClosesTheListed) {
  auto device = OneReader();
  ASSERT_TRUE(device->Open().ok());
  Sim().dp_reset();  // the reader is gone
  // The plug-in is already initialised, so this returns the manager that still lists the open
  // device. A new manager would have nothing to close.
  auto manager = Start();
  auto devices = manager->Devices();
  ASSERT_TRUE(devices.ok());
  EXPECT_TRUE(devices->empty());
  EXPECT_EQ(manager->Count(), 0);
  // The first query already reports zero readers, so a second one to fetch their records is not
  // needed.
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_query_devices"), 1);
  // The device leaves the list while it is open, so the enumeration has to close its handle.
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_close"), 1);
}

TEST_F(DpTest, TwoReadersTakeTwoQueriesAndKeepTheirObjects) {
  auto a = Reader("sim-a", "SERIAL-A"), b = Reader("sim-b", "SERIAL-B");
  Sim().dp_add_reader(&a);
  Sim().dp_add_reader(&b);
  auto manager = Start();
  auto first = manager->Devices();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 2u);
  // The ID is derived from the serial number, not from the reader's name.
  EXPECT_EQ((*first)[0]->ID(), UUIDv5("SERIAL-A"));
  EXPECT_EQ((*first)[1]->ID(), UUIDv5("SERIAL-B"));
  // The first query has room for no reader and only learns how many there are; the second comes
  // with room for two.
  EXPECT_EQ(DpCalls(), (Calls{"dpfpdd_init", "dpfpdd_version size=28",
                              "dpfpdd_query_devices count=0", "dpfpdd_query_devices count=2"}));
  auto second = manager->Devices();
  ASSERT_TRUE(second.ok());
  // The vectors hold shared pointers, so this compares addresses. Callers may keep a device across
  // enumerations, and a second object for the same reader would have its own open handle and
  // capture state.
  EXPECT_EQ(*second, *first);  // the same objects
  EXPECT_EQ(manager->Count(), 2);
}

TEST_F(DpTest, QueryFailuresAndAReaderPluggedInBetweenTheCalls) {
  auto a = Reader("sim-a", "SERIAL-A"), late = Reader("sim-late", "SERIAL-L");
  Sim().dp_add_reader(&a);
  auto manager = Start();
  ASSERT_TRUE(manager->Devices().ok());

  // The new reader shows up after the counting query. The driver then brings room for one record
  // while two readers are present, and the library answers that the memory is too small.
  Sim().dp_plug_after_query(&late);
  auto plugged = manager->Devices();
  ASSERT_FALSE(plugged.ok());
  EXPECT_EQ(plugged.error().Message(),
            "could not query devices: 96075789: the memory allocated by the application is not "
            "big enough for the data which is expected.");
  // Two queries belong to the first enumeration and two to this one.
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_query_devices"), 4);  // no third call
  EXPECT_EQ(manager->Count(), 1);                          // the list stays as it was

  Sim().dp_inject("dpfpdd_query_devices", 0x05BA000B);
  auto failed = manager->Devices();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "could not query devices: 96075787: unspecified failure.");

  // Neither failure may hinder a later enumeration, which now finds the late reader as well.
  auto again = manager->Devices();  // both readers now
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 2u);
}

TEST_F(DpTest, DescriptionComesFromTheDeviceInfo) {
  struct Case {
    uint32_t modality, technology;
    model::Modality want_modality;
    model::Technology want_technology;
  };
  // Values without a counterpart become INVALID instead of being passed on, such as modality 0, 3
  // or 7 and technology 5. Technology has more known values than modality, so the value 3 is valid
  // for one and not for the other.
  const Case cases[] = {
      {1, 1, model::MODALITY_SWIPE, model::TECHNOLOGY_OPTICAL},
      {2, 2, model::MODALITY_AREA, model::TECHNOLOGY_CAPACITIVE},
      {3, 3, model::MODALITY_INVALID, model::TECHNOLOGY_THERMAL},
      {0, 4, model::MODALITY_INVALID, model::TECHNOLOGY_PREASURE},
      {7, 5, model::MODALITY_INVALID, model::TECHNOLOGY_INVALID},
  };
  auto info = Reader("sim-1", "SN-1");
  for (const auto& c : cases) {
    info.modality = c.modality;
    info.technology = c.technology;
    // Built straight from a record, without plug-in or enumeration, so that the call log stays
    // empty up to the last check.
    Device device(LoadApi().value(), info);
    auto d = device.Description();
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, (model::Description{"SN-1", "sim-1", c.want_modality, c.want_technology,
                                      "4.5.6", "1.2.3", "Digital Persona, Inc.", 0x05ba,
                                      "U.are.U 4500 Fingerprint Reader", 0x000a}));
  }
  // The description comes from the record alone; the reader is not even opened for it.
  EXPECT_TRUE(DpCalls().empty());
}

TEST_F(DpTest, CapabilitiesAreQueriedOnceWithALargerRecordWhenAskedFor) {
  // 12 resolutions: 8 bytes more than the 88-byte record.
  std::vector<uint32_t> record(22 + 2, 0);
  abi::dev_caps base{};
  base.can_capture_image = 1;
  base.can_stream_image = 2;  // only 1 means true
  base.can_match = 1;
  base.has_pwr_mgmt = 1;
  base.piv_compliant = 1;
  base.indicator_type = 3;
  base.resolution_cnt = 12;
  std::memcpy(record.data(), &base, sizeof base);
  // The resolutions start at word 12, and the 88-byte record ends after word 21, which leaves room
  // for ten. Numbers eleven and twelve land in words 22 and 23, the two added to the vector.
  for (uint32_t i = 0; i < 12; ++i) record[12 + i] = 100 * (i + 1);
  // 24 words make 96 bytes. The driver first offers 88, learns that more is needed and asks again
  // with 96, as the two size checks below confirm.
  Sim().dp_set_caps(record.data(), 96);

  auto device = OneReader();
  auto caps = device->Capabilities();
  ASSERT_TRUE(caps.ok()) << caps.error().Message();
  model::Capabilities want;
  // Streaming stays false here, because the record holds 2 for it and not 1.
  want.can_capture = want.can_match = want.has_power_management = want.piv_compliant = true;
  want.indicator_type = 3;
  for (uint32_t i = 0; i < 12; ++i) want.resolutions.push_back(100 * (i + 1));
  EXPECT_EQ(*caps, want);
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_get_device_capabilities size=88"), 1);
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_get_device_capabilities size=96"), 1);
  // Opened for the query and closed again.
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_open"), 1);
  EXPECT_EQ(Sim().dp_open_handles(), 0);

  auto calls = DpCalls().size();
  // The device is closed already; the answer kept from the first query has to outlast a Close as
  // well.
  ASSERT_TRUE(device->Close().ok());
  auto cached = device->Capabilities();
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*cached, want);
  EXPECT_EQ(DpCalls().size(), calls);  // no SDK call
}

TEST_F(DpTest, CapabilitiesFailures) {
  auto device = OneReader();
  // The injected code hits one call only, so each failure below starts from a library that works
  // again.
  Sim().dp_inject("dpfpdd_open", 0x05BA001F);
  EXPECT_EQ(device->Capabilities().error().Message(),
            "capabilities cannot open device: cannot open device: 96075807: the reader is not "
            "working properly.");
  Sim().dp_inject("dpfpdd_get_device_capabilities", 0x05BA000B);
  EXPECT_EQ(device->Capabilities().error().Message(),
            "cannot get capabilities: 96075787: unspecified failure.");
  // The second failure came after the reader had been opened for the query, so that path must
  // close the handle too.
  EXPECT_EQ(Sim().dp_open_handles(), 0);
  EXPECT_TRUE(device->Capabilities().ok());  // a failure is not cached
}

TEST_F(DpTest, CaptureOfAClosedDeviceOpensAndClosesIt) {
  Sim().dp_set_image(320, 360, 508, 8);
  auto device = OneReader();
  // The finger is supplied before the capture, so the blocking call finds it and no second thread
  // is needed.
  Sim().dp_finger(1, 0);
  auto images = device->Capture();
  ASSERT_TRUE(images.ok()) << images.error().Message();
  ASSERT_EQ(images->size(), 1u);
  const model::Image& image = images->front();
  EXPECT_EQ(image.format, model::IMAGE_FORMAT_RAW);
  // 320 by 360 pixels at 8 bits each make 115200 bytes.
  EXPECT_EQ(image.data.size(), 115200u);
  EXPECT_EQ(image.size, 115200u);
  EXPECT_EQ(image.width, 320u);
  EXPECT_EQ(image.height, 360u);
  // 508 is what the library reports for the image, although the driver asks for 500, as the call
  // log below shows.
  EXPECT_EQ(image.res, 508u);
  EXPECT_EQ(image.bpp, 8u);
  // The order is fixed: open, find a resolution, ask for the buffer size, capture, close. The size
  // query passes no buffer and a timeout of 0, so it does not wait for a finger. The second
  // capture call brings 115200 bytes and a timeout of -1, and this is the one that blocks.
  EXPECT_EQ(DpCalls(),
            (Calls{"dpfpdd_init", "dpfpdd_version size=28", "dpfpdd_query_devices count=0",
                   "dpfpdd_query_devices count=1", "dpfpdd_open name=sim-1",
                   "dpfpdd_get_device_capabilities size=88",
                   "dpfpdd_capture timeout=0 res=500 fmt=0 proc=0 size=0",
                   "dpfpdd_capture timeout=-1 res=500 fmt=0 proc=0 size=115200 buffer",
                   "dpfpdd_close"}));
  EXPECT_EQ(Sim().dp_open_handles(), 0);
  EXPECT_EQ(device->State().value(), model::STATE_READY);
}

TEST_F(DpTest, CaptureLeavesADeviceOpenedBeforeOpen) {
  auto device = OneReader();
  ASSERT_TRUE(device->Open().ok());
  ASSERT_TRUE(device->Open().ok());  // already open: no second handle
  Sim().dp_finger(1, 0);
  ASSERT_TRUE(device->Capture().ok());
  // Capture closes only a reader that it opened itself; a handle from an earlier Open has to
  // survive it.
  EXPECT_EQ(Sim().dp_open_handles(), 1);
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_open"), 1);
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_close"), 0);
  ASSERT_TRUE(device->Close().ok());
  ASSERT_TRUE(device->Close().ok());  // closing a closed device does nothing
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_close"), 1);
}

TEST_F(DpTest, CaptureFailuresClearTheFlagAndCloseAgain) {
  struct Case {
    const char* function;  // whose next call is injected
    int32_t code;
    int skip;  // calls of that function to let through first
    std::string error;
  };
  // A size query that returns 0 counts as a failure too, because the expected answer is kMoreData
  // together with the size. The last case lets that query through and fails the blocking call
  // after it, hence the different text.
  const Case cases[] = {
      {"dpfpdd_open", 0x05BA001F, 0,
       "capture cannot open device: cannot open device: 96075807: the reader is not working "
       "properly."},
      {"dpfpdd_get_device_capabilities", 0x05BA000B, 0,
       "cannot get resolution to capture image: cannot get capabilities: 96075787: unspecified "
       "failure."},
      {"dpfpdd_capture", 0, 0, "cannot begin capture image: 0: API call succeeded."},
      {"dpfpdd_capture", 0x05BA0015, 0,
       "cannot begin capture image: 96075797: reader handle is not valid."},
      {"dpfpdd_capture", 0x05BA001E, 1,
       "cannot capture image: 96075806: the API call cannot be completed because another call "
       "is in progress."},
  };
  for (const auto& c : cases) {
    Sim().dp_reset();
    auto info = Reader("sim-1", "SN-1");
    Sim().dp_add_reader(&info);
    // A new plug-in and device for each case, so that neither cached capabilities nor an open
    // handle carries over.
    Plugin plugin;
    auto manager = std::any_cast<std::shared_ptr<devices::Manager>>(plugin.Init().value());
    auto device = manager->Devices().value().front();
    if (c.skip) Sim().dp_inject(c.function, abi::kMoreData);  // the size query passes
    // Injected codes are used up in order, one for each call. With skip set, the size query takes
    // kMoreData and the blocking capture takes this code.
    Sim().dp_inject(c.function, c.code);
    auto failed = device->Capture();
    ASSERT_FALSE(failed.ok()) << c.error;
    EXPECT_EQ(failed.error().Message(), c.error);
    // A capture flag left set would make every later capture fail as already running.
    EXPECT_EQ(device->State().value(), model::STATE_READY) << c.error;
    EXPECT_EQ(Sim().dp_open_handles(), 0) << c.error;
  }
}

TEST_F(DpTest, ReaderWithoutResolutionCannotCapture) {
  abi::dev_caps none{};
  // Everything else stays zero, the number of resolutions included.
  none.can_capture_image = 1;
  Sim().dp_set_caps(&none, sizeof none);
  auto device = OneReader();
  auto failed = device->Capture();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "cannot get resolution to capture image: reader lists no capture resolution");
  EXPECT_TRUE(Is(failed.error(), ErrNoResolution));
  // There is no resolution to put into the request, so the driver has to stop before its first
  // capture call.
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_capture"), 0);
}

TEST_F(DpTest, BadCaptureWrapsTheQualityAsDPerror) {
  auto device = OneReader();
  // The library call itself succeeds here, but its result reports no success and a quality of 4.
  Sim().dp_finger(0, 4);
  auto failed = device->Capture();
  ASSERT_FALSE(failed.ok());
  // The quality value takes the place of a return code in the DPerror. It is not among the SDK's
  // codes, hence the text "Unknown Error".
  EXPECT_EQ(failed.error().Message(), "bad captured image: 4: Unknown Error");
  EXPECT_EQ(As<DPerror>(failed.error())->Code(), 4);
}

TEST_F(DpTest, SecondCaptureWhileOneBlocksFailsAtOnce) {
  auto device = OneReader();
  std::thread first([&] {
    auto images = device->Capture();
    EXPECT_TRUE(images.ok()) << images.error().Message();
  });
  // Without this wait the second Capture could run first and block this thread, with nobody left
  // to supply the finger.
  ASSERT_EQ(Sim().dp_wait_blocked(10000), 1);
  EXPECT_EQ(device->State().value(), model::STATE_BUSY);
  auto second = device->Capture();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), ErrCaptureRunning);
  EXPECT_EQ(second.error().Message(), "capture is already running");
  Sim().dp_finger(1, 0);
  first.join();
  // The refused capture ended in the driver and never reached the library's blocking call.
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_capture timeout=-1"), 1);
  EXPECT_EQ(Sim().dp_open_handles(), 0);
}

TEST_F(DpTest, CancelIdleMakesNoSdkCall) {
  auto device = OneReader();
  EXPECT_TRUE(device->Cancel().ok());  // closed
  ASSERT_TRUE(device->Open().ok());
  EXPECT_TRUE(device->Cancel().ok());  // open, not capturing
  // Cancel decides from the driver's own state that nothing is running and reports success.
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_cancel"), 0);
}

TEST_F(DpTest, CancelFailureIsReported) {
  auto device = OneReader();
  std::thread capture([&] { (void)device->Capture(); });
  ASSERT_EQ(Sim().dp_wait_blocked(10000), 1);
  Sim().dp_inject("dpfpdd_cancel", 0x05BA0015);
  EXPECT_EQ(device->Cancel().Message(),
            "cannot cancel capture: 96075797: reader handle is not valid.");
  // The failed cancel leaves the capture blocked, so a finger has to end it before the thread can
  // be joined.
  Sim().dp_finger(1, 0);
  capture.join();
}

// Cancel from another thread while Capture blocks in the library: the
// capture ends as cancelled and Cancel returns only once the device is ready
// again. Run under ThreadSanitizer as well.
TEST_F(DpTest, CancelDuringABlockedCapture) {
  auto device = OneReader();
  ASSERT_TRUE(device->Capabilities().ok());  // cached from here on
  // The two threads meet in a different order from round to round, so one pass would prove little.
  for (int round = 0; round < 100; ++round) {
    Error capture_error;
    // The thread writes capture_error, and this side reads it only after join, which puts the
    // write before the read.
    std::thread capture([&] { capture_error = device->Capture().error(); });
    ASSERT_EQ(Sim().dp_wait_blocked(10000), 1) << round;
    ASSERT_TRUE(device->Cancel().ok()) << round;
    // Checked before the join: Cancel has to wait until the driver has finished the capture, not
    // just until the library has taken the request.
    EXPECT_EQ(device->State().value(), model::STATE_READY) << round;
    capture.join();
    ASSERT_EQ(capture_error, ErrCaptureCancelled) << round << " " << capture_error.Message();
  }
  // A lower bound, because Cancel may have to ask the library more than once in a round.
  EXPECT_GE(Count(DpCalls(), "dpfpdd_cancel"), 100);
  EXPECT_EQ(Sim().dp_open_handles(), 0);
}

// Cancel lands after the driver marked the capture running but before the
// library's capture call: the library drops that cancel, the driver must ask
// again rather than wait for a capture that nobody will end.
TEST_F(DpTest, CancelBeforeTheLibrarySeesTheCapture) {
  auto device = OneReader();
  // With the capabilities cached, no query for them comes between marking the capture as running
  // and the library's capture call.
  ASSERT_TRUE(device->Capabilities().ok());
  // Holds the capture back inside the simulator, which widens the gap that the cancel has to hit.
  Sim().dp_delay_next_capture(300);
  Error capture_error;
  std::thread capture([&] { capture_error = device->Capture().error(); });
  while (device->State().value() != model::STATE_BUSY) std::this_thread::yield();
  // Runs on a thread of its own, so that a Cancel that does not return fails the test after ten
  // seconds instead of hanging it.
  auto cancelled = std::async(std::launch::async, [&] { return device->Cancel(); });
  bool ended = cancelled.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) Sim().dp_finger(0, 0);  // free the capture so the test can end
  capture.join();
  // Asserted only after the join, because leaving the test with a joinable thread would call
  // std::terminate.
  ASSERT_TRUE(ended) << "Cancel never returned";
  EXPECT_TRUE(cancelled.get().ok());
  EXPECT_EQ(capture_error, ErrCaptureCancelled) << capture_error.Message();
}

// Two threads that open one closed reader at once keep one handle: the
// second library handle is closed again, not leaked.
TEST_F(DpTest, ConcurrentOpensKeepOneHandle) {
  auto device = OneReader();
  Sim().dp_delay_open(100);  // both opens are in the library at the same time
  auto first = std::async(std::launch::async, [&] { return device->Open(); });
  auto second = std::async(std::launch::async, [&] { return device->Open(); });
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  // Two opens in the log prove that both threads got past the driver's check for an open handle,
  // so the race did take place.
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_open"), 2);
  EXPECT_EQ(Sim().dp_open_handles(), 1);
  ASSERT_TRUE(device->Close().ok());
  EXPECT_EQ(Sim().dp_open_handles(), 0);
  EXPECT_EQ(Sim().dp_faults(), 0);
}

TEST_F(DpTest, OperationsWithoutTheSdkAndReset) {
  auto device = OneReader();
  EXPECT_EQ(device->GetTemplate().error(), ErrNotSupported);
  EXPECT_EQ(device->GetTemplate().error().Message(), "not supported");
  // These functions share one signature, so a loop over member pointers covers them. The cast is
  // needed because the pointers belong to the concrete Device, while the manager hands out the
  // interface.
  for (auto op : {&Device::LedControl, &Device::LedConfig, &Device::StartStream,
                  &Device::StreamImage, &Device::StopStream}) {
    EXPECT_EQ((static_cast<Device&>(*device).*op)(), ErrNotImplemented);
  }
  EXPECT_EQ(device->LedControl().Message(), "not implemented");

  // Reset passes the handle as it is, also when there is none.
  EXPECT_EQ(device->Reset().Message(),
            "cannot reset device: 96075797: reader handle is not valid.");
  EXPECT_EQ(Count(DpCalls(), "dpfpdd_reset null"), 1);
  ASSERT_TRUE(device->Open().ok());
  EXPECT_TRUE(device->Reset().ok());
}

TEST_F(DpTest, EveryOperationLogsOneDebugEntryFirst) {
  auto device = OneReader();
  std::string id = UUIDv5("SN-1");
  // Cached up front, so that the capabilities case below needs no library query that could add log
  // entries.
  ASSERT_TRUE(device->Capabilities().ok());
  // Meant for the Capture at the end of the test, the one call here that would otherwise block.
  Sim().dp_finger(1, 0);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // Open comes before Close, so both act on the reader and the cases after them find it closed. An
  // operation that fails, such as Reset without a handle, still has to log its one entry. The
  // trailing space is part of each message.
  const Case cases[] = {
      {[&] { (void)device->ID(); }, "DP device ID " + id + " "},
      {[&] { (void)device->Open(); }, "DP device open " + id + " "},
      {[&] { (void)device->Close(); }, "DP device close " + id + " "},
      {[&] { (void)device->State(); }, "DP device state " + id + " "},
      {[&] { (void)device->Description(); }, "DP device description " + id + " "},
      {[&] { (void)device->Capabilities(); }, "DP device capabilities " + id + " "},
      {[&] { (void)device->Cancel(); }, "DP device cancel " + id + " "},
      {[&] { (void)device->GetTemplate(); }, "DP device template " + id + " "},
      {[&] { (void)device->StartStream(); }, "DP device startStream " + id + " "},
      {[&] { (void)device->StreamImage(); }, "DP device streamImage " + id + " "},
      {[&] { (void)device->StopStream(); }, "DP device stopStream " + id + " "},
      {[&] { (void)device->Reset(); }, "DP device reset " + id + " "},
      {[&] { (void)device->LedConfig(); }, "DP device ledConfig " + id + " "},
      {[&] { (void)device->LedControl(); }, "DP device ledControl " + id + " "},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so that only the entries of this one call are counted.
    ScopedLogRecorder log(log::Level::Debug);
    c.call();
    auto entries = log->Entries();
    ASSERT_EQ(entries.size(), 1u) << c.message;
    EXPECT_EQ(entries[0].level, log::Level::Debug);
    EXPECT_EQ(entries[0].message, c.message);
  }
  // Capture gets a check of its own, because it may log further entries for the steps inside it;
  // only the first one is compared.
  ScopedLogRecorder log(log::Level::Debug);
  ASSERT_TRUE(device->Capture().ok());
  auto entries = log->Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].message, "DP device capture " + id + " ");
}

}  // namespace
}  // namespace helvox::devices::scanners::dp
