#include "cmd/tarsel/cmd/sprogram.hpp"

#include <thread>

#include "helvox/pkg/log/log.hpp"
#include "pkg/controller/controller.hpp"
#include "pkg/health/backoff.hpp"
#include "pkg/server/keep_serving.hpp"
#include "pkg/server/serve.hpp"
#include "pkg/terminal/gpio/manager_linux.hpp"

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
  if (auto sys = SystemLog()) sys->Error(err.Message());
}

// Starts the doors; an error that is not the stop itself is logged and the
// start tried again, so a controller that cannot run never goes unnoticed.
void StartDoors(const helvox::Context& ctx) {
  health::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(30));
  for (;;) {
    helvox::Error err = controller::New()->Start(ctx);
    if (!err || ctx.Done()) return;
    auto pause = backoff.Next();
    log::Error().Err(err).Int("retry_ms", pause.count()).Msg("can't start the doors");
    if (ctx.WaitFor(pause)) return;
  }
}

}  // namespace

void StopOutputs() {
  if (helvox::Error err = terminal::gpio::ParkOutputs()) {
    log::Error().Err(err).Msg("can't switch the outputs off");
  }
}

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
  // The local API runs beside the doors from the start, so the health report
  // is there while the doors wait for their chip or readers; it is retried
  // when it cannot listen and never stops the doors.
  server::Options api;
  api.address = server::ListenAddress();
  std::thread serving([ctx = ctx_, api] { server::KeepServing(ctx, api); });
  StartDoors(ctx_);
  serving.join();
  done_promise_.set_value(helvox::Error());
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
  StopOutputs();
  return {};
}

}  // namespace tarsel::cmd
