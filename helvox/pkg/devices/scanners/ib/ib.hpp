// The "ib" plug-in: Integrated Biometrics fingerprint scanners through the
// vendor's library, loaded at run time (api.hpp).
//
// The plug-in checks that the library answers, the manager lists the
// scanners by index and keeps their list with Refresh, and each device opens
// its scanner on demand and captures one image at a time: it starts a capture
// in the library and polls for the final image, which it returns as raw
// 8-bit grey pixels with the row order reversed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/devices/device.hpp"
#include "helvox/pkg/devices/scanners/ib/api.hpp"
#include "helvox/pkg/devices/scanners/ib/iberror.hpp"
#include "helvox/pkg/devices/scanners/scanner.hpp"
#include "helvox/pkg/plugins/plugin.hpp"

namespace helvox::devices::scanners::ib {

inline constexpr const char* kName = "ib";
inline constexpr int32_t kClosed = -1;

inline const Error ErrCaptureRunning = Error::New("capture is already running");
inline const Error ErrCaptureCancelled = Error::New("capture cancelled");
inline const Error ErrCaptureUnavailable = Error::New("capture type is no available");

// What one image fetch hands back.
struct Fetch {
  int32_t image_status = 0;
  abi::ImageData image{};
  abi::ImageType image_type = abi::kImageType;
  int32_t detected_fingers = 0;
  abi::ImageData segments[abi::kSegments]{};
  abi::SegmentPosition positions[abi::kSegments]{};
  int32_t segment_count = 0;
  abi::FingerCountState finger_count_state = 0;
  abi::FingerQualityState qualities[abi::kSegments]{};
  int32_t quality_count = 0;
};

// One scanner. Open, State, Description and Capabilities take no lock; the
// device lock guards opening on demand and the start and the end of a
// capture, and Cancel and Close take it briefly (see Scanner), so a capture
// that is starting has begun in the library before it is cancelled there,
// and the handle is closed only once the capture has ended. Both may be
// called from another thread while Capture polls.
class Device : public Scanner {
 public:
  Device(ApiPtr api, int32_t index, const abi::DeviceDesc& desc);

  Result<model::Capabilities> Capabilities() override;
  Result<model::Description> Description() override;
  Error Open() override;

 private:
  bool IsOpen() override;
  Error CloseHandle() override;
  Error BeginCapture() override;
  Error StopCapture() override;
  Result<bool> ProbeFinger() override;
  Result<std::vector<model::Image>> TakeCapture(const Context& woken) override;
  int32_t FetchImage(Fetch& f);

  const ApiPtr api_;
  const int32_t id_handle_;  // the index at enumeration time
  std::atomic<int32_t> handle_{kClosed};
  const abi::DeviceDesc dev_info_;
};

class Manager : public devices::Manager {
 public:
  explicit Manager(ApiPtr api) : api_(std::move(api)) {}
  int Count() override { return static_cast<int>(current_.size()); }
  Result<DeviceList> Devices() override;

  // Devices() with what a failed enumeration made before it failed: on a
  // failed description query `devices` holds the objects made for the
  // scanners before it (not merged) beside `err`, and the current list stays
  // as it was. On success `devices` is the new current list.
  struct Enumeration {
    DeviceList devices;
    Error err;
  };
  Enumeration Enumerate();

 private:
  ApiPtr api_;
  DeviceList current_;
};

class Plugin : public ScannerPlugin {
 public:
  // `load` brings up the library's function table (LoadApi in the process).
  explicit Plugin(std::function<Result<ApiPtr>()> load = LoadApi);

 private:
  Result<Running> Start() override;
  std::function<Result<ApiPtr>()> load_;
};

// The plug-in's single instance, registered as "ib".
Plugin& New();

}  // namespace helvox::devices::scanners::ib
