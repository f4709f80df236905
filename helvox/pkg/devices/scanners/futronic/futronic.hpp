// The "futronic" plug-in: Futronic USB fingerprint scanners through the
// vendor's scanner library, loaded at run time (api.hpp).
//
// The manager walks the library's 128 interface slots and opens each attached
// scanner briefly to read its model, versions, frame size and the serial
// number kept in the scanner's 7-byte user memory; a scanner whose memory
// holds none gets a new one written there, so its device ID follows the
// scanner from port to port and from host to host. Each device opens its
// scanner on demand and captures one raw 8-bit grey frame at a time by
// polling for a finger until one lies on the scanner or Cancel is called.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/devices/device.hpp"
#include "helvox/pkg/devices/scanners/futronic/api.hpp"
#include "helvox/pkg/devices/scanners/scanner.hpp"
#include "helvox/pkg/plugins/plugin.hpp"

namespace helvox::devices::scanners::futronic {

inline constexpr const char* kName = "futronic";
inline constexpr const char* kVersion = "13.7.3422.1466";

inline const Error ErrCaptureRunning = Error::New("capture is already running");
inline const Error ErrCaptureCancelled = Error::New("capture cancelled");

// Byte 0 of a serial this driver wrote; a user memory that starts with it
// holds a serial.
inline constexpr uint8_t kSerialMarker = 0x40;
using Serial = std::array<uint8_t, abi::kUserMemory>;

// The model name for a device-compatibility code: the vendor's name, or the
// code's decimal digits when it is not known.
std::string FtrDeviceString(uint8_t compatibility);

// Nanoseconds since 1970-01-01 UTC; replaceable in tests.
using NanoClock = std::function<uint64_t()>;
uint64_t SystemNanos();

// Draws new serials: every draw seeds a generator with the clock's
// nanoseconds and takes 7 bytes, byte 0 then set to the marker. Two draws in
// one process never use the same seed, also when the clock reads the same
// twice, so two scanners met in one enumeration get different serials.
class SerialSource {
 public:
  explicit SerialSource(NanoClock clock) : clock_(std::move(clock)) {}
  Serial Draw();

 private:
  NanoClock clock_;
  uint64_t last_seed_ = 0;
};

// What the enumeration read from one scanner.
struct ScannerRecord {
  abi::FTRSCAN_DEVICE_INFO device_info{};
  abi::FTRSCAN_VERSION_INFO version_info{};
  abi::FTRSCAN_IMAGE_SIZE image_size{};
  Serial serial{};
};

// One scanner. Open, State, Description and Capabilities take no lock; the
// device lock guards opening on demand and the start and the end of a
// capture, and Cancel and Close take it briefly (see Scanner): they end the
// capture's context, which the polling loop watches, and Close releases the
// handle only once the capture has ended. Both may be called from another
// thread while Capture polls.
class Device : public Scanner {
 public:
  Device(ApiPtr api, int32_t slot, const ScannerRecord& record);

  Result<model::Capabilities> Capabilities() override;
  Result<model::Description> Description() override;
  Error Open() override;

 private:
  bool IsOpen() override;
  Error CloseHandle() override;
  Result<bool> ProbeFinger() override;
  Result<std::vector<model::Image>> TakeCapture(const Context& cancelled) override;

  const ApiPtr api_;
  const int32_t id_handle_;  // the interface slot
  std::atomic<abi::FTRHANDLE> handle_{nullptr};
  const abi::FTRSCAN_DEVICE_INFO device_info_;
  const abi::FTRSCAN_VERSION_INFO version_info_;
  const abi::FTRSCAN_IMAGE_SIZE image_size_;
};

class Manager : public devices::Manager {
 public:
  // `load` brings up the library's function table on the first enumeration.
  explicit Manager(std::function<Result<ApiPtr>()> load = LoadApi, NanoClock clock = SystemNanos)
      : load_(std::move(load)), serials_(std::move(clock)) {}
  int Count() override { return static_cast<int>(current_.size()); }
  Result<DeviceList> Devices() override;

 private:
  Result<ApiPtr> Load();
  Result<DevicePtr> Probe(int32_t slot);
  Result<ScannerRecord> Read(abi::FTRHANDLE handle);
  Error StoredSerial(abi::FTRHANDLE handle, Serial& serial);

  std::function<Result<ApiPtr>()> load_;
  ApiPtr api_;
  SerialSource serials_;
  DeviceList current_;
};

class Plugin : public ScannerPlugin {
 public:
  explicit Plugin(std::function<Result<ApiPtr>()> load = LoadApi, NanoClock clock = SystemNanos);

 private:
  Result<Running> Start() override;
  std::function<Result<ApiPtr>()> load_;
  NanoClock clock_;
};

// The plug-in's single instance, registered as "futronic".
Plugin& New();

}  // namespace helvox::devices::scanners::futronic
