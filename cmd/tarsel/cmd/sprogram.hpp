// The service program that the service-manager adapter runs.
#pragma once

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

 private:
  // Starts the controller (which may wait for readers), then serves the local
  // API until the context ends. The context exists before the controller
  // starts, so a stop during the wait for readers ends run at once.
  helvox::Error run();

  std::promise<helvox::Error> done_promise_;
  std::future<helvox::Error> done_;
  helvox::Context ctx_ = helvox::Context::Background();
  helvox::CancelFunc cancel_;
};

}  // namespace tarsel::cmd
