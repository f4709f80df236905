// The DigitalPersona feature-extraction library, loaded at run time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "helvox/pkg/biometrics/extractor/dp/dpfj.hpp"
#include "helvox/pkg/core/errors.hpp"
#include "helvox/pkg/sdk/library.hpp"

namespace helvox::biometrics::extractor::dp {

// Every library function the extractor uses, resolved once when loaded.
struct Api {
  std::shared_ptr<const sdk::Library> library;
  abi::create_fmd_from_raw_fn* create_fmd_from_raw = nullptr;
  abi::create_fmd_from_fid_fn* create_fmd_from_fid = nullptr;
  abi::start_enrollment_fn* start_enrollment = nullptr;
  abi::add_to_enrollment_fn* add_to_enrollment = nullptr;
  abi::create_enrollment_fmd_fn* create_enrollment_fmd = nullptr;
  abi::finish_enrollment_fn* finish_enrollment = nullptr;
};

using ApiPtr = std::shared_ptr<const Api>;

// Loads libdpfj.so.3 (lib/ under the working directory first) and resolves
// the table; the loader's message on failure.
Result<ApiPtr> LoadApi();

// The table, loaded on first use (the plug-in starts without the library);
// a failed load is tried again on the next use.
class LazyApi {
 public:
  explicit LazyApi(std::function<Result<ApiPtr>()> load) : load_(std::move(load)) {}
  Result<ApiPtr> Get();

 private:
  std::mutex mu_;
  std::function<Result<ApiPtr>()> load_;
  ApiPtr api_;
};

}  // namespace helvox::biometrics::extractor::dp
