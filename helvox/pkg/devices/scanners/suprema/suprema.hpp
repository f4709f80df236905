// The "suprema" plug-in: a placeholder for scanners that this platform does
// not support. Its Init marks it incompatible and hands out no service.
#pragma once

#include <mutex>

#include "helvox/pkg/plugins/plugin.hpp"

namespace helvox::devices::scanners::suprema {

inline constexpr const char* kName = "suprema";

class Plugin : public plugins::Plugin {
 public:
  Plugin();

  model::Plugin& Details() override { return details_; }
  Error Exit() override;
  Result<plugins::Service> Init() override;

 private:
  std::mutex mu_;  // guards Init and Exit
  bool initialized_ = false;
  model::Plugin details_;
};

// The plug-in's single instance.
Plugin& New();

}  // namespace helvox::devices::scanners::suprema
