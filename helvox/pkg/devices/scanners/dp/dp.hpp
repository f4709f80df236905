// The "dp" plug-in: DigitalPersona U.are.U fingerprint readers through the
// vendor's device-access library, loaded at run time (api.hpp).
//
// The plug-in starts and stops the library, the manager enumerates the
// readers and keeps their list with Refresh, and each device opens its reader
// on demand and captures one raw 8-bit grey image at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helvox/pkg/devices/device.hpp"
#include "helvox/pkg/devices/scanners/dp/api.hpp"
#include "helvox/pkg/devices/scanners/dp/dperror.hpp"
#include "helvox/pkg/devices/scanners/scanner.hpp"
#include "helvox/pkg/plugins/plugin.hpp"

namespace helvox::devices::scanners::dp {

inline constexpr const char* kName = "dp";

inline const Error ErrCaptureRunning = Error::New("capture is already running");
inline const Error ErrCaptureCancelled = Error::New("capture cancelled");
// Time-out of the short capture that looks for a finger on the reader.
inline constexpr uint32_t kFingerLookMs = 200;
// Cause inside "cannot get resolution to capture image: %w".
inline const Error ErrNoResolution = Error::New("reader lists no capture resolution");

// One reader. Open, Reset, State and Description take no lock; the device
// lock guards opening on demand, the start and the end of a capture and the
// capabilities query, and Cancel and Close take it briefly (see Scanner).
// Cancel and Close may be called from another thread while Capture blocks in
// the library.
class Device : public Scanner {
 public:
  Device(ApiPtr api, const abi::dev_info& info);

  Result<model::Capabilities> Capabilities() override;
  Result<model::Description> Description() override;
  Error Open() override;
  Error Reset() override;

 private:
  // What the two library calls of one capture hand back.
  struct Shot {
    abi::capture_result result{};
    uint32_t image_size = 0;
    std::vector<uint8_t> buffer;
  };

  std::optional<model::Capabilities> CachedCapabilities();
  // Capabilities with the device lock held.
  Result<model::Capabilities> CapabilitiesLocked();
  Result<model::Capabilities> QueryCapabilities();
  Result<Shot> Shoot(uint32_t resolution, uint32_t timeout_ms);
  Result<bool> ProbeFinger() override;
  bool IsOpen() override;
  Error CloseHandle() override;
  Result<std::vector<model::Image>> TakeCapture(const Context&) override;
  Error StopCapture() override;
  void StopCaptureAgain() override;

  const ApiPtr api_;
  abi::dev_info dev_info_;  // its `name` is the reader's library name (idHandle)
  std::atomic<abi::DEV> handle_{nullptr};
  std::mutex cap_mu_;  // guards dev_cap_, read without the device lock
  std::optional<model::Capabilities> dev_cap_;
};

class Manager : public devices::Manager {
 public:
  explicit Manager(ApiPtr api) : api_(std::move(api)) {}
  int Count() override { return static_cast<int>(current_.size()); }
  Result<DeviceList> Devices() override;

 private:
  Result<std::vector<abi::dev_info>> Query();
  ApiPtr api_;
  DeviceList current_;
};

class Plugin : public ScannerPlugin {
 public:
  // `load` brings up the library's function table (LoadApi in the process).
  explicit Plugin(std::function<Result<ApiPtr>()> load = LoadApi);

 private:
  Result<Running> Start() override;
  Error ExitSdk() override;
  Result<ApiPtr> StartSdk();
  std::function<Result<ApiPtr>()> load_;
  ApiPtr api_;
};

// The plug-in's single instance, registered as "dp".
Plugin& New();

}  // namespace helvox::devices::scanners::dp
