#include "cmd/tarsel/cmd/sprogram.hpp"

#include <malloc.h>
#include <pthread.h>

#include <thread>

#include "helvox/pkg/core/safe_text.hpp"
#include "helvox/pkg/core/thread.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/client/settings.hpp"
#include "pkg/config/config.hpp"
#include "pkg/controller/controller.hpp"
#include "pkg/controller/lockdown.hpp"
#include "pkg/server/api/doors/doors.hpp"
#include "pkg/health/backoff.hpp"
#include "pkg/server/keep_serving.hpp"
#include "pkg/server/serve.hpp"
#include "pkg/health/health.hpp"
#include "pkg/offline/offline.hpp"
#include "pkg/journal/service.hpp"
#include "pkg/svcmgr/notify.hpp"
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
  // An error's text may carry outside input: one journal line, no escapes.
  if (auto sys = SystemLog()) sys->Error(helvox::EscapeControls(err.Message()));
}

// Starts the doors; an error that is not the stop itself is logged and the
// start tried again, so a controller that cannot run never goes unnoticed.
// False when the context ended first.
bool StartDoors(const helvox::Context& ctx) {
  health::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(30));
  for (;;) {
    helvox::Error err = controller::New()->Start(ctx);
    if (!err) return true;
    if (ctx.Done()) return false;
    auto pause = backoff.Next();
    log::Error().Err(err).Int("retry_ms", pause.count()).Msg("can't start the doors");
    if (ctx.WaitFor(pause)) return false;
  }
}

}  // namespace

void StopOutputs() {
  if (helvox::Error err = terminal::gpio::ParkOutputs()) {
    log::Error().Err(err).Msg("can't switch the outputs off");
  }
}

// Without the events service's URL nothing can be asked; the first scan
// would be the first to say so.
void SayWhenNoEventsService() {
  if (!client::CurrentSettings()->events_url.empty()) return;
  log::Error()
      .Str("setting", "events.url")
      .Msg("no events service URL is configured: no code can be asked and no heartbeat sent");
}

helvox::Error sprogram::Start() {
  Lifecycle("service started in terminal.", "service started under service manager.");
  SayWhenNoEventsService();
  journal::Start();
  done_promise_ = std::promise<helvox::Error>();
  done_ = done_promise_.get_future();
  std::tie(ctx_, cancel_) = helvox::WithCancel(helvox::Context::Background());
  svcmgr::SetLiveness([this] { return alive(); });
  auto running = helvox::StartThread("run", [this] { (void)run(); });
  if (!running) return helvox::Errorf("can't run the service: %w", running.error());
  running->detach();
  return {};
}

helvox::Error sprogram::run() {
  Lifecycle("service run in terminal.", "service run service manager.");
  // The local API runs beside the doors from the start, so the health report
  // is there while the doors wait for their chip or readers; it is retried
  // when it cannot listen and never stops the doors. systemd hears READY=1
  // once both the API listens and the doors have started, whichever is last.
  // The lockdown stored before a restart holds from the first code on.
  controller::LoadLockdown(config::CurrentPaths().Data);
  server::api::doors::SetControl({
      .release = [](int number,
                    controller::ReleaseRequest request) {
        return controller::New()->Release(number, std::move(request));
      },
      .status = [](int number) { return controller::New()->Status(number); },
  });
  server::Options api;
  api.address = server::ListenAddress();
  api.on_listen = [this](uint16_t) {
    api_serving_ = true;
    if (controller_started_) svcmgr::Ready();
  };
  api_off_ = false;
  // A TLS set-up that cannot be trusted keeps the API off (never plain HTTP
  // instead); the doors start all the same, and systemd hears READY=1 then.
  helvox::Result<std::thread> serving = helvox::Error::New("local API not started");
  if (helvox::Error err = server::Secure(server::CurrentSecurity(), &api)) {
    log::Error().Err(err).Str("address", api.address).Msg("local API not started");
    health::SetApi(false, api.address, err.Message());
    api_off_ = true;
  } else {
    serving = helvox::StartThread("api", [ctx = ctx_, api] { server::KeepServing(ctx, api); });
    if (!serving) {
      // The doors work without the local API; the health report says why.
      log::Error().Err(serving.error()).Msg("can't serve the local API");
      health::SetApi(false, api.address, serving.error().Message());
    }
  }
  if (StartDoors(ctx_)) {
    controller_started_ = true;
    if (api_serving_ || api_off_) svcmgr::Ready();
    // What the start-up parsed and checked (settings, the store) is freed
    // by now: its pages go back to the system instead of staying resident.
    ::malloc_trim(0);
  }
  if (serving) {
    serving->join();
  } else {
    ctx_.Wait();
  }
  api_serving_ = false;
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
  // What the offline store still has queued is written (within 1 s), and
  // its database closed, which folds the WAL back in.
  offline::Stop(std::chrono::seconds(1));
  journal::Stop();
  return {};
}

}  // namespace tarsel::cmd
