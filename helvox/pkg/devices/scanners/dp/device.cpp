#include <algorithm>
#include <chrono>
#include <cstring>

#include "helvox/pkg/core/finally.hpp"
#include "helvox/pkg/core/uuid.hpp"
#include "helvox/pkg/devices/scanners/dp/dp.hpp"
#include "helvox/pkg/log/log.hpp"

namespace helvox::devices::scanners::dp {

namespace {

// Text of a fixed-size field, up to its NUL (or its whole length without one).
template <size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

std::string Version(const abi::ver_info& v) {
  return fmt::format("{}.{}.{}", v.major, v.minor, v.maintenance);
}

model::Modality ModalityOf(uint32_t v) {
  if (v == abi::kModalitySwipe) return model::MODALITY_SWIPE;
  if (v == abi::kModalityArea) return model::MODALITY_AREA;
  return model::MODALITY_INVALID;
}

model::Technology TechnologyOf(uint32_t v) {
  switch (v) {
    case abi::kTechOptical: return model::TECHNOLOGY_OPTICAL;
    case abi::kTechCapacitive: return model::TECHNOLOGY_CAPACITIVE;
    case abi::kTechThermal: return model::TECHNOLOGY_THERMAL;
    case abi::kTechPressure: return model::TECHNOLOGY_PREASURE;
    default: return model::TECHNOLOGY_INVALID;
  }
}

// Largest capabilities record we agree to allocate when the library asks
// for more than 88 bytes.
constexpr uint32_t kMaxCapsSize = 64 * 1024;

uint32_t Word(const std::vector<uint32_t>& record, size_t offset) { return record[offset / 4]; }

model::Capabilities CapabilitiesOf(const std::vector<uint32_t>& record) {
  auto flag = [&](size_t offset) { return Word(record, offset) == 1; };
  model::Capabilities c;
  c.can_capture = flag(offsetof(abi::dev_caps, can_capture_image));
  c.can_stream = flag(offsetof(abi::dev_caps, can_stream_image));
  c.can_extract_features = flag(offsetof(abi::dev_caps, can_extract_features));
  c.can_match = flag(offsetof(abi::dev_caps, can_match));
  c.can_identify = flag(offsetof(abi::dev_caps, can_identify));
  c.has_fingerprint_storage = flag(offsetof(abi::dev_caps, has_fp_storage));
  c.has_power_management = flag(offsetof(abi::dev_caps, has_pwr_mgmt));
  c.has_calibration = flag(offsetof(abi::dev_caps, has_calibration));
  c.piv_compliant = flag(offsetof(abi::dev_caps, piv_compliant));
  c.indicator_type = Word(record, offsetof(abi::dev_caps, indicator_type));
  // Never read past the record, whatever count it claims.
  size_t room = record.size() - abi::resolution_offset(0) / 4;
  size_t count = std::min<size_t>(Word(record, offsetof(abi::dev_caps, resolution_cnt)), room);
  for (size_t i = 0; i < count; ++i)
    c.resolutions.push_back(Word(record, abi::resolution_offset(i)));
  return c;
}

// A capabilities record of `bytes` bytes (at least 88) whose size member says `bytes`.
std::vector<uint32_t> CapsRecord(uint32_t bytes) {
  std::vector<uint32_t> record((std::max<uint32_t>(bytes, sizeof(abi::dev_caps)) + 3) / 4, 0);
  record[0] = bytes;
  return record;
}

abi::dev_caps* AsCaps(std::vector<uint32_t>& record) {
  return reinterpret_cast<abi::dev_caps*>(record.data());
}

model::Image ImageOf(const abi::capture_result& result, uint32_t image_size,
                     const std::vector<uint8_t>& buffer) {
  uint64_t pixels = uint64_t{result.info.width} * result.info.height;
  size_t n = static_cast<size_t>(std::min<uint64_t>(pixels, buffer.size()));
  model::Image image;
  image.format = model::IMAGE_FORMAT_RAW;
  image.data.assign(reinterpret_cast<const char*>(buffer.data()), n);
  image.size = image_size;
  image.width = result.info.width;
  image.height = result.info.height;
  image.res = result.info.res;
  image.bpp = result.info.bpp;
  return image;
}

}  // namespace

Device::Device(ApiPtr api, const abi::dev_info& info)
    : Scanner("DP", UUIDv5(Text(info.descr.serial_num)), ErrCaptureRunning),
      api_(std::move(api)),
      dev_info_(info) {
  dev_info_.name[abi::kNameLen - 1] = '\0';  // the library gets a terminated name
}

bool Device::IsOpen() { return handle_.load() != nullptr; }

Error Device::Open() {
  log::Debug().Msgf("DP device open %s ", id_);
  if (handle_.load() != nullptr) return {};
  abi::DEV handle = nullptr;
  int32_t rc = api_->open(dev_info_.name, &handle);
  if (rc != abi::kSuccess) return Errorf("cannot open device: %w", DPerror::New(rc));
  abi::DEV none = nullptr;
  if (!handle_.compare_exchange_strong(none, handle)) {
    (void)api_->close(handle);  // opened by another thread meanwhile: keep that one
  }
  return {};
}

Error Device::CloseHandle() {
  abi::DEV handle = handle_.exchange(nullptr);
  if (handle == nullptr) return {};
  int32_t rc = api_->close(handle);
  if (rc != abi::kSuccess) {
    abi::DEV none = nullptr;
    handle_.compare_exchange_strong(none, handle);  // still ours to close later
    return Errorf("cannot close device: %w", DPerror::New(rc));
  }
  return {};
}

Result<model::Description> Device::Description() {
  log::Debug().Msgf("DP device description %s ", id_);
  model::Description d;
  d.name = Text(dev_info_.name);
  d.vendor_name = Text(dev_info_.descr.vendor_name);
  d.product_name = Text(dev_info_.descr.product_name);
  d.serial_number = Text(dev_info_.descr.serial_num);
  d.vendor_id = dev_info_.id.vendor_id;
  d.product_id = dev_info_.id.product_id;
  d.hardware_version = Version(dev_info_.ver.hw_ver);
  d.firmware_version = Version(dev_info_.ver.fw_ver);
  d.modality = ModalityOf(dev_info_.modality);
  d.technology = TechnologyOf(dev_info_.technology);
  return d;
}

std::optional<model::Capabilities> Device::CachedCapabilities() {
  std::lock_guard lock(cap_mu_);
  return dev_cap_;
}

Result<model::Capabilities> Device::Capabilities() {
  log::Debug().Msgf("DP device capabilities %s ", id_);
  if (auto cached = CachedCapabilities()) return *cached;
  std::lock_guard lock(mu_);
  return CapabilitiesLocked();
}

Result<model::Capabilities> Device::CapabilitiesLocked() {
  if (auto cached = CachedCapabilities()) return *cached;  // filled while we waited
  bool opened = false;
  if (handle_.load() == nullptr) {
    if (Error err = Open()) return Errorf("capabilities cannot open device: %w", err);
    opened = true;
  }
  Finally close([&] {
    if (opened) (void)Release();
  });
  auto caps = QueryCapabilities();
  if (!caps.ok()) return caps.error();
  std::lock_guard cache(cap_mu_);
  dev_cap_ = *caps;
  return *caps;
}

Result<model::Capabilities> Device::QueryCapabilities() {
  std::vector<uint32_t> record = CapsRecord(sizeof(abi::dev_caps));
  int32_t rc = api_->get_device_capabilities(handle_.load(), AsCaps(record));
  if (rc == abi::kMoreData && record[0] <= kMaxCapsSize) {
    record = CapsRecord(record[0]);
    rc = api_->get_device_capabilities(handle_.load(), AsCaps(record));
  }
  if (rc != abi::kSuccess) return Errorf("cannot get capabilities: %w", DPerror::New(rc));
  return CapabilitiesOf(record);
}

namespace {
// The resolution a capture asks for: the reader's first.
Result<uint32_t> ResolutionOf(const Result<model::Capabilities>& caps) {
  if (!caps.ok()) return Errorf("cannot get resolution to capture image: %w", caps.error());
  if (caps->resolutions.empty()) {
    return Errorf("cannot get resolution to capture image: %w", ErrNoResolution);
  }
  return caps->resolutions.front();
}
}  // namespace

// The two library calls of one capture: the image size with time-out 0 and
// no buffer, then the capture into a buffer of that size.
Result<Device::Shot> Device::Shoot(uint32_t resolution, uint32_t timeout_ms) {
  abi::capture_param param{sizeof(abi::capture_param), 0, 0, resolution};
  Shot shot;
  shot.result.size = sizeof(abi::capture_result);
  shot.result.info.size = sizeof(abi::image_info);
  int32_t rc = api_->capture(handle_.load(), &param, 0, &shot.result, &shot.image_size, nullptr);
  if (rc != abi::kMoreData) return Errorf("cannot begin capture image: %w", DPerror::New(rc));
  shot.buffer.resize(shot.image_size);
  rc = api_->capture(handle_.load(), &param, timeout_ms, &shot.result, &shot.image_size,
                     shot.buffer.data());
  if (rc != abi::kSuccess) return Errorf("cannot capture image: %w", DPerror::New(rc));
  return shot;
}

// Blocks in the library until the reader has an image or the capture is
// cancelled there; the context is not needed for that.
Result<std::vector<model::Image>> Device::TakeCapture(const Context&) {
  auto resolution = ResolutionOf(Capabilities());
  if (!resolution.ok()) return resolution.error();
  auto shot = Shoot(*resolution, abi::kInfinite);
  if (!shot.ok()) return shot.error();
  const abi::capture_result& result = shot->result;
  if (result.success != 0) {
    return std::vector<model::Image>{ImageOf(result, shot->image_size, shot->buffer)};
  }
  if (result.quality == abi::kQualityCanceled) return ErrCaptureCancelled;
  return Errorf("bad captured image: %w", DPerror::New(static_cast<int32_t>(result.quality)));
}

// The library has no finger-presence call: a capture with a short time-out
// takes an image of a finger that lies on the reader and ends without one
// when there is none.
Result<bool> Device::ProbeFinger() {
  auto resolution = ResolutionOf(CapabilitiesLocked());
  if (!resolution.ok()) return resolution.error();
  auto shot = Shoot(*resolution, kFingerLookMs);
  if (!shot.ok()) return shot.error();
  return shot->result.success != 0;
}

// The blocked capture returns with quality "cancelled".
Error Device::StopCapture() {
  int32_t rc = api_->cancel(handle_.load());
  if (rc != abi::kSuccess) return DPerror::New(rc);
  return {};
}

// A cancel that reached the library before the capture call did is lost
// there; the base class asks again only while that same capture runs, and
// with the device lock held, so the handle is still open.
void Device::StopCaptureAgain() { (void)api_->cancel(handle_.load()); }

Error Device::Reset() {
  log::Debug().Msgf("DP device reset %s ", id_);
  int32_t rc = api_->reset(handle_.load());
  if (rc != abi::kSuccess) return Errorf("cannot reset device: %w", DPerror::New(rc));
  return {};
}

}  // namespace helvox::devices::scanners::dp
