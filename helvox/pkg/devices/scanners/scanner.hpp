// What the fingerprint-scanner drivers share: the identifier, the device
// lock, the capturing flag with the capture around it, the operations they
// do not offer, and their plug-ins' Init and Exit.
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

// A scanner plug-in: Init starts the driver once, Exit closes every device
// its manager lists; both run under the plug-in's lock.
class ScannerPlugin : public plugins::Plugin {
 public:
  model::Plugin& Details() override { return details_; }
  Error Exit() override;
  Result<plugins::Service> Init() override;

 protected:
  // What a started driver shows: its manager and the version in the details.
  struct Running {
    std::shared_ptr<Manager> manager;
    std::string version;
  };

  explicit ScannerPlugin(std::string_view name);
  // Starts the driver; called under the lock until it succeeds.
  virtual Result<Running> Start() = 0;
  // Ends the library once the devices are closed; under the lock.
  virtual Error ExitSdk() { return {}; }

  model::Plugin details_;

 private:
  std::mutex mu_;  // guards Init and Exit
  bool initialized_ = false;
  std::shared_ptr<Manager> manager_;
};

}  // namespace helvox::devices::scanners
