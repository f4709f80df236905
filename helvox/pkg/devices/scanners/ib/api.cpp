/*
 * Supplies the Integrated Biometrics driver's function table, using the same shared loader with
 * this library's name and bindings.
 */
#include "helvox/pkg/devices/scanners/ib/api.hpp"

namespace helvox::devices::scanners::ib {

namespace {

// The strings must match the library's exported names exactly, and each member's type must match
// the signature of the function it is bound to.
void BindAll(sdk::Symbols& s, Api* api) {
  s.Bind("IBSU_GetSDKVersion", api->get_sdk_version);
  s.Bind("IBSU_GetDeviceCount", api->get_device_count);
  s.Bind("IBSU_GetDeviceDescription", api->get_device_description);
  s.Bind("IBSU_OpenDevice", api->open_device);
  s.Bind("IBSU_CloseDevice", api->close_device);
  s.Bind("IBSU_IsCaptureActive", api->is_capture_active);
  s.Bind("IBSU_IsCaptureAvailable", api->is_capture_available);
  s.Bind("IBSU_BeginCaptureImage", api->begin_capture_image);
  s.Bind("IBSU_BGetImageEx", api->b_get_image_ex);
  s.Bind("IBSU_CancelCaptureImage", api->cancel_capture_image);
}

}  // namespace

Result<ApiPtr> LoadApi() { return sdk::LoadTable<Api>(abi::kLibraryName, BindAll); }

}  // namespace helvox::devices::scanners::ib
