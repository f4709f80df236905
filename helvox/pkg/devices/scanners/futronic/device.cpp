/*
 * Drives one scanner through the library's function table: opens its interface slot on demand,
 * describes it from what the enumeration recorded, looks for a finger and captures a raw frame.
 * The shared state is the atomic handle, where null means closed; Open publishes it and
 * CloseHandle takes it out again. ProbeFinger and TakeCapture pass the handle on without checking
 * it for null, so the device has to be open before either runs.
 */
#include <algorithm>
#include <chrono>
#include <string_view>

#include "helvox/pkg/core/uuid.hpp"
#include "helvox/pkg/devices/scanners/futronic/futronic.hpp"
#include "helvox/pkg/log/log.hpp"

namespace helvox::devices::scanners::futronic {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Largest frame we agree to allocate (a frame of the biggest scanner is far
// below 1 MiB).
constexpr int64_t kMaxFrameBytes = int64_t{64} << 20;

// The fourth member, wMinorVersionLo, is left out: members 1, 2, 3 and 4 give "1.2.3".
std::string Version(const abi::FTRSCAN_VERSION& v) {
  return fmt::format("{}.{}.{}", v.wMajorVersionHi, v.wMajorVersionLo, v.wMinorVersionHi);
}

// Hashes all seven raw bytes, marker included, so an unchanged serial keeps its device ID,
// whatever the slot.
std::string IDOf(const Serial& serial) {
  return UUIDv5(std::string_view(reinterpret_cast<const char*>(serial.data()), serial.size()));
}

bool SaneSize(const abi::FTRSCAN_IMAGE_SIZE& s) {
  // The product is computed in 64 bits because two 32-bit sides could overflow an int. The limit
  // is inclusive: 8192 x 8192 is exactly 64 MiB and passes, 8192 x 8193 does not.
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
  // The uint8_t is promoted to int here, so code 3, which has no entry, yields the text "3" and
  // not a control character.
  return std::to_string(compatibility);
}

Device::Device(ApiPtr api, int32_t slot, const ScannerRecord& record)
    : Scanner("Futronic", IDOf(record.serial), ErrCaptureRunning),
      api_(std::move(api)),
      id_handle_(slot),
      device_info_(record.device_info),
      version_info_(record.version_info),
      image_size_(record.image_size) {}

bool Device::IsOpen() { return handle_.load() != nullptr; }

Error Device::Open() {
  log::Debug().Msgf("Futronic device open %s ", id_);
  if (handle_.load() != nullptr) return {};
  abi::FTRHANDLE handle = api_->open_device_on_interface(id_handle_);
  if (handle == nullptr) return Errorf("cannot open device: %w", api_->LastError());
  abi::FTRHANDLE none = nullptr;
  // Two threads can both find the handle null and open the slot. Only the first swap from null
  // succeeds; the loser closes its own handle, so none is leaked or overwritten.
  if (!handle_.compare_exchange_strong(none, handle)) {
    api_->close_device(handle);  // opened by another thread meanwhile: keep that one
    return {};
  }
  log::Debug().Msg("Device Opened");
  return {};
}

Error Device::CloseHandle() {
  // Taking the handle out before closing it means that a second caller gets null and returns, so
  // the same handle is not closed twice.
  abi::FTRHANDLE handle = handle_.exchange(nullptr);
  if (handle == nullptr) return {};
  api_->close_device(handle);
  log::Debug().Msg("Device Closed");
  return {};
}

Result<model::Description> Device::Description() {
  log::Debug().Msgf("Futronic device description %s ", id_);
  model::Description d;
  d.name = "Futronic";
  d.vendor_name = "Futronic";
  d.product_name = FtrDeviceString(device_info_.byDeviceCompatibility);
  // This is the UUID derived from the stored serial, not the seven bytes themselves.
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

// The library's finger-presence call; false with last error 0 or "empty
// frame" means no finger.
Result<bool> Device::ProbeFinger() {
  if (api_->is_finger_present(handle_.load(), nullptr) == abi::kTrue) return true;
  // Read straight after the failed look, before another library call on this thread can replace
  // the code.
  abi::DWORD code = api_->get_last_error();
  if (code == 0 || code == abi::kErrorEmptyFrame) return false;
  return Errorf("cannot look for a finger: %w", FTRError::New(code));
}

// Polls for a finger every 100 ms until a frame is read, the library fails
// or the trigger fires; the wait between two turns ends early when it fires.
Result<std::vector<model::Image>> Device::TakeCapture(const Context& cancelled) {
  const abi::FTRSCAN_IMAGE_SIZE& size = image_size_;
  // Checked before the buffer is allocated, since the size comes from the library and a negative
  // value would turn into a huge size_t.
  if (!SaneSize(size)) {
    return Errorf("cannot capture image: invalid image size %dx%d, %d bytes", size.nWidth,
                  size.nHeight, size.nImageSize);
  }
  // Read once and used for the whole loop, so the handle must stay open until this method returns.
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
        // Copies the reported byte count, which never exceeds the buffer. With 320 x 480 and
        // 150000 reported bytes, the buffer holds 153600 and the image gets 150000.
        image.data.assign(buffer.data(), static_cast<size_t>(size.nImageSize));
        image.size = static_cast<uint32_t>(size.nImageSize);
        image.width = static_cast<uint32_t>(size.nWidth);
        image.height = static_cast<uint32_t>(size.nHeight);
        image.res = 500;
        image.bpp = 8;
        return std::vector<model::Image>{std::move(image)};
      }
      abi::DWORD code = api_->get_last_error();
      // A failed read with code 0 falls through to the wait and is tried again; any other code
      // ends the capture.
      if (code != 0)
        return Errorf("cannot capture image: %w", FTRError::New(code));
    }
    cancelled.WaitFor(kPollInterval);
  }
}

}  // namespace helvox::devices::scanners::futronic
