// The service program that the service-manager adapter runs.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include "helvox/pkg/core/context.hpp"
#include "pkg/health/health.hpp"
#include "pkg/svcmgr/svcmgr.hpp"

namespace tarsel::cmd {

// The system logger of the last adapter built.
std::shared_ptr<svcmgr::SystemLogger> SystemLog();

// Drives every output to 0 and holds it there, before the process ends.
void StopOutputs();

class sprogram : public svcmgr::Program {
 public:
  // Writes the start message, starts run on its own thread, returns at once.
  helvox::Error Start() override;
  // Cancels the run context, waits for run to end, then switches every
  // output off (synchronously, before the process ends).
  helvox::Error Stop() override;

  // What the systemd watchdog asks before each feed: the controller has
  // started its reader loops, the local API listens now and not every
  // running reader loop is stuck. (A door whose reader is unplugged does not
  // count against it: the service waits for the reader itself, and a restart
  // would not bring it back.)
  // An API kept off on purpose (a TLS set-up that cannot be trusted) does
  // not count either: a restart would not mend it.
  bool alive() const {
    bool api = api_off_ || (api_serving_ && health::ApiAlive());
    return controller_started_ && api && health::LoopsAlive();
  }

 private:
  // Serves the local API (retried while it cannot listen) and starts the
  // controller beside it (retried while it fails), until the context ends.
  // The context exists before the controller starts, so a stop during the
  // wait for the chip or the readers ends run at once.
  helvox::Error run();

  std::promise<helvox::Error> done_promise_;
  std::future<helvox::Error> done_;
  helvox::Context ctx_ = helvox::Context::Background();
  helvox::CancelFunc cancel_;
  // Readiness (READY=1 once both hold) and the watchdog's liveness.
  std::atomic<bool> controller_started_{false};
  std::atomic<bool> api_serving_{false};
  std::atomic<bool> api_off_{false};  // not started on purpose
};

}  // namespace tarsel::cmd
