// The Futronic scanner library, loaded at run time.
#pragma once

#include <memory>

#include "helvox/pkg/core/errors.hpp"
#include "helvox/pkg/devices/scanners/futronic/ftrerror.hpp"
#include "helvox/pkg/devices/scanners/futronic/scanapi.hpp"
#include "helvox/pkg/sdk/library.hpp"

namespace helvox::devices::scanners::futronic {

// Every library function the driver uses, resolved once when loaded.
struct Api {
  std::shared_ptr<const sdk::Library> library;
  abi::GetInterfaces_fn* get_interfaces = nullptr;
  abi::OpenDeviceOnInterface_fn* open_device_on_interface = nullptr;
  abi::CloseDevice_fn* close_device = nullptr;
  abi::GetDeviceInfo_fn* get_device_info = nullptr;
  abi::GetVersion_fn* get_version = nullptr;
  abi::GetImageSize_fn* get_image_size = nullptr;
  abi::Restore7Bytes_fn* restore_7_bytes = nullptr;
  abi::Save7Bytes_fn* save_7_bytes = nullptr;
  abi::SetOptions_fn* set_options = nullptr;
  abi::IsFingerPresent_fn* is_finger_present = nullptr;
  abi::GetFrame_fn* get_frame = nullptr;
  abi::GetLastError_fn* get_last_error = nullptr;

  // The FTRError of the library's last failure on this thread.
  Error LastError() const { return FTRError::New(get_last_error()); }
};

using ApiPtr = std::shared_ptr<const Api>;

// Loads libScanAPI.so (lib/ under the working directory first) and resolves
// the table; the loader's message on failure.
Result<ApiPtr> LoadApi();

}  // namespace helvox::devices::scanners::futronic
