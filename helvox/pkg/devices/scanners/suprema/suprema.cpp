/*
 * Registers a plug-in that only keeps status details and drives no device. The first Init rewrites
 * them and, like later calls, returns an empty service rather than an error; after an Init, Exit
 * sets the starting status and message again.
 */
#include "helvox/pkg/devices/scanners/suprema/suprema.hpp"

namespace helvox::devices::scanners::suprema {

Plugin::Plugin() {
  details_.type = model::PLUGIN_TYPE_DEVICE;
  details_.status = model::PLUGIN_STATUS_NOT_INITIALIZED;
  details_.name = kName;
  details_.message = "not initialized";
}

Result<plugins::Service> Plugin::Init() {
  std::lock_guard lock(mu_);
  if (initialized_) return plugins::Service();
  initialized_ = true;
  details_.status = model::PLUGIN_STATUS_INCOMPATIBLE;
  details_.message = "not compatible for this platform";
  details_.version = "0.0.0";
  return plugins::Service();
}

Error Plugin::Exit() {
  std::lock_guard lock(mu_);
  if (initialized_) {
    details_.status = model::PLUGIN_STATUS_NOT_INITIALIZED;
    details_.message = "not initialized";
  }
  return {};
}

Plugin& New() {
  // Never deleted, so references to it stay valid until the process ends.
  static auto* instance = new Plugin();
  return *instance;
}

namespace {
[[maybe_unused]] const bool registered = plugins::Register(kName, New());
}  // namespace

}  // namespace helvox::devices::scanners::suprema
