/*
 * Turns finger images into ISO 19794-2 templates and runs an enrollment over several samples
 * through a library whose functions come from api_.Get(). Extract makes a template without
 * touching the scan. An enrollment goes EnrollStart, EnrollAdd until it returns true,
 * EnrollCreate, then EnrollStop, and each step keeps scan_ in line with what the library answered.
 * Failures that end the enrollment pass through Fail, which records them on the scan. Plugin
 * builds one shared extractor on its first Init and registers it by name; the plug-in itself is
 * registered during static initialization.
 */
#include <algorithm>
#include <vector>

#include "helvox/pkg/biometrics/extractor/dp/dp.hpp"
#include "helvox/pkg/images/images.hpp"
#include "helvox/pkg/log/log.hpp"

namespace helvox::biometrics::extractor::dp {

namespace {

// `fmd` is the whole output buffer and `size` the length reported by the library. The copy is
// limited to the smaller of the two: 400 in a 1562-byte buffer keeps the first 400 bytes.
model::Fingerprint FingerprintOf(const std::vector<uint8_t>& fmd, uint32_t size) {
  model::Fingerprint f;
  f.template_.assign(reinterpret_cast<const char*>(fmd.data()),
                     std::min<size_t>(size, fmd.size()));
  f.algorithm = model::ALGORITHM_ISO_19794_2;
  f.finger = model::FINGER_UNKNOWN;
  return f;
}

const uint8_t* Bytes(const model::Image& image) {
  return reinterpret_cast<const uint8_t*>(image.data.data());
}

// The library reads `size` bytes (and, for raw pixels, width x height): both
// must lie within the data.
Error CheckLength(const model::Image& image, bool raw) {
  if (image.data.empty()) return ErrImageNoData;
  if (image.size > image.data.size()) {
    return Errorf("image size %d exceeds its %d bytes of data", image.size, image.data.size());
  }
  // Raw pixels take one byte each. The product is formed in 64 bits because in 32 bits 65536 x
  // 65536 would wrap to 0 and pass the check.
  if (raw && uint64_t{image.width} * image.height > image.data.size()) {
    return Errorf("image of %dx%d pixels exceeds its %d bytes of data", image.width, image.height,
                  image.data.size());
  }
  return {};
}

}  // namespace

// The template of `image`, its errors already worded for Extract.
Result<model::Fingerprint> DPExtractor::TemplateOf(const model::Image& image) {
  std::vector<uint8_t> fmd(abi::kMaxFmdSize);
  // Goes in as the capacity of the buffer and is read back after the call as the length of the
  // template.
  uint32_t fmd_size = static_cast<uint32_t>(fmd.size());
  int32_t rc;
  if (image.format == model::IMAGE_FORMAT_ISO_19794_4) {
    log::Debug().Msg("ImageFormat_FINGER_ISO_19794_4");
    if (Error err = CheckLength(image, false)) return Errorf("cannot make template: %w", err);
    auto api = api_.Get();
    if (!api.ok()) return Errorf("cannot make template: %w", api.error());
    rc = (*api)->create_fmd_from_fid(abi::kFidIso19794_4, Bytes(image), image.size,
                                     abi::kFmdIso19794_2, fmd.data(), &fmd_size);
  } else {
    // Any format other than ISO 19794-4 is converted to raw pixels first. `r` refers into `raw`,
    // so `raw` has to stay in scope until the library call returns.
    auto raw = images::Convert(&image, model::IMAGE_FORMAT_RAW);
    if (!raw.ok()) return Errorf("could not convert image to raw: %w", raw.error());
    const model::Image& r = **raw;
    log::Debug().Msg("ImageFormat_IMAGE_FORMAT_RAW");
    if (Error err = CheckLength(r, true)) return Errorf("cannot make template: %w", err);
    auto api = api_.Get();
    if (!api.ok()) return Errorf("cannot make template: %w", api.error());
    rc = (*api)->create_fmd_from_raw(Bytes(r), r.size, r.width, r.height, r.res,
                                     abi::kFingerPosition, abi::kCbeffId, abi::kFmdIso19794_2,
                                     fmd.data(), &fmd_size);
  }
  if (rc != abi::kSuccess) return Errorf("cannot make template: %w", DPerror::New(rc));
  return FingerprintOf(fmd, fmd_size);
}

// A failure here leaves scan_ alone, so a bad image does not end an enrollment that is under way.
Result<model::Credentials> DPExtractor::Extract(const model::Image& image) {
  log::Debug().Msg("DP extract");
  auto fingerprint = TemplateOf(image);
  if (!fingerprint.ok()) return fingerprint.error();
  model::Credentials credentials;
  credentials.fingerprints.emplace_back(std::move(*fingerprint));
  return credentials;
}

// Returns `err` unchanged so that callers can record and wrap it in one expression. The result of
// StopWithError is dropped, so the first failure is the one reported.
Error DPExtractor::Fail(Error err) {
  (void)scan_.StopWithError(model::SCAN_ERROR_UNKNOWN, err.Message());
  return err;
}

Error DPExtractor::EnrollStart() {
  log::Debug().Msg("DP EnrollStart");
  // The scan starts before the library does, so that a failure in the later steps can be recorded
  // on it. If the scan cannot start, the library is not called.
  if (Error err = scan_.Start()) return Errorf("could not start scan: %w", err);
  auto api = api_.Get();
  if (!api.ok()) {
    (void)Fail(api.error());
    return Errorf("cannot start enroll: %w", api.error());
  }
  int32_t rc = (*api)->start_enrollment(abi::kFmdIso19794_2);
  if (rc != abi::kSuccess) {
    Error code = Fail(DPerror::New(rc));
    return Errorf("cannot start enroll: %w", code);
  }
  return {};
}

// Returns true when the library answers kSuccess (enough templates) and false on kMoreData. Both
// mean that this sample was taken.
Result<bool> DPExtractor::EnrollAdd(const model::Data& data, const model::Credentials* credentials) {
  log::Debug().Msg("DP EnrollAdd");
  // Null credentials, an empty list, a null first entry and an empty template all end the scan
  // with ErrNeedTemplate. Entries after the first are ignored.
  if (credentials == nullptr || credentials->fingerprints.empty() ||
      !credentials->fingerprints.front() || credentials->fingerprints.front()->template_.empty()) {
    return Fail(ErrNeedTemplate);
  }
  const std::string& fmd = credentials->fingerprints.front()->template_;
  auto api = api_.Get();
  if (!api.ok()) return Errorf("cannot add to enroll: %w", Fail(api.error()));
  int32_t rc = (*api)->add_to_enrollment(abi::kFmdIso19794_2,
                                         reinterpret_cast<const uint8_t*>(fmd.data()),
                                         static_cast<uint32_t>(fmd.size()), 0);
  // Without an enrollment in the library no further sample can succeed, so this code ends the
  // scan, unlike the refusals below.
  if (rc == abi::kEnrollmentNotStarted) {
    return Errorf("cannot add to enroll: %w", Fail(DPerror::New(rc)));
  }
  // The library refused this template: the enrollment goes on, and the
  // caller may offer another sample.
  if (rc != abi::kSuccess && rc != abi::kMoreData) {
    return Errorf("cannot add to enroll: %w", DPerror::New(rc));
  }
  // The scan advances after the library has taken the template, so a refused sample does not count
  // as progress.
  if (Error err = scan_.Continue(&data)) return Errorf("could not continue scan: %w", Fail(err));
  return rc == abi::kSuccess;
}

Error DPExtractor::EnrollCreate() {
  log::Debug().Msg("DP EnrollCreate");
  auto api = api_.Get();
  if (!api.ok()) return Errorf("cannot create enroll: %w", Fail(api.error()));
  std::vector<uint8_t> fmd(abi::kMaxFmdSize);
  uint32_t fmd_size = static_cast<uint32_t>(fmd.size());
  int32_t rc = (*api)->create_enrollment_fmd(fmd.data(), &fmd_size);
  if (rc != abi::kSuccess) return Errorf("cannot create enroll: %w", Fail(DPerror::New(rc)));
  model::Credentials credentials;
  credentials.fingerprints.emplace_back(FingerprintOf(fmd, fmd_size));
  // The finished template is handed to the scan as its result; the caller gets no more than
  // success or an error.
  if (Error err = scan_.StopWithCredential(&credentials)) {
    return Errorf("could not stop with scan: %w", Fail(err));
  }
  return {};
}

Error DPExtractor::EnrollStop() {
  log::Debug().Msg("DP EnrollStop");
  auto api = api_.Get();
  if (!api.ok()) return Errorf("cannot stop enroll: %w", Fail(api.error()));
  int32_t rc = (*api)->finish_enrollment();
  // Nothing to finish counts as success, so a repeated stop is not an error. The scan is left as
  // it stands.
  if (rc == abi::kEnrollmentNotStarted) return {};
  if (rc != abi::kSuccess) return Errorf("cannot stop enroll: %w", Fail(DPerror::New(rc)));
  (void)scan_.Stop();
  return {};
}

Result<model::Scanning> DPExtractor::EnrollState() { return scan_.State(); }

Plugin::Plugin(std::function<Result<ApiPtr>()> load) : load_(std::move(load)) {
  details_.type = model::PLUGIN_TYPE_EXTRACTOR;
  details_.status = model::PLUGIN_STATUS_NOT_INITIALIZED;
  details_.name = kName;
  details_.message = "not initialized";
}

// mu_ makes the first call build and register the extractor once; later calls return the same one.
// A library that cannot be loaded is reported by the extractor methods that call api_.Get().
Result<plugins::Service> Plugin::Init() {
  std::lock_guard lock(mu_);
  if (!initialized_) {
    initialized_ = true;
    extractor_ = std::make_shared<DPExtractor>(load_);
    details_.status = model::PLUGIN_STATUS_OK;
    details_.message = "all good and fine";
    AddExtractor(kName, extractor_);
  }
  return plugins::Service(std::shared_ptr<Extractor>(extractor_));
}

// A function-local static exists by the time `registered` below needs it, whatever the order of
// static initialization across files.
Plugin& New() {
  static auto* instance = new Plugin();
  return *instance;
}

namespace {
// The variable exists for its initializer, which registers the plug-in before it is used.
[[maybe_unused]] const bool registered = plugins::Register(kName, New());
}  // namespace

}  // namespace helvox::biometrics::extractor::dp
