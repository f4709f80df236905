/*
 * Fills a table of dpfj_ function pointers by name and, through LazyApi, loads it on first use and
 * hands the same shared table to later callers.
 */
#include "helvox/pkg/biometrics/extractor/dp/api.hpp"

namespace helvox::biometrics::extractor::dp {

namespace {

void BindAll(sdk::Symbols& s, Api* api) {
  s.Bind("dpfj_create_fmd_from_raw", api->create_fmd_from_raw);
  s.Bind("dpfj_create_fmd_from_fid", api->create_fmd_from_fid);
  s.Bind("dpfj_start_enrollment", api->start_enrollment);
  s.Bind("dpfj_add_to_enrollment", api->add_to_enrollment);
  s.Bind("dpfj_create_enrollment_fmd", api->create_enrollment_fmd);
  s.Bind("dpfj_finish_enrollment", api->finish_enrollment);
}

}  // namespace

Result<ApiPtr> LoadApi() { return sdk::LoadTable<Api>(abi::kLibraryName, BindAll); }

Result<ApiPtr> LazyApi::Get() {
  // Held during load_() too, so callers arriving together wait instead of loading twice.
  std::lock_guard lock(mu_);
  if (api_) return api_;
  auto api = load_();
  if (api.ok()) api_ = *api;
  return api;
}

}  // namespace helvox::biometrics::extractor::dp
