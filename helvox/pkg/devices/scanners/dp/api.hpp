// The DigitalPersona device-access library, loaded at run time.
#pragma once

#include <memory>

#include "helvox/pkg/core/errors.hpp"
#include "helvox/pkg/devices/scanners/dp/dpfpdd.hpp"
#include "helvox/pkg/sdk/library.hpp"

namespace helvox::devices::scanners::dp {

// Every library function the driver uses, resolved once when loaded.
struct Api {
  std::shared_ptr<const sdk::Library> library;
  abi::init_fn* init = nullptr;
  abi::exit_fn* exit = nullptr;
  abi::version_fn* version = nullptr;
  abi::query_devices_fn* query_devices = nullptr;
  abi::open_fn* open = nullptr;
  abi::close_fn* close = nullptr;
  abi::get_device_capabilities_fn* get_device_capabilities = nullptr;
  abi::capture_fn* capture = nullptr;
  abi::cancel_fn* cancel = nullptr;
  abi::reset_fn* reset = nullptr;
};

using ApiPtr = std::shared_ptr<const Api>;

// Loads libdpfpdd.so.3 (lib/ under the working directory first) and
// resolves the table; the loader's message on failure.
Result<ApiPtr> LoadApi();

}  // namespace helvox::devices::scanners::dp
