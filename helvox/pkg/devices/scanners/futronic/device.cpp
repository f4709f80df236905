#include <algorithm>
#include <chrono>
#include <string_view>

#include "helvox/pkg/core/uuid.hpp"
#include "helvox/pkg/devices/scanners/futronic/futronic.hpp"
#include "helvox/pkg/log/log.hpp"

namespace helvox::devices::scanners::futronic {

namespace {

// Runs a callable when the scope ends, on every way out.
template <typename F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kCancelCheck = std::chrono::milliseconds(50);
// Largest frame we agree to allocate (a frame of the biggest scanner is far
// below 1 MiB).
constexpr int64_t kMaxFrameBytes = int64_t{64} << 20;

std::string Version(const abi::FTRSCAN_VERSION& v) {
  return fmt::format("{}.{}.{}", v.wMajorVersionHi, v.wMajorVersionLo, v.wMinorVersionHi);
}

std::string IDOf(const Serial& serial) {
  return UUIDv5(std::string_view(reinterpret_cast<const char*>(serial.data()), serial.size()));
}

bool SaneSize(const abi::FTRSCAN_IMAGE_SIZE& s) {
  return s.nWidth > 0 && s.nHeight > 0 && s.nImageSize > 0 && s.nImageSize <= kMaxFrameBytes &&
         int64_t{s.nWidth} * s.nHeight <= kMaxFrameBytes;
}

}  // namespace

std::string FtrDeviceString(uint8_t compatibility) {
  static constexpr std::pair<uint8_t, const char*> kModels[] = {
      {0, "USB 1.1 device"},
      {1, "SOI966"},
      {2, "Sweep scanner"},
      {4, "SOI968"},
      {5, "FS88 - SOI968"},
      {6, "FS90 - PAS202"},
      {7, "FS50"},
      {8, "FS60"},
      {9, "FS25"},
      {10, "FS10 - JX-H22"},
      {11, "FS80 - SOI968 + Prism w/o Lens"},
      {12, "FS90 - GC0303 w/o PIV"},
      {13, "FS80H - JX-H22"},
      {14, "FS88 - JX-H22"},
      {15, "FS64"},
      {16, "FS26E"},
      {17, "FS80H - JX-H22+ Prism w/o Lens"},
      {18, "TYPE_26"},
      {19, "TYPE_88HR"},
      {20, "TYPE_26EU"},
      {21, "TYPE_84D"},
      {22, "TYPE_26H"},
      {23, "TYPE_80H_LFD_ONLY"},
      {24, "FS64"},
      {210, "FS98"},
  };
  for (const auto& [code, name] : kModels) {
    if (code == compatibility) return name;
  }
  return std::to_string(compatibility);
}

Device::Device(ApiPtr api, int32_t slot, const ScannerRecord& record)
    : api_(std::move(api)),
      id_(IDOf(record.serial)),
      id_handle_(slot),
      device_info_(record.device_info),
      version_info_(record.version_info),
      image_size_(record.image_size) {}

std::string Device::ID() {
  log::Debug().Msgf("Futronic device ID %s ", id_);
  return id_;
}

Error Device::Open() {
  log::Debug().Msgf("Futronic device open %s ", id_);
  if (handle_.load() != nullptr) return {};
  abi::FTRHANDLE handle = api_->open_device_on_interface(id_handle_);
  if (handle == nullptr) return Errorf("cannot open device: %w", api_->LastError());
  abi::FTRHANDLE none = nullptr;
  if (!handle_.compare_exchange_strong(none, handle)) {
    api_->close_device(handle);  // opened by another thread meanwhile: keep that one
    return {};
  }
  log::Debug().Msg("Device Opened");
  return {};
}

Error Device::Close() {
  log::Debug().Msgf("Futronic device close %s ", id_);
  abi::FTRHANDLE handle = handle_.exchange(nullptr);
  if (handle == nullptr) return {};
  api_->close_device(handle);
  log::Debug().Msg("Device Closed");
  return {};
}

Result<model::State> Device::State() {
  log::Debug().Msgf("Futronic device state %s ", id_);
  return is_capturing_.load() ? model::STATE_BUSY : model::STATE_READY;
}

Result<model::Description> Device::Description() {
  log::Debug().Msgf("Futronic device description %s ", id_);
  model::Description d;
  d.name = "Futronic";
  d.vendor_name = "Futronic";
  d.product_name = FtrDeviceString(device_info_.byDeviceCompatibility);
  d.serial_number = id_;
  d.hardware_version = Version(version_info_.HardwareVersion);
  d.firmware_version = Version(version_info_.FirmwareVersion);
  d.modality = model::MODALITY_AREA;
  d.technology = model::TECHNOLOGY_OPTICAL;
  return d;
}

Result<model::Capabilities> Device::Capabilities() {
  log::Debug().Msgf("Futronic device capabilities %s ", id_);
  model::Capabilities c;
  c.can_capture = true;
  c.resolutions = {500};
  c.indicator_type = 1;
  return c;
}

void Device::SetCapturing(bool capturing) {
  {
    std::lock_guard lock(capturing_mu_);
    is_capturing_.store(capturing);
  }
  capturing_cv_.notify_all();
}

Result<std::vector<model::Image>> Device::Capture() {
  log::Debug().Msgf("Futronic device capture %s ", id_);
  std::unique_lock lock(mu_);
  bool opened = false;
  if (handle_.load() == nullptr) {
    if (Error err = Open()) return Errorf("capture cannot open device: %w", err);
    opened = true;
  }
  Finally close([&] {
    if (opened) (void)Close();
  });
  if (is_capturing_.load()) return ErrCaptureRunning;
  auto [trigger, fire] = WithCancel(Context::Background());
  cancel_ = fire;
  SetCapturing(true);
  Finally clear([&, fire = fire] {  // runs before the close above
    SetCapturing(false);
    fire();
  });
  lock.unlock();
  return Poll(trigger);
}

// Polls for a finger every 100 ms until a frame is read, the library fails
// or the trigger fires; the wait between two turns ends early when it fires.
Result<std::vector<model::Image>> Device::Poll(const Context& cancelled) {
  const abi::FTRSCAN_IMAGE_SIZE& size = image_size_;
  if (!SaneSize(size)) {
    return Errorf("cannot capture image: invalid image size %dx%d, %d bytes", size.nWidth,
                  size.nHeight, size.nImageSize);
  }
  abi::FTRHANDLE handle = handle_.load();
  if (api_->set_options(handle, abi::kOptionInvertImage, abi::kOptionInvertImage) != abi::kTrue) {
    return Errorf("cannot invert image: %w", api_->LastError());
  }
  // Room for a whole frame also when the library reports fewer bytes than
  // width x height.
  std::vector<char> buffer(
      static_cast<size_t>(std::max<int64_t>(size.nImageSize, int64_t{size.nWidth} * size.nHeight)));
  while (true) {
    if (cancelled.Done()) return ErrCaptureCancelled;
    if (api_->is_finger_present(handle, nullptr) == abi::kTrue) {
      if (api_->get_frame(handle, buffer.data(), nullptr) == abi::kTrue) {
        model::Image image;
        image.format = model::IMAGE_FORMAT_RAW;
        image.data.assign(buffer.data(), static_cast<size_t>(size.nImageSize));
        image.size = static_cast<uint32_t>(size.nImageSize);
        image.width = static_cast<uint32_t>(size.nWidth);
        image.height = static_cast<uint32_t>(size.nHeight);
        image.res = 500;
        image.bpp = 8;
        return std::vector<model::Image>{std::move(image)};
      }
      abi::DWORD code = api_->get_last_error();
      if (code != 0)
        return Errorf("cannot capture image: %w", FTRError::New(static_cast<int32_t>(code)));
    }
    cancelled.WaitFor(kPollInterval);
  }
}

Error Device::Cancel() {
  log::Debug().Msgf("Futronic device cancel %s ", id_);
  {
    // A capture holds the lock until its trigger is in place, so taking it
    // here never fires a stale trigger.
    std::lock_guard lock(mu_);
    if (handle_.load() == nullptr || !is_capturing_.load()) return {};
    cancel_();
  }
  // Look again at least every 50 ms; the end of the capture also wakes us.
  std::unique_lock lock(capturing_mu_);
  while (is_capturing_.load()) capturing_cv_.wait_for(lock, kCancelCheck);
  return {};
}

Result<model::Fingerprint> Device::GetTemplate() {
  log::Debug().Msgf("Futronic device template %s ", id_);
  return ErrNotSupported;
}

Error Device::StartStream() {
  log::Debug().Msgf("Futronic device startStream %s ", id_);
  return ErrNotImplemented;
}

Error Device::StreamImage() {
  log::Debug().Msgf("Futronic device streamImage %s ", id_);
  return ErrNotImplemented;
}

Error Device::StopStream() {
  log::Debug().Msgf("Futronic device stopStream %s ", id_);
  return ErrNotImplemented;
}

Error Device::Reset() {
  log::Debug().Msgf("Futronic device reset %s ", id_);
  return ErrNotImplemented;
}

Error Device::LedConfig() {
  log::Debug().Msgf("Futronic device ledConfig %s ", id_);
  return ErrNotImplemented;
}

Error Device::LedControl() {
  log::Debug().Msgf("Futronic device ledControl %s ", id_);
  return ErrNotImplemented;
}

}  // namespace helvox::devices::scanners::futronic
