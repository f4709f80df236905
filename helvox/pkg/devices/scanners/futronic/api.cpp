/*
 * Supplies the Futronic driver's function table by handing the library's name and a list of symbol
 * bindings to the shared table loader.
 */
#include "helvox/pkg/devices/scanners/futronic/api.hpp"

namespace helvox::devices::scanners::futronic {

namespace {

// Each line ties an exported name to a member whose declared type must match that function's
// signature; a new library call needs both a member in Api and a line here.
void BindAll(sdk::Symbols& s, Api* api) {
  s.Bind("ftrScanGetInterfaces", api->get_interfaces);
  s.Bind("ftrScanOpenDeviceOnInterface", api->open_device_on_interface);
  s.Bind("ftrScanCloseDevice", api->close_device);
  s.Bind("ftrScanGetDeviceInfo", api->get_device_info);
  s.Bind("ftrScanGetVersion", api->get_version);
  s.Bind("ftrScanGetImageSize", api->get_image_size);
  s.Bind("ftrScanRestore7Bytes", api->restore_7_bytes);
  s.Bind("ftrScanSave7Bytes", api->save_7_bytes);
  s.Bind("ftrScanSetOptions", api->set_options);
  s.Bind("ftrScanIsFingerPresent", api->is_finger_present);
  s.Bind("ftrScanGetFrame", api->get_frame);
  s.Bind("ftrScanGetLastError", api->get_last_error);
}

}  // namespace

Result<ApiPtr> LoadApi() { return sdk::LoadTable<Api>(abi::kLibraryName, BindAll); }

}  // namespace helvox::devices::scanners::futronic
