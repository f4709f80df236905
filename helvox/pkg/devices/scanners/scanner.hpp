// What the fingerprint-scanner drivers share: the identifier, the device
// lock, the capturing flag with the capture around it, and the operations
// they do not offer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/devices/device.hpp"
#include "helvox/pkg/plugins/plugin.hpp"

namespace helvox::devices::scanners {

// A scanner's capture: Capture takes the device lock, opens the device when
// it is closed (and closes it again once the capture has ended), refuses a
// second capture, marks this one running and calls BeginCapture; then,
// without the lock, TakeCapture with a context that Wake ends. The flag is
// cleared and the context ended before the device is closed.
class Scanner : public Device {
 public:
  Result<std::vector<model::Image>> Capture() override;
  std::string ID() override;
  Result<model::State> State() override;

  // Not offered unless a driver overrides them: they log the call and
  // answer ErrNotSupported (GetTemplate) or ErrNotImplemented.
  Result<model::Fingerprint> GetTemplate() override;
  Error LedConfig() override;
  Error LedControl() override;
  Error Reset() override;
  Error StartStream() override;
  Error StopStream() override;
  Error StreamImage() override;

 protected:
  // `label` starts the driver's log lines; `running` is its error for a
  // second capture.
  Scanner(std::string label, std::string id, const Error& running);

  virtual bool IsOpen() = 0;
  // Under the device lock, once the capture is marked running.
  virtual Error BeginCapture() { return {}; }
  virtual Result<std::vector<model::Image>> TakeCapture(const Context& woken) = 0;

  bool Capturing() const { return is_capturing_.load(); }
  // Cuts the running capture's wait short; the caller holds the device lock.
  void Wake();
  // Waits for the end of the running capture, looking again at least every
  // `check`; `again` runs (without the flag's lock) after each look that
  // finds the capture still running.
  void WaitCaptureEnd(std::chrono::milliseconds check, const std::function<void()>& again = {});

  const std::string label_;
  const std::string id_;
  std::mutex mu_;

 private:
  void SetCapturing(bool capturing);
  Error NotOffered(std::string_view operation);

  const Error& running_;
  std::atomic<bool> is_capturing_{false};
  CancelFunc wake_;          // ends the running capture's context; guarded by mu_
  std::mutex capturing_mu_;  // with capturing_cv_: Cancel waits for the end of a capture
  std::condition_variable capturing_cv_;
};

// What the scanner plug-ins share around Init and Exit.

// The details of the plug-in `name` before its first Init.
model::Plugin InitialDetails(std::string_view name);
// Marks the plug-in started with `version`, registers `manager` under its
// name and returns the manager as its service.
plugins::Service Started(model::Plugin& details, std::string version,
                         std::shared_ptr<Manager> manager);
// Closes every device that `manager` lists. Error: "cannot exit plugin: %w".
Error CloseAll(Manager& manager);
// Marks the plug-in as no longer started.
void Stopped(model::Plugin& details);

}  // namespace helvox::devices::scanners
