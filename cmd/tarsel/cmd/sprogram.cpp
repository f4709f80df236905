#include "cmd/tarsel/cmd/sprogram.hpp"

#include <thread>

#include "helvox/pkg/core/safe_text.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/controller/controller.hpp"
#include "pkg/server/serve.hpp"

namespace tarsel::cmd {
namespace log = helvox::log;

namespace {
// Writes a lifecycle message where it belongs: the program log in a terminal,
// the system log under the service manager.
void Lifecycle(const char* interactive, const char* managed) {
  if (svcmgr::Interactive()) {
    log::Info().Msg(interactive);
  } else if (auto sys = SystemLog()) {
    sys->Info(managed);
  }
}

void ReportToSystemLog(const helvox::Error& err) {
  if (svcmgr::Interactive()) return;
  // An error's text may carry outside input: one journal line, no escapes.
  if (auto sys = SystemLog()) sys->Error(helvox::EscapeControls(err.Message()));
}
}  // namespace

helvox::Error sprogram::Start() {
  Lifecycle("service started in terminal.", "service started under service manager.");
  done_promise_ = std::promise<helvox::Error>();
  done_ = done_promise_.get_future();
  std::tie(ctx_, cancel_) = helvox::WithCancel(helvox::Context::Background());
  std::thread([this] { (void)run(); }).detach();
  return {};
}

helvox::Error sprogram::run() {
  Lifecycle("service run in terminal.", "service run service manager.");
  (void)controller::New()->Start(ctx_);
  helvox::Error err = server::Run(ctx_);
  done_promise_.set_value(err);
  if (err) {
    ReportToSystemLog(err);
    if (!ctx_.Done()) log::Fatal().Err(err).Send();
  }
  return {};
}

helvox::Error sprogram::Stop() {
  Lifecycle("service stopped in terminal.", "service stopped");
  cancel_();
  helvox::Error err = done_.get();
  if (err) {
    ReportToSystemLog(err);
    log::Error().Err(err).Send();
  }
  return {};
}

}  // namespace tarsel::cmd
