#include <chrono>
#include <cstring>
#include <thread>

#include "helvox/pkg/core/finally.hpp"
#include "helvox/pkg/core/uuid.hpp"
#include "helvox/pkg/devices/scanners/ib/ib.hpp"
#include "helvox/pkg/log/log.hpp"

namespace helvox::devices::scanners::ib {

namespace {

constexpr auto kFirstWait = std::chrono::milliseconds(100);
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr int kMaxNoImageRetries = 50;
// Largest image we agree to copy (the biggest scanner's is a few MiB).
constexpr uint64_t kMaxImageBytes = uint64_t{64} << 20;

const Error ErrNoPixels = Error::New("final image without pixels");

// Text of a fixed-size field, up to its NUL (or its whole length without one).
template <size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

// Waits `d`, or less when `woken` ends first; once it has ended, the whole `d`.
void Pause(const Context& woken, std::chrono::milliseconds d) {
  if (woken.Done()) {
    std::this_thread::sleep_for(d);
  } else {
    woken.WaitFor(d);
  }
}

std::string Show(const abi::ImageData& d) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {}}}", fmt::ptr(d.Buffer), d.Width, d.Height,
                     d.ResolutionX, d.ResolutionY, d.FrameTime, d.Pitch, d.BitsPerPixel, d.Format,
                     d.IsFinal, d.ProcessThres);
}

std::string Show(const abi::SegmentPosition& p) {
  return fmt::format("{{{} {} {} {} {} {} {} {}}}", p.x1, p.y1, p.x2, p.y2, p.x3, p.y3, p.x4, p.y4);
}

std::string Show(int32_t v) { return std::to_string(v); }

template <typename T>
std::string ShowAll(const T (&items)[abi::kSegments]) {
  std::string out = "[";
  for (int i = 0; i < abi::kSegments; ++i) out += (i ? " " : "") + Show(items[i]);
  return out + "]";
}

void LogDetails(const Fetch& f) {
  const abi::ImageData& s = f.segments[0];
  auto debug = [](std::string_view label, const std::string& value) {
    log::Debug().Msg(std::string(label) + value);
  };
  debug("fingerQuality", ShowAll(f.qualities));
  debug("segmentImageArray", ShowAll(f.segments));
  debug("segmentPositionArray", ShowAll(f.positions));
  debug("segmentImageArrayCount", Show(f.segment_count));
  debug("segmentImageArray.Width", fmt::format("{}", s.Width));
  debug("segmentImageArray.Height", fmt::format("{}", s.Height));
  debug("segmentImageArray.ResolutionX", fmt::format("{}", s.ResolutionX));
  debug("segmentImageArray.ResolutionY", fmt::format("{}", s.ResolutionY));
  debug("segmentImageArray.FrameTime", fmt::format("{}", s.FrameTime));
  debug("segmentImageArray.Pitch", fmt::format("{}", s.Pitch));
  debug("segmentImageArray.BitsPerPixel", fmt::format("{}", s.BitsPerPixel));
  debug("segmentImageArray.Format", fmt::format("{}", s.Format));
  debug("segmentImageArray.IsFinal", fmt::format("{}", s.IsFinal));
  debug("segmentImageArray.ProcessThres", fmt::format("{}", s.ProcessThres));
}

// The library's resolution cut to a whole number; one that is no number, is
// negative or does not fit gives the resolution the capture asked for.
uint32_t ResolutionOf(double resolution) {
  if (!(resolution >= 0 && resolution < 4294967296.0)) return abi::kResolution;
  return static_cast<uint32_t>(resolution);
}

// The segment's W x H bytes (rows W bytes apart) with the row order reversed.
Result<model::Image> ImageOf(const abi::ImageData& s) {
  uint64_t bytes = uint64_t{s.Width} * s.Height;
  if (bytes == 0 || bytes > kMaxImageBytes || s.Buffer == nullptr) {
    return Errorf("error image data: %w", ErrNoPixels);
  }
  const char* pixels = static_cast<const char*>(s.Buffer);
  model::Image image;
  image.format = model::IMAGE_FORMAT_RAW;
  image.data.reserve(bytes);
  for (uint32_t row = s.Height; row-- > 0;)
    image.data.append(pixels + size_t{row} * s.Width, s.Width);
  image.size = static_cast<uint32_t>(bytes);
  image.width = s.Width;
  image.height = s.Height;
  image.res = ResolutionOf(s.ResolutionX);
  image.bpp = s.BitsPerPixel;
  return image;
}

}  // namespace

Device::Device(ApiPtr api, int32_t index, const abi::DeviceDesc& desc)
    : Scanner("IB", UUIDv5(Text(desc.serialNumber)), ErrCaptureRunning),
      api_(std::move(api)),
      id_handle_(index),
      dev_info_(desc) {}

bool Device::IsOpen() { return handle_.load() != kClosed; }

Error Device::Open() {
  log::Debug().Msgf("IB device open %s ", id_);
  if (handle_.load() != kClosed) return {};
  int32_t handle = kClosed;
  int32_t rc = api_->open_device(id_handle_, &handle);
  if (rc < 0) return Errorf("cannot open device: %w", IBerror::New(rc));
  int32_t closed = kClosed;
  if (!handle_.compare_exchange_strong(closed, handle)) {
    (void)api_->close_device(handle);  // opened by another thread meanwhile: keep that one
  }
  return {};
}

Error Device::CloseHandle() {
  int32_t handle = handle_.exchange(kClosed);
  if (handle == kClosed) return {};
  int32_t rc = api_->close_device(handle);
  if (rc < 0 && rc != abi::kErrDeviceNotInitialized) {
    int32_t closed = kClosed;
    handle_.compare_exchange_strong(closed, handle);  // still ours to close later
    return Errorf("cannot close device: %w", IBerror::New(rc));
  }
  return {};
}

Result<model::Description> Device::Description() {
  log::Debug().Msgf("IB device description %s ", id_);
  model::Description d;
  d.name = Text(dev_info_.productName);
  d.vendor_name = "Integrated Biometrics";
  d.product_name = Text(dev_info_.productName);
  d.serial_number = Text(dev_info_.serialNumber);
  d.firmware_version = Text(dev_info_.fwVersion);
  d.hardware_version = Text(dev_info_.fwVersion);
  d.modality = model::MODALITY_AREA;
  d.technology = model::TECHNOLOGY_OPTICAL;
  return d;
}

Result<model::Capabilities> Device::Capabilities() {
  log::Debug().Msgf("IB device capabilities %s ", id_);
  model::Capabilities c;
  c.can_capture = true;
  c.piv_compliant = true;
  c.resolutions = {500};
  c.indicator_type = 1;
  return c;
}

// Starts the capture in the library.
Error Device::BeginCapture() {
  int32_t handle = handle_.load();
  abi::BOOL active = 0;
  int32_t rc = api_->is_capture_active(handle, &active);
  if (rc < 0) return Errorf("is capture active: %w", IBerror::New(rc));
  if (active == 1) return ErrCaptureRunning;
  abi::BOOL available = 0;
  rc = api_->is_capture_available(handle, abi::kImageType, abi::kResolution, &available);
  if (rc < 0) return Errorf("capture is not available: %w", IBerror::New(rc));
  if (available == 0) return ErrCaptureUnavailable;
  rc = api_->begin_capture_image(handle, abi::kImageType, abi::kResolution, abi::kCaptureOptions);
  if (rc < 0) return Errorf("cannot begin capture image: %w", IBerror::New(rc));
  return {};
}

int32_t Device::FetchImage(Fetch& f) {
  return api_->b_get_image_ex(handle_.load(), &f.image_status, &f.image, &f.image_type,
                              &f.detected_fingers, f.segments, f.positions, &f.segment_count,
                              &f.finger_count_state, f.qualities, &f.quality_count);
}

// A short capture in the library: the first frame tells whether a finger
// lies on the scanner (a detected finger, or a final image at once). The
// capture is cancelled again.
Result<bool> Device::ProbeFinger() {
  if (Error err = BeginCapture()) return err;
  Finally end([&] { (void)api_->cancel_capture_image(handle_.load()); });
  Fetch f;
  for (int retries = 0;; ++retries) {
    int32_t rc = FetchImage(f);
    if (rc == abi::kStatusOk) return f.detected_fingers > 0 || f.image.IsFinal == 1;
    if (rc != abi::kWarningNoImageYet || retries >= kMaxNoImageRetries) {
      return Errorf("error getting image: %w", IBerror::New(rc));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Fetches until the final image is there, the library fails or the capture
// is cancelled; a cancel cuts the wait between two fetches short.
Result<std::vector<model::Image>> Device::TakeCapture(const Context& woken) {
  Pause(woken, kFirstWait);
  Fetch f;
  int retries = 0;
  while (true) {
    int32_t rc = FetchImage(f);
    if (rc != abi::kStatusOk) {
      abi::BOOL active = 0;
      (void)api_->is_capture_active(handle_.load(), &active);
      if (active == 0) return ErrCaptureCancelled;
      if (rc == abi::kWarningNoImageYet && retries < kMaxNoImageRetries) {
        ++retries;
        Pause(woken, kPollInterval);
        continue;
      }
      // Given up: end the capture that still runs in the library, or the
      // next Capture on this handle would find it running.
      (void)api_->cancel_capture_image(handle_.load());
      return Errorf("error getting image: %w", IBerror::New(rc));
    }
    if (f.image.IsFinal != 1) {
      Pause(woken, kPollInterval);
      continue;
    }
    if (f.image_status != 0) return Errorf("error image status: %w", IBerror::New(f.image_status));
    LogDetails(f);
    auto image = ImageOf(f.segments[0]);
    if (!image.ok()) return image.error();
    log::Info().Msg("fingerprint captured");
    return std::vector<model::Image>{std::move(*image)};
  }
}

// The library then answers the next image fetch with a failure and reports
// no running capture.
Error Device::StopCapture() {
  int32_t rc = api_->cancel_capture_image(handle_.load());
  if (rc < 0 && rc != abi::kErrCaptureNotRunning) return IBerror::New(rc);
  return {};
}

}  // namespace helvox::devices::scanners::ib
