/*
 * Pairs the vendor library's symbol names with the Api fields; LoadApi hands that pairing to the
 * shared loader.
 */
#include "helvox/pkg/devices/scanners/dp/api.hpp"

namespace helvox::devices::scanners::dp {

namespace {

// A function added to Api needs its own line here, or its pointer stays null.
void BindAll(sdk::Symbols& s, Api* api) {
  s.Bind("dpfpdd_init", api->init);
  s.Bind("dpfpdd_exit", api->exit);
  s.Bind("dpfpdd_version", api->version);
  s.Bind("dpfpdd_query_devices", api->query_devices);
  s.Bind("dpfpdd_open", api->open);
  s.Bind("dpfpdd_close", api->close);
  s.Bind("dpfpdd_get_device_capabilities", api->get_device_capabilities);
  s.Bind("dpfpdd_capture", api->capture);
  s.Bind("dpfpdd_cancel", api->cancel);
  s.Bind("dpfpdd_reset", api->reset);
}

}  // namespace

Result<ApiPtr> LoadApi() { return sdk::LoadTable<Api>(abi::kLibraryName, BindAll); }

}  // namespace helvox::devices::scanners::dp
