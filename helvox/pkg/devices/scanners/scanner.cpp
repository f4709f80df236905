/*
 * Runs one capture at a time per scanner and lets other threads end it. Capture holds mu_ while it
 * starts and finishes but not during TakeCapture, which lets Cancel and Close in; they stop the
 * capture and sleep on capturing_cv_ until SetCapturing(false) records its end. Where both mutexes
 * are held, mu_ is taken before capturing_mu_. FingerPresent keeps mu_ for its whole look.
 * ScannerPlugin wraps a driver's Start with status details and closes the devices on Exit.
 */
#include "helvox/pkg/devices/scanners/scanner.hpp"

#include "helvox/pkg/core/finally.hpp"
#include "helvox/pkg/log/log.hpp"

namespace helvox::devices::scanners {

Scanner::Scanner(std::string label, std::string id, const Error& running)
    : label_(std::move(label)), id_(std::move(id)), running_(running) {}

std::string Scanner::ID() {
  log::Debug().Msgf("%s device ID %s ", label_, id_);
  return id_;
}

Result<model::State> Scanner::State() {
  log::Debug().Msgf("%s device state %s ", label_, id_);
  return is_capturing_.load() ? model::STATE_BUSY : model::STATE_READY;
}

// Call with mu_ held, as captures_ is read here. ended_ changes under capturing_mu_ so that a
// waiter cannot miss the notify between testing it and going to sleep.
void Scanner::SetCapturing(bool capturing) {
  {
    std::lock_guard lock(capturing_mu_);
    is_capturing_.store(capturing);
    if (!capturing) ended_ = captures_;
  }
  capturing_cv_.notify_all();
}

Result<std::vector<model::Image>> Scanner::Capture() {
  log::Debug().Msgf("%s device capture %s ", label_, id_);
  std::unique_lock lock(mu_);
  bool opened = false;
  if (!IsOpen()) {
    if (Error err = Open()) return Errorf("capture cannot open device: %w", err);
    opened = true;
  }
  auto images = RunCapture(lock);
  // Still under the lock that RunCapture took back, so a waiting Cancel or Close gets in only
  // after this handle is closed.
  if (opened) (void)Release();
  return images;
}

Result<std::vector<model::Image>> Scanner::RunCapture(std::unique_lock<std::mutex>& lock) {
  if (is_capturing_.load()) return running_;
  auto [woken, wake] = WithCancel(Context::Background());
  wake_ = wake;
  ++captures_;
  SetCapturing(true);
  Finally clear([&, wake = wake] {  // with the lock held, on every way out
    if (!lock.owns_lock()) lock.lock();
    SetCapturing(false);
    wake_ = nullptr;
    wake();
  });
  // The lock is held until BeginCapture returns, so whoever sees the flag set under mu_ finds the
  // begin already done; a failed begin clears the flag before the lock is let go.
  if (Error err = BeginCapture()) return err;
  lock.unlock();
  return TakeCapture(woken);
}

Error Scanner::Release() {
  log::Debug().Msgf("%s device close %s ", label_, id_);
  return CloseHandle();
}

bool Scanner::AwaitCaptureEnd(std::unique_lock<std::mutex>& lock,
                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  constexpr std::chrono::milliseconds kCheck(50);
  // Captures are numbered so that a restart does not fool the waiter: while number 3 runs, ended_
  // is 2; its end makes ended_ 3 and the loop stops, even if number 4 has set the flag again.
  const uint64_t capture = captures_;
  if (wake_) wake_();
  lock.unlock();
  std::unique_lock flag(capturing_mu_);
  // Only this capture: one that starts right after it is none of our business.
  while (ended_ < capture) {
    auto until = std::chrono::steady_clock::now() + kCheck;
    if (deadline && *deadline < until) until = *deadline;
    if (capturing_cv_.wait_until(flag, until) == std::cv_status::no_timeout) continue;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
    // SetCapturing takes capturing_mu_ with mu_ held, so taking mu_ here without letting go of
    // flag could deadlock.
    flag.unlock();
    {
      std::lock_guard again(mu_);
      if (is_capturing_.load() && captures_ == capture) StopCaptureAgain();
    }
    flag.lock();
  }
  bool ended = ended_ >= capture;
  flag.unlock();
  lock.lock();
  return ended;
}

Error Scanner::Cancel() {
  log::Debug().Msgf("%s device cancel %s ", label_, id_);
  std::unique_lock lock(mu_);
  if (!IsOpen() || !is_capturing_.load()) return {};
  // A failed stop returns before the context is ended, so the capture runs on.
  if (Error err = StopCapture()) return Errorf("cannot cancel capture: %w", err);
  (void)AwaitCaptureEnd(lock, std::nullopt);
  return {};
}

Error Scanner::Close() {
  log::Debug().Msgf("%s device close %s ", label_, id_);
  std::unique_lock lock(mu_);
  // One deadline covers all rounds: captures that keep restarting share the 5000 ms instead of
  // each getting their own.
  const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  while (is_capturing_.load()) {  // a capture may start again while we wait
    (void)StopCapture();
    if (!AwaitCaptureEnd(lock, deadline)) return Errorf("cannot close device: %w", ErrCaptureNotEnded);
  }
  return CloseHandle();
}

Result<bool> Scanner::FingerPresent() {
  log::Debug().Msgf("%s device finger %s ", label_, id_);
  std::lock_guard lock(mu_);
  if (is_capturing_.load()) return running_;
  bool opened = false;
  if (!IsOpen()) {
    if (Error err = Open()) return Errorf("finger cannot open device: %w", err);
    opened = true;
  }
  auto present = ProbeFinger();
  if (opened) (void)Release();
  return present;
}

Error WaitFingerLifted(Device& device, const Context& ctx, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds poll) {
  auto* scanner = dynamic_cast<Scanner*>(&device);
  if (scanner == nullptr) return ErrNotSupported;
  auto [bounded, stop] = WithTimeout(ctx, timeout);
  Finally release([stop = stop] { stop(); });
  while (true) {
    auto present = scanner->FingerPresent();
    if (!present.ok()) return Errorf("cannot tell whether the finger was lifted: %w", present.error());
    if (!*present) return {};
    // bounded ends with ctx or on the timeout, so ctx is asked first to tell the two apart.
    if (bounded.WaitFor(poll)) {
      if (ctx.Done()) return ctx.Err();
      return Errorf("%w within %d ms", ErrFingerNotLifted, timeout.count());
    }
  }
}

Result<model::Fingerprint> Scanner::GetTemplate() {
  log::Debug().Msgf("%s device template %s ", label_, id_);
  return ErrNotSupported;
}

// Logs the call of `operation` and answers that the scanner does not offer it.
Error Scanner::NotOffered(std::string_view operation) {
  log::Debug().Msgf("%s device %s %s ", label_, operation, id_);
  return ErrNotImplemented;
}

Error Scanner::StartStream() { return NotOffered("startStream"); }
Error Scanner::StreamImage() { return NotOffered("streamImage"); }
Error Scanner::StopStream() { return NotOffered("stopStream"); }
Error Scanner::Reset() { return NotOffered("reset"); }
Error Scanner::LedConfig() { return NotOffered("ledConfig"); }
Error Scanner::LedControl() { return NotOffered("ledControl"); }

ScannerPlugin::ScannerPlugin(std::string_view name) {
  details_.type = model::PLUGIN_TYPE_DEVICE;
  details_.status = model::PLUGIN_STATUS_NOT_INITIALIZED;
  details_.name = std::string(name);
  details_.message = "not initialized";
}

Result<plugins::Service> ScannerPlugin::Init() {
  std::lock_guard lock(mu_);
  if (initialized_) return plugins::Service(manager_);
  auto running = Start();
  // initialized_ is still false here, so the next Init tries Start again.
  if (!running.ok()) return running.error();
  initialized_ = true;
  manager_ = running->manager;
  details_.status = model::PLUGIN_STATUS_OK;
  details_.message = "all good and fine";
  details_.version = std::move(running->version);
  AddManager(details_.name, manager_);
  return plugins::Service(manager_);
}

Error ScannerPlugin::Exit() {
  std::lock_guard lock(mu_);
  if (!initialized_) return {};
  auto devices = manager_->Devices();
  // A failed listing returns before any device is closed; the errors of single Close calls are
  // dropped so that one stuck scanner does not keep the others open.
  if (!devices.ok()) return Errorf("cannot exit plugin: %w", devices.error());
  for (const auto& d : *devices) (void)d->Close();
  if (Error err = ExitSdk()) return err;
  details_.status = model::PLUGIN_STATUS_NOT_INITIALIZED;
  details_.message = "not initialized";
  return {};
}

}  // namespace helvox::devices::scanners
