// The Integrated Biometrics scanner library, loaded at run time.
#pragma once

#include <memory>

#include "helvox/pkg/core/errors.hpp"
#include "helvox/pkg/devices/scanners/ib/ibscanultimate.hpp"
#include "helvox/pkg/sdk/library.hpp"

namespace helvox::devices::scanners::ib {

// Every library function the driver uses, resolved once when loaded.
struct Api {
  std::shared_ptr<const sdk::Library> library;
  abi::GetSDKVersion_fn* get_sdk_version = nullptr;
  abi::GetDeviceCount_fn* get_device_count = nullptr;
  abi::GetDeviceDescription_fn* get_device_description = nullptr;
  abi::OpenDevice_fn* open_device = nullptr;
  abi::CloseDevice_fn* close_device = nullptr;
  abi::IsCaptureActive_fn* is_capture_active = nullptr;
  abi::IsCaptureAvailable_fn* is_capture_available = nullptr;
  abi::BeginCaptureImage_fn* begin_capture_image = nullptr;
  abi::BGetImageEx_fn* b_get_image_ex = nullptr;
  abi::CancelCaptureImage_fn* cancel_capture_image = nullptr;
};

using ApiPtr = std::shared_ptr<const Api>;

// Loads libIBScanUltimate.so (lib/ under the working directory first) and
// resolves the table; the loader's message on failure.
Result<ApiPtr> LoadApi();

}  // namespace helvox::devices::scanners::ib
