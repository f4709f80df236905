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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/devices/device.hpp"
#include "helvox/pkg/plugins/plugin.hpp"

namespace helvox::devices::scanners {

// Cause inside "cannot close device: %w" when a running capture did not end
// within Scanner::kCloseWait; the handle then stays open.
inline const Error ErrCaptureNotEnded = Error::New("the running capture did not end");

// A scanner's capture: Capture takes the device lock, opens the device when
// it is closed, refuses a second capture, marks this one running and calls
// BeginCapture; then, without the lock, TakeCapture with a context that a
// Cancel or Close ends. With the lock taken again the flag is cleared, the context ended and
// a device that Capture opened is closed, so the handle is never closed
// under a running capture.
//
// Cancel and Close end a running capture the same way: under the device lock
// they ask the library to stop it (StopCapture) and end its context, then
// wait without the lock for its end, asking again (StopCaptureAgain) while
// that same capture still runs. Close then closes the handle once, under the
// lock; a Close whose capture does not end in time leaves the handle open.
class Scanner : public Device {
 public:
  Error Cancel() override;
  Result<std::vector<model::Image>> Capture() override;
  Error Close() override;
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

  // True while a finger lies on the scanner: one look through the vendor's
  // own means (a finger-presence call, a short capture, a live frame). A
  // closed scanner is opened for the look and closed again; while a capture
  // runs the answer is the driver's "capture is already running".
  Result<bool> FingerPresent();

  // How long Close waits for a running capture to end before it gives up.
  static constexpr std::chrono::milliseconds kCloseWait{5000};

 protected:
  // `label` starts the driver's log lines; `running` is its error for a
  // second capture.
  Scanner(std::string label, std::string id, const Error& running);

  virtual bool IsOpen() = 0;
  // Releases the handle when one is held; under the device lock, with no
  // capture running.
  virtual Error CloseHandle() = 0;
  // Under the device lock, once the capture is marked running.
  virtual Error BeginCapture() { return {}; }
  virtual Result<std::vector<model::Image>> TakeCapture(const Context& woken) = 0;
  // One look for a finger; under the device lock, with the scanner open and
  // no capture running.
  virtual Result<bool> ProbeFinger() = 0;
  // Asks the library to end the running capture; under the device lock.
  // The error is the library's own (Cancel wraps it).
  virtual Error StopCapture() { return {}; }
  // Asks again while the capture that was stopped still runs (a stop that
  // reached the library before the capture did is lost there); under the
  // device lock, never for another capture.
  virtual void StopCaptureAgain() {}

  bool Capturing() const { return is_capturing_.load(); }
  // Logs the close and closes the handle; under the device lock.
  Error Release();

  const std::string label_;
  const std::string id_;
  std::mutex mu_;

 private:
  void SetCapturing(bool capturing);
  Error NotOffered(std::string_view operation);
  // Under the lock: a second capture is refused, else the capture runs;
  // returns with the lock held.
  Result<std::vector<model::Image>> RunCapture(std::unique_lock<std::mutex>& lock);
  // With the running capture already stopped: waits for its end, at most
  // until `deadline` (none: without limit), asking again while it runs.
  // `lock` holds the device lock on entry and on return; false when the
  // capture had not ended in time.
  bool AwaitCaptureEnd(std::unique_lock<std::mutex>& lock,
                       std::optional<std::chrono::steady_clock::time_point> deadline);

  const Error& running_;
  std::atomic<bool> is_capturing_{false};
  uint64_t captures_ = 0;    // number of the running (or last) capture; guarded by mu_
  uint64_t ended_ = 0;       // number of the last capture that ended; guarded by capturing_mu_
  CancelFunc wake_;          // ends the running capture's context; guarded by mu_
  std::mutex capturing_mu_;  // with capturing_cv_: Cancel waits for the end of a capture
  std::condition_variable capturing_cv_;
};

// Cause of WaitFingerLifted's error when the finger stays on too long.
inline const Error ErrFingerNotLifted = Error::New("the finger was not lifted");

// Waits until no finger lies on `device`, looking every `poll`: between two
// captures of one enrollment, so that each capture is of a new placement.
// Fails with ErrFingerNotLifted (wrapped) once `timeout` has passed, with the
// context's error when `ctx` ends first, with ErrNotSupported for a device
// that is not a fingerprint scanner, and with the scanner's error when it
// cannot tell.
Error WaitFingerLifted(Device& device, const Context& ctx, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(100));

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
