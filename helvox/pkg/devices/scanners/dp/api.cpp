#include "helvox/pkg/devices/scanners/dp/api.hpp"

namespace helvox::devices::scanners::dp {

Result<ApiPtr> LoadApi() {
  auto library = sdk::Library::Open(abi::kLibraryName);
  if (!library.ok()) return library.error();
  auto api = std::make_shared<Api>();
  api->library = *library;
  sdk::Symbols s(**library);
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
  if (Error err = s.error()) return err;
  return ApiPtr(std::move(api));
}

}  // namespace helvox::devices::scanners::dp
