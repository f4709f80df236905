/*
 * Tests the plug-in, its manager and its devices from Init to Exit against the simulated library.
 * A test sets the scene through Sim(), acts through the plug-in or a device, then compares error
 * texts, the number of open handles and the log of library calls. The log is what shows when an
 * answer came from kept state instead of a new call. Injected faults are used up when they strike,
 * so many tests repeat the same operation to show that it recovers.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "helvox/pkg/core/uuid.hpp"
#include "tests/devices/ib/ib_fixture.hpp"

namespace helvox::devices::scanners::ib {
namespace {

using CallList = std::vector<std::string>;
using simsdk_ftr_ib::Count;

TEST(IBerrorTest, TextAndShortName) {
  struct Case {
    int32_t code;
    std::string text, name;
  };
  const Case cases[] = {
      {-204, "-204: Device needs to be initialized.", "Device needs to be initialized."},
      {-999, "-999: Unknown Error", "-999"},
      {0, "0: Function completed successfully.", "Function completed successfully."},
      {102, "102: ", ""},  // in the table with an empty message
      {300, "300: Device still has not gotten the first image frame.",
       "Device still has not gotten the first image frame."},
      {603, "603: When detected spoof finger", "When detected spoof finger"},
  };
  for (const auto& c : cases) {
    Error err = IBerror::New(c.code);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(As<IBerror>(err)->Name(), c.name);
    // Being known depends on the code having an entry, not on its text: 102 has an empty message
    // and still counts, while -999 has no entry and falls back to its number as the name.
    EXPECT_EQ(As<IBerror>(err)->Known(), c.code != -999);
  }
}

TEST_F(IbTest, InitAsksForTheVersionOnce) {
  Sim().set_sdk_version("3.7.1.0 (sim)");
  auto first = plugin_.Init();
  auto second = plugin_.Init();
  ASSERT_TRUE(first.ok() && second.ok());
  auto manager = std::any_cast<std::shared_ptr<devices::Manager>>(*first);
  EXPECT_EQ(manager, std::any_cast<std::shared_ptr<devices::Manager>>(*second));
  EXPECT_EQ(plugin_.Details(), (model::Plugin{model::PLUGIN_TYPE_DEVICE, model::PLUGIN_STATUS_OK,
                                              "ib", "all good and fine", "3.7.1.0 (sim)"}));
  // Two Inits leave one call in the log, so the second one returned the first manager without
  // asking the library again.
  EXPECT_EQ(Calls(), CallList{"IBSU_GetSDKVersion"});
  // Only the name is checked. AddManager keeps the first manager given for a name, so the entry
  // may belong to the plug-in of an earlier test.
  EXPECT_TRUE(devices::Managers().contains("ib"));
}

TEST_F(IbTest, FailedVersionQueryLeavesThePluginUninitialised) {
  // The fault strikes the next call only, which is why the later Init can succeed without further
  // set-up.
  Sim().inject("IBSU_GetSDKVersion", 0, -7);
  auto failed = plugin_.Init();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "sdk version: -7: Failure due to a missing resource (e.g. DLL file).");
  // The prefix wraps the library's error instead of replacing it, so the code can still be read
  // from the result.
  EXPECT_EQ(As<IBerror>(failed.error())->Code(), -7);
  EXPECT_EQ(plugin_.Details(),
            (model::Plugin{model::PLUGIN_TYPE_DEVICE, model::PLUGIN_STATUS_NOT_INITIALIZED, "ib",
                           "not initialized", ""}));
  ASSERT_TRUE(plugin_.Init().ok());  // tried again
  EXPECT_EQ(Count(Calls(), "IBSU_GetSDKVersion"), 2);

  // The loader runs in Init, not in the constructor: building the plug-in succeeds, and the load
  // error comes back under the same prefix as a failed version query.
  Plugin missing(
      [] { return Result<ApiPtr>(Error::New("cannot load libIBScanUltimate.so: gone")); });
  EXPECT_EQ(missing.Init().error().Message(),
            "sdk version: cannot load libIBScanUltimate.so: gone");
  EXPECT_EQ(missing.Details().status, model::PLUGIN_STATUS_NOT_INITIALIZED);
}

TEST_F(IbTest, EnumerationKeepsObjectsAndNamesThemBySerial) {
  Attach("S-1");
  Attach("S-2");
  auto manager = Start();
  auto first = manager->Devices();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 2u);
  // The ID is computed from the serial alone, so the same scanner gets the same ID in every
  // enumeration, and that is what lets a known object be found again.
  EXPECT_EQ((*first)[0]->ID(), UUIDv5("S-1"));
  EXPECT_EQ((*first)[1]->ID(), UUIDv5("S-2"));
  auto second = manager->Devices();
  ASSERT_TRUE(second.ok());
  // Lists compare by pointer, so these are the same objects and not equal copies. The library was
  // still asked both times, as the two descriptions of index 1 show.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(manager->Count(), 2);
  EXPECT_EQ(Count(Calls(), "IBSU_GetDeviceDescription index=1"), 2);
  EXPECT_EQ(Count(Calls(), "IBSU_CloseDevice"), 0);

  // A serial that fills its whole field (no NUL) is taken whole.
  simib_scanner s{};
  std::memset(s.serial, 'Q', sizeof s.serial);
  Sim().attach(&s);
  auto third = manager->Devices();
  ASSERT_TRUE(third.ok());
  ASSERT_EQ(third->size(), 3u);
  EXPECT_EQ((*third)[2]->ID(), UUIDv5(std::string(128, 'Q')));
}

TEST_F(IbTest, NoScannerClosesEveryListedDevice) {
  Attach("S-1");
  auto manager = Start();
  auto devices = manager->Devices();
  ASSERT_TRUE(devices.ok());
  // Opened so that there is a handle to lose; without it the check for zero open handles would
  // pass even if nothing were closed.
  ASSERT_TRUE((*devices)[0]->Open().ok());
  Sim().detach(0);
  auto none = manager->Devices();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(manager->Count(), 0);
  EXPECT_EQ(Sim().open_handles(), 0);
  EXPECT_EQ(Count(Calls(), "IBSU_GetDeviceDescription"), 1);  // none for the empty list
}

TEST_F(IbTest, FailedDescriptionHandsBackTheObjectsMadeBeforeIt) {
  Attach("S-1");
  auto manager = Start();
  ASSERT_TRUE(manager->Devices().ok());
  auto listed = manager->Devices();
  Attach("S-2");
  Attach("S-3");
  // The 1 lets one call through: index 0 describes S-1, index 1 fails, and neither S-2 nor S-3
  // gets into the result.
  Sim().inject("IBSU_GetDeviceDescription", 1, -200);
  // Enumerate only builds objects, while Devices merges them into the manager's list. That is why
  // S-1 appears here as a second object and Count stays at 1.
  Manager::Enumeration e = manager->Enumerate();
  EXPECT_EQ(e.err.Message(), "device description: -200: Device communication failed.");
  EXPECT_EQ(As<IBerror>(e.err)->Code(), -200);
  ASSERT_EQ(e.devices.size(), 1u);
  EXPECT_EQ(e.devices[0]->ID(), UUIDv5("S-1"));
  EXPECT_NE(e.devices[0], (*listed)[0]);  // a new object, not merged
  EXPECT_EQ(manager->Count(), 1);         // the list as it was

  Sim().inject("IBSU_GetDeviceDescription", 1, -200);
  EXPECT_EQ(manager->Devices().error().Message(),
            "device description: -200: Device communication failed.");
  // A count that fails is an error, unlike a count of zero, which empties the list. The known
  // device survives, and the next Devices call returns the same object in first place.
  Sim().inject("IBSU_GetDeviceCount", 0, -201);
  EXPECT_EQ(manager->Devices().error().Message(),
            "device count: -201: No device is detected/active.");
  auto all = manager->Devices();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], (*listed)[0]);
}

TEST_F(IbTest, ExitEnumeratesAndClosesEveryDevice) {
  // Before any Init there is nothing to shut down, so Exit succeeds without touching the library.
  EXPECT_TRUE(plugin_.Exit().ok());
  EXPECT_TRUE(Calls().empty());
  auto device = OneScanner();
  ASSERT_TRUE(device->Open().ok());
  // Exit enumerates before it closes, so this fault stops it early and the status stays OK. The
  // second Exit gets past the count and closes the open handle.
  Sim().inject("IBSU_GetDeviceCount", 0, -201);
  EXPECT_EQ(plugin_.Exit().Message(),
            "cannot exit plugin: device count: -201: No device is detected/active.");
  EXPECT_EQ(plugin_.Details().status, model::PLUGIN_STATUS_OK);
  EXPECT_TRUE(plugin_.Exit().ok());
  EXPECT_EQ(Sim().open_handles(), 0);
  EXPECT_EQ(plugin_.Details().message, "not initialized");
  // Exit resets the record but not the fact that Init has run: this Init succeeds, asks for no
  // version and leaves the status at not initialized.
  EXPECT_TRUE(plugin_.Init().ok());
  EXPECT_EQ(Count(Calls(), "IBSU_GetSDKVersion"), 1);
  EXPECT_EQ(plugin_.Details().status, model::PLUGIN_STATUS_NOT_INITIALIZED);
}

TEST_F(IbTest, OpenAndClose) {
  auto device = OneScanner();
  Sim().inject("IBSU_OpenDevice", 0, -4);
  EXPECT_EQ(device->Open().Message(),
            "cannot open device: -4: File (USB handle, pipe, or image file) open failed.");
  EXPECT_EQ(Sim().open_handles(), 0);
  ASSERT_TRUE(device->Open().ok());
  ASSERT_TRUE(device->Open().ok());
  // Three Opens make two library calls, because the last one finds the device already open.
  EXPECT_EQ(Count(Calls(), "IBSU_OpenDevice index=0"), 2);  // the failed one and one more

  Sim().inject("IBSU_CloseDevice", 0, -206);
  EXPECT_EQ(device->Close().Message(),
            "cannot close device: -206: Another thread is currently using device functions.");
  EXPECT_EQ(Sim().open_handles(), 1);  // handle kept: the next Close tries again
  ASSERT_TRUE(device->Close().ok());
  EXPECT_EQ(Sim().open_handles(), 0);
  ASSERT_TRUE(device->Close().ok());  // closed: nothing happens
  // Likewise three Closes make two calls: the failed one, the retry on the kept handle, and none
  // once the handle is gone.
  EXPECT_EQ(Count(Calls(), "IBSU_CloseDevice"), 2);
  auto calls = Calls();
  EXPECT_EQ(calls.back(), "IBSU_CloseDevice handle=10");

  // -204 counts as closed.
  ASSERT_TRUE(device->Open().ok());
  // The handle is dropped although the library reported an error, so the next Close makes no call
  // and the total goes from 2 to 3, not 4.
  Sim().inject("IBSU_CloseDevice", 0, -204);
  ASSERT_TRUE(device->Close().ok());
  ASSERT_TRUE(device->Close().ok());
  EXPECT_EQ(Count(Calls(), "IBSU_CloseDevice"), 3);
}

TEST_F(IbTest, DescriptionCapabilitiesAndMissingOperations) {
  auto device = OneScanner();
  // Taken after the enumeration, so the comparison at the end proves that everything in between
  // was answered without the library.
  size_t before = Calls().size();
  model::Description want;
  want.name = "Columbo";
  want.vendor_name = "Integrated Biometrics";
  want.product_name = "Columbo";
  want.serial_number = "IB-1";
  want.firmware_version = "1.4.2";
  // The hardware version repeats the firmware version; the revision "7" that the fixture attaches
  // is not used for it.
  want.hardware_version = "1.4.2";
  want.modality = model::MODALITY_AREA;
  want.technology = model::TECHNOLOGY_OPTICAL;
  EXPECT_EQ(device->Description().value(), want);
  model::Capabilities caps;
  caps.can_capture = true;
  caps.piv_compliant = true;
  caps.resolutions = {500};
  caps.indicator_type = 1;
  EXPECT_EQ(device->Capabilities().value(), caps);
  EXPECT_EQ(device->GetTemplate().error(), ErrNotSupported);
  for (Error err : {device->Reset(), device->StartStream(), device->StreamImage(),
                    device->StopStream(), device->LedConfig(), device->LedControl()}) {
    EXPECT_EQ(err, ErrNotImplemented);
  }
  EXPECT_EQ(device->State().value(), model::STATE_READY);
  EXPECT_EQ(Calls().size(), before);
}

}  // namespace
}  // namespace helvox::devices::scanners::ib
