#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "cmd/tarsel/cmd/cmd.hpp"
#include "cmd/tarsel/cmd/sprogram.hpp"
#include "helvox/pkg/log/log.hpp"

namespace tarsel::cmd {
namespace log = helvox::log;
using helvox::Errorf;

namespace {
std::mutex g_logger_mu;
std::shared_ptr<svcmgr::SystemLogger> g_system_logger;

std::string WorkingDirectory() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

svcmgr::Config VendorConfig() {
  auto vendor = config::CurrentVendor();
  svcmgr::Config c;
  c.name = vendor.ProductName;
  c.display_name = vendor.ProductDisplayName;
  c.description = vendor.ProductDescription;
  return c;
}
}  // namespace

std::shared_ptr<svcmgr::SystemLogger> SystemLog() {
  std::lock_guard lock(g_logger_mu);
  return g_system_logger;
}

svcmgr::Service* getService(const svcmgr::Config* given) {
  svcmgr::Config c = given ? *given : VendorConfig();
  static sprogram* program = nullptr;
  program = new sprogram();  // one per adapter; lives until the process ends
  auto svc = svcmgr::Service::New(program, c);
  if (!svc.ok()) {
    log::Fatal().Err(Errorf("getService New err: %w ", svc.error())).Send();
    std::exit(1);
  }
  auto logger = svc.value()->Logger();
  if (!logger.ok()) {
    log::Fatal().Err(logger.error()).Send();
    std::exit(1);
  }
  {
    std::lock_guard lock(g_logger_mu);
    g_system_logger = logger.value();
  }
  return svc.value().release();
}

int InstallCommand(const std::vector<std::string>& arguments) {
  svcmgr::Config c = VendorConfig();
  c.arguments = arguments;
  c.working_directory = WorkingDirectory();
  c.options = {{"RunAtLoad", true}, {"KeepAlive", false}};
  auto* svc = getService(&c);
  if (helvox::Error err = svc->Install()) {
    log::Fatal().Err(err).Send();
    return 1;
  }
  log::Info().Msgf("service '%s' successfully installed", c.name);
  return 0;
}

int RemoveCommand() {
  auto* svc = getService();
  (void)svc->Stop();
  if (helvox::Error err = svc->Uninstall()) {
    log::Fatal().Err(err).Send();
    return 1;
  }
  log::Info().Msg("service successfully removed");
  return 0;
}

int StartCommand() {
  auto* svc = getService();
  if (helvox::Error err = svc->Start()) {
    log::Fatal().Err(Errorf("start service error: %w", err)).Send();
    return 1;
  }
  log::Info().Msg("start signal sent to service");
  return 0;
}

int StopCommand() {
  auto* svc = getService();
  if (!svcmgr::Interactive()) return 0;
  (void)svc->Stop();
  log::Info().Msg("stop signal sent to service");
  return 0;
}

int RestartCommand() {
  auto* svc = getService();
  log::Info().Msg("stopping service...");
  if (helvox::Error err = svc->Stop()) {
    log::Fatal().Err(Errorf("stop service error: %w", err)).Send();
    return 1;
  }
  log::Info().Msg("service stopped");
  log::Info().Msg("starting service...");
  if (helvox::Error err = svc->Start()) {
    log::Fatal().Err(Errorf("start service error: %w", err)).Send();
    return 1;
  }
  log::Info().Msg("service started");
  return 0;
}

int RunCommand() {
  auto* svc = getService();
  helvox::Error err = svc->Run();
  StopOutputs();  // also when the run failed: a fatal entry ends the process
  if (err) {
    log::Fatal().Err(Errorf("command line run: %w", err)).Send();
    return 1;
  }
  return 0;
}

}  // namespace tarsel::cmd
