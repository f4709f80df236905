// The process-wide configuration state behind config.hpp, settings.hpp and
// log.hpp. Internal to this folder.
#pragma once

#include <toml++/toml.h>

#include <memory>
#include <mutex>
#include <vector>

#include "pkg/config/config.hpp"
#include "pkg/config/log.hpp"

namespace tarsel::config::detail {

struct State {
  std::mutex mu;  // guards every member; hold it only to copy in or out
  Overrides overrides;
  Environment environment = EnvironmentFromProcess();
  std::shared_ptr<const toml::table> merged = std::make_shared<const toml::table>();
  VendorSettings vendor;
  PathSettings paths;
  LogSettings log;
  ServerSettings server;
  std::vector<StartupWarning> warnings;  // kept until the logger has its working form
};

State& Process();

// Copy out or replace one member under the lock.
template <typename T>
T Get(T State::*member) {
  State& s = Process();
  std::lock_guard lock(s.mu);
  return s.*member;
}

template <typename T>
void Put(T State::*member, T value) {
  State& s = Process();
  std::lock_guard lock(s.mu);
  s.*member = std::move(value);
}

}  // namespace tarsel::config::detail
