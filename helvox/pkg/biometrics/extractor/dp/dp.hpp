// The "dpExtractor" plug-in: ISO/IEC 19794-2 templates from fingerprint
// images and the enrollment of one finger from several captures, through the
// DigitalPersona feature-extraction library (loaded on first use, api.hpp).
//
// One enrollment per process: the library's enrollment calls take no handle.
// Progress and outcome live in a scan session; EnrollState may be read from
// any thread, the other enrollment steps come from one caller at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "helvox/pkg/biometrics/extractor/dp/api.hpp"
#include "helvox/pkg/biometrics/extractor/dp/dperror.hpp"
#include "helvox/pkg/biometrics/extractor/extractor.hpp"
#include "helvox/pkg/plugins/plugin.hpp"
#include "helvox/pkg/scan/scanning.hpp"

namespace helvox::biometrics::extractor::dp {

inline constexpr const char* kName = "dpExtractor";

inline const Error ErrNeedTemplate = Error::New("we need a template to add to enroll");
// Causes inside "cannot make template: %w" for images that cannot be handed
// to the library as they are.
inline const Error ErrImageNoData = Error::New("image has no data");

class DPExtractor : public Extractor {
 public:
  explicit DPExtractor(std::function<Result<ApiPtr>()> load = LoadApi) : api_(std::move(load)) {}

  Result<bool> EnrollAdd(const model::Data& data, const model::Credentials* credentials) override;
  Error EnrollCreate() override;
  Error EnrollStart() override;
  Result<model::Scanning> EnrollState() override;
  Error EnrollStop() override;
  Result<model::Credentials> Extract(const model::Image& image) override;

 private:
  Result<model::Fingerprint> TemplateOf(const model::Image& image);
  // Puts the session into the error state with `err`'s text and hands `err` back.
  Error Fail(Error err);

  LazyApi api_;
  scan::Scanning scan_;
};

class Plugin : public plugins::Plugin {
 public:
  explicit Plugin(std::function<Result<ApiPtr>()> load = LoadApi);

  model::Plugin& Details() override { return details_; }
  Error Exit() override { return {}; }
  Result<plugins::Service> Init() override;

 private:
  std::mutex mu_;  // guards Init
  std::function<Result<ApiPtr>()> load_;
  bool initialized_ = false;
  std::shared_ptr<DPExtractor> extractor_;
  model::Plugin details_;
};

// The plug-in's single instance, registered as "dpExtractor".
Plugin& New();

}  // namespace helvox::biometrics::extractor::dp
