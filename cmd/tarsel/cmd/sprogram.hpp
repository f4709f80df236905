// The service program that the service-manager adapter runs.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include "helvox/pkg/core/context.hpp"
#include "pkg/svcmgr/svcmgr.hpp"

namespace tarsel::cmd {

// The system logger of the last adapter built.
std::shared_ptr<svcmgr::SystemLogger> SystemLog();

class sprogram : public svcmgr::Program {
 public:
  // Writes the start message, starts run on its own thread, returns at once.
  helvox::Error Start() override;
  // Cancels the server's context and waits for run to hand over its result.
  helvox::Error Stop() override;

  // What the systemd watchdog asks before each feed: the local API serves and
  // the controller has started its reader loops.
  bool alive() const { return api_serving_ && controller_started_; }

 private:
  // Starts the controller (which may wait for readers), then serves the local
  // API until the context ends. The context exists before the controller
  // starts, so a stop during the wait for readers ends run at once.
  helvox::Error run();

  std::promise<helvox::Error> done_promise_;
  std::future<helvox::Error> done_;
  helvox::Context ctx_ = helvox::Context::Background();
  helvox::CancelFunc cancel_;
  // Readiness (READY=1 once both hold) and the watchdog's liveness.
  std::atomic<bool> controller_started_{false};
  std::atomic<bool> api_serving_{false};
};

}  // namespace tarsel::cmd
