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

void Scanner::SetCapturing(bool capturing) {
  {
    std::lock_guard lock(capturing_mu_);
    is_capturing_.store(capturing);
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
  Finally close([&] {
    if (opened) (void)Close();
  });
  if (is_capturing_.load()) return running_;
  auto [woken, wake] = WithCancel(Context::Background());
  wake_ = wake;
  SetCapturing(true);
  Finally clear([&, wake = wake] {  // runs before the close above
    SetCapturing(false);
    wake();
  });
  if (Error err = BeginCapture()) return err;
  lock.unlock();
  return TakeCapture(woken);
}

void Scanner::Wake() {
  if (wake_) wake_();
}

void Scanner::WaitCaptureEnd(std::chrono::milliseconds check, const std::function<void()>& again) {
  std::unique_lock lock(capturing_mu_);
  while (is_capturing_.load()) {
    if (capturing_cv_.wait_for(lock, check) == std::cv_status::timeout && again &&
        is_capturing_.load()) {
      lock.unlock();
      again();
      lock.lock();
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
  if (!devices.ok()) return Errorf("cannot exit plugin: %w", devices.error());
  for (const auto& d : *devices) (void)d->Close();
  if (Error err = ExitSdk()) return err;
  details_.status = model::PLUGIN_STATUS_NOT_INITIALIZED;
  details_.message = "not initialized";
  return {};
}

}  // namespace helvox::devices::scanners
