/*
 * Registers the plug-in during static initialisation and turns attached scanners into devices.
 * Start only creates a Manager; its first Devices call loads the library, then each occupied slot
 * is opened, read, given a serial if it has none, and closed again. An enumeration is all or
 * nothing: the first scanner that fails ends it with an error.
 */
#include <chrono>
#include <random>
#include <string_view>

#include "helvox/pkg/devices/scanners/futronic/futronic.hpp"

namespace helvox::devices::scanners::futronic {

uint64_t SystemNanos() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

Serial SerialSource::Draw() {
  uint64_t seed = clock_();
  // Keeps seeds strictly rising even if the clock stands still or steps back: after seed 1000,
  // readings of 1000 and then 900 give 1001 and 1002.
  if (seed <= last_seed_) seed = last_seed_ + 1;
  last_seed_ = seed;
  std::mt19937_64 generator(seed);
  Serial serial;
  for (auto& b : serial) b = static_cast<uint8_t>(generator() >> 56);
  serial[0] = kSerialMarker;
  return serial;
}

Result<ApiPtr> Manager::Load() {
  if (api_) return api_;
  auto api = load_();
  // Only a success is kept, so after a failed load the next enumeration tries again.
  if (api.ok()) api_ = *api;
  return api;
}

// The serial in the scanner's user memory; a memory without one gets a new
// serial, stored at once.
Error Manager::StoredSerial(abi::FTRHANDLE handle, Serial& serial) {
  if (api_->restore_7_bytes(handle, serial.data()) != abi::kTrue) {
    return Errorf("could get serial: %w", api_->LastError());
  }
  if (serial[0] == kSerialMarker) return {};
  // Replaces all seven bytes, so anything else kept in the scanner's user memory is lost.
  serial = serials_.Draw();
  if (api_->save_7_bytes(handle, serial.data()) != abi::kTrue) {
    return Errorf("could not save generated serial: %w", api_->LastError());
  }
  return {};
}

Result<ScannerRecord> Manager::Read(abi::FTRHANDLE handle) {
  ScannerRecord r;
  // The record's size, 9 bytes as packed, is filled in before the call, as is the version record's
  // 28 below.
  r.device_info.dwStructSize = sizeof(abi::FTRSCAN_DEVICE_INFO);
  if (api_->get_device_info(handle, &r.device_info) != abi::kTrue) {
    return Errorf("could get device info: %w", api_->LastError());
  }
  r.version_info.dwVersionInfoSize = sizeof(abi::FTRSCAN_VERSION_INFO);
  if (api_->get_version(handle, &r.version_info) != abi::kTrue) {
    return Errorf("could get version: %w", api_->LastError());
  }
  if (api_->get_image_size(handle, &r.image_size) != abi::kTrue) {
    return Errorf("could get image size: %w", api_->LastError());
  }
  if (Error err = StoredSerial(handle, r.serial)) return err;
  return r;
}

// Opens the scanner on `slot` just long enough to read it.
Result<DevicePtr> Manager::Probe(int32_t slot) {
  abi::FTRHANDLE handle = api_->open_device_on_interface(slot);
  if (handle == nullptr) return Errorf("could open device for serial: %w", api_->LastError());
  auto record = Read(handle);
  // Closed before the result is checked, so a failed read does not leave the scanner open; Read
  // has already fetched the library's last error by then.
  api_->close_device(handle);
  if (!record.ok()) return record.error();
  return DevicePtr(std::make_shared<Device>(api_, slot, *record));
}

Result<DeviceList> Manager::Devices() {
  auto api = Load();
  if (!api.ok()) return Errorf("could not query devices: %w", api.error());
  abi::FTRSCAN_INTERFACES_LIST list{};
  if (api_->get_interfaces(&list) != abi::kTrue) {
    return Errorf("could not query devices: %w", api_->LastError());
  }
  DeviceList found;
  for (int32_t slot = 0; slot < abi::kInterfaces; ++slot) {
    if (list.InterfaceStatus[slot] == abi::kInterfaceNoDevice) continue;
    auto device = Probe(slot);
    if (!device.ok()) return device.error();
    found.push_back(*device);
  }
  // An early return above leaves current_ untouched, so Count still reports the last successful
  // enumeration.
  current_ = Refresh(current_, found);
  return current_;
}

Plugin::Plugin(std::function<Result<ApiPtr>()> load, NanoClock clock)
    : ScannerPlugin(kName), load_(std::move(load)), clock_(std::move(clock)) {}

// No library call: the library is loaded by the first enumeration.
Result<Plugin::Running> Plugin::Start() {
  return Running{std::make_shared<Manager>(load_, clock_), kVersion};
}

Plugin& New() {
  // Built on first use, so registration does not depend on the order of static initialisation, and
  // never deleted, so it stays valid during program exit.
  static auto* instance = new Plugin();
  return *instance;
}

namespace {
[[maybe_unused]] const bool registered = plugins::Register(kName, New());
}  // namespace

}  // namespace helvox::devices::scanners::futronic
