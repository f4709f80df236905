// Devices and the managers that enumerate them.
//
// Every driver implements Device for one piece of hardware and Manager for
// the enumeration of its hardware. Device objects are shared: a manager's
// current list and every caller that received a device hold it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/errors.hpp"

namespace helvox::devices {

// Returned by operations that a driver does not offer.
inline const Error ErrNotSupported = Error::New("not supported");
inline const Error ErrNotImplemented = Error::New("not implemented");

class Device {
 public:
  virtual ~Device() = default;

  virtual Error Cancel() = 0;
  virtual Result<model::Capabilities> Capabilities() = 0;
  // Takes one capture; blocks until it ends.
  virtual Result<std::vector<model::Image>> Capture() = 0;
  virtual Error Close() = 0;
  virtual Result<model::Description> Description() = 0;
  virtual Result<model::Fingerprint> GetTemplate() = 0;
  // The stable identifier: a name-based UUID fixed when the object is made.
  virtual std::string ID() = 0;
  virtual Error LedConfig() = 0;
  virtual Error LedControl() = 0;
  virtual Error Open() = 0;
  virtual Error Reset() = 0;
  virtual Error StartStream() = 0;
  virtual Result<model::State> State() = 0;
  virtual Error StopStream() = 0;
  virtual Error StreamImage() = 0;
};

using DevicePtr = std::shared_ptr<Device>;
using DeviceList = std::vector<DevicePtr>;

// Enumerates the hardware of one driver. Not thread-safe: its user calls
// Devices and Count one at a time.
class Manager {
 public:
  virtual ~Manager() = default;

  // Devices in the current list, as left by the last Devices call.
  virtual int Count() = 0;
  // Enumerates now, merges the result into the current list (Refresh), keeps
  // the merged list and returns it.
  virtual Result<DeviceList> Devices() = 0;
};

// Merges a fresh enumeration into a manager's current list. Objects already
// known by ID are kept (with their open handles), new ones are appended in
// enumeration order, vanished ones are dropped without being closed. When
// `found` is empty every device of `current` is closed and the result is empty.
DeviceList Refresh(const DeviceList& current, const DeviceList& found);

// Registration name -> device manager, filled by device plug-ins on their
// first successful Init. Written only at start-up on the main thread.
using ManagerTable = std::map<std::string, std::shared_ptr<Manager>, std::less<>>;
ManagerTable& Managers();
// Adds `manager` under `name` unless the name is present (the first entry
// stays). True when it was added.
bool AddManager(std::string_view name, std::shared_ptr<Manager> manager);

}  // namespace helvox::devices
