/*
 * Carries out the service subcommands and `run` on top of svcmgr. The lifecycle commands and `run`
 * get their adapter from getService, which also stores the system logger that SystemLog hands out;
 * UnitCommand makes an adapter of its own and only prints. Install and unit share InstallConfig,
 * so the printed unit and the installed one are described by the same code. Results go to the
 * terminal through Outcome and Failure and to the log as well, but NoSystemd is asked before a
 * failure is logged, because a machine without systemd must get no log entry.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "cmd/tarsel/cmd/cmd.hpp"
#include "cmd/tarsel/cmd/sprogram.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/version.hpp"

namespace tarsel::cmd {
namespace log = helvox::log;
using helvox::Errorf;

namespace {
std::mutex g_logger_mu;
// Null until getService has run, replaced by each later call, and guarded by g_logger_mu.
std::shared_ptr<svcmgr::SystemLogger> g_system_logger;

// Empty when the directory can't be read, for instance because its path doesn't fit the buffer.
std::string WorkingDirectory() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// The outcome of a lifecycle command, one line on the terminal of a person
// who ran it (the log files carry the entries as well).
void Outcome(const std::string& line) {
  if (svcmgr::Interactive()) std::printf("%s\n", line.c_str());
}
void Failure(const std::string& what, const helvox::Error& err) {
  if (!svcmgr::Interactive()) return;
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
  std::fflush(stderr);
}

// A lifecycle command on a machine without systemd: one line on standard
// error (also when not run from a terminal) and exit status 1, the same for
// every command. Nothing else is written: no log entry, whose folder the
// command would otherwise leave behind.
bool NoSystemd(const helvox::Error& err, int* status) {
  // `status` is written only when the answer is true, so callers can return it at once and
  // otherwise go on to report the error in the usual way.
  if (!helvox::Is(err, svcmgr::ErrNoSystemd)) return false;
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  std::fflush(stderr);
  *status = 1;
  return true;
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

// Returns a copy of the pointer taken under the lock, so the logger stays alive for the caller
// even if getService replaces it meanwhile. The result may be null.
std::shared_ptr<svcmgr::SystemLogger> SystemLog() {
  std::lock_guard lock(g_logger_mu);
  return g_system_logger;
}

// Makes the adapter for `given`, or for the plain vendor configuration when it is null. It never
// returns null: a failure is logged and ends the process with status 1. The pointer is released
// from its owner on purpose and no caller deletes it, so the adapter lives until the process ends.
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

// The writable folders come from the current paths, so the configuration must be loaded before
// this is called.
svcmgr::Config InstallConfig(const std::vector<std::string>& arguments,
                             const std::string& working_directory) {
  svcmgr::Config c = VendorConfig();
  c.arguments = arguments;
  c.working_directory = working_directory;
  c.options = {{"RunAtLoad", true}, {"KeepAlive", false}};
  auto paths = config::CurrentPaths();
  c.writable_paths = {paths.Config, paths.Log, paths.Data};
  return c;
}

int InstallCommand(const std::vector<std::string>& arguments) {
  svcmgr::Config c = InstallConfig(arguments, WorkingDirectory());
  auto* svc = getService(&c);
  if (helvox::Error err = svc->Install()) {
    // Asked first, ahead of Failure and the log, to keep to the single line promised at NoSystemd.
    if (int status = 0; NoSystemd(err, &status)) return status;
    if (helvox::Is(err, svcmgr::ErrAlreadyInstalled)) {
      // Wrapping with %w adds the hint and keeps the original error inside, so it can still be
      // recognized.
      err = Errorf("%w (to replace it, run `tarsel service remove` first)", err);
    }
    Failure("can't install " + svc->UnitName(), err);
    log::Fatal().Err(err).Send();
    return 1;
  }
  Outcome("installed " + svc->UnitName() + " (" + svc->UnitPath() + ")");
  // Installed, but systemd will not be able to start it (203/EXEC).
  if (auto home = svcmgr::HiddenFromService(svc->Executable()); !home.empty()) {
    helvox::Error hidden = Errorf(
        "the executable %s is below %s, which the service's sandbox hides (ProtectHome=yes), so "
        "the service cannot start; install the program outside the home folders (the Debian "
        "package, or a copy in /usr/local/bin) and install the service from there",
        svc->Executable(), home);
    Failure("warning", hidden);
    log::Warn().Err(hidden).Send();
  }
  log::Info().Msgf("service '%s' successfully installed", c.name);
  return 0;
}

// Prints the unit, or just its file name, and installs nothing. Messages go to standard error, so
// standard output can be redirected into a file and holds only the result.
int UnitCommand(const std::vector<std::string>& arguments, const UnitOptions& options) {
  if (!options.executable.empty()) {
    if (options.executable.front() != '/') {
      std::fprintf(stderr, "service unit: --executable must be an absolute path, not \"%s\"\n",
                   options.executable.c_str());
      return 1;
    }
    // Only the executable is replaced, the other paths are kept. It must happen before
    // Service::New below, so that the adapter is made with the new path.
    svcmgr::Paths paths = svcmgr::GetPaths();
    paths.executable = options.executable;
    svcmgr::SetPaths(paths);
  }
  svcmgr::Config c =
      InstallConfig(arguments, options.working_directory.empty() ? WorkingDirectory()
                                                                 : options.working_directory);
  if (!options.root.empty()) {
    // The folders as the system below the root names them.
    for (auto& folder : c.writable_paths) {
      // The added slash makes the root match whole folder names: with the root /srv/img,
      // /srv/img/etc/x becomes /etc/x, while /srv/img2/etc/x is refused instead of being cut to
      // 2/etc/x.
      if (!folder.starts_with(options.root + "/")) {
        std::fprintf(stderr, "service unit: folder %s is not below the root %s\n", folder.c_str(),
                     options.root.c_str());
        return 1;
      }
      folder.erase(0, options.root.size());
    }
  }
  // No program is needed, since this adapter only produces text and is never run.
  auto svc = svcmgr::Service::New(nullptr, c);
  // When New has failed, --name falls through as well, and the error is printed by the check on
  // `text` below.
  if (svc.ok() && options.name_only) {
    std::printf("%s\n", svc.value()->UnitName().c_str());
    // Output is buffered, so a full disk may show only at the flush; its result decides the
    // status, and a build script doesn't take a cut-off unit for a good one.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  helvox::Result<std::string> text =
      svc.ok() ? svc.value()->UnitText() : helvox::Result<std::string>(svc.error());
  if (!text.ok()) {
    std::fprintf(stderr, "service unit: %s\n", text.error().Message().c_str());
    return 1;
  }
  std::fputs(text.value().c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int RefuseInstallArguments(const std::vector<std::string>& positional) {
  std::fprintf(stderr,
               "service install takes no arguments (got \"%s\"): the service's `run` would "
               "ignore them.\nName a configuration file with --config FILE instead.\n",
               positional.front().c_str());
  log::Error().Msgf("service install refused positional argument %s", positional.front());
  return 1;
}

// The result of Stop is dropped, so a service that isn't running can still be removed. Uninstall
// decides the outcome and also reports a missing systemd.
int RemoveCommand() {
  auto* svc = getService();
  (void)svc->Stop();
  if (helvox::Error err = svc->Uninstall()) {
    if (int status = 0; NoSystemd(err, &status)) return status;
    Failure("can't remove " + svc->UnitName(), err);
    log::Fatal().Err(err).Send();
    return 1;
  }
  Outcome("removed " + svc->UnitName());
  log::Info().Msg("service successfully removed");
  return 0;
}

int StartCommand() {
  auto* svc = getService();
  if (helvox::Error err = svc->Start()) {
    if (int status = 0; NoSystemd(err, &status)) return status;
    Failure("can't start " + svc->UnitName(), err);
    log::Fatal().Err(Errorf("start service error: %w", err)).Send();
    return 1;
  }
  Outcome("started " + svc->UnitName());
  log::Info().Msg("start signal sent to service");
  return 0;
}

int StopCommand() {
  auto* svc = getService();
  if (!svcmgr::Interactive()) return 0;
  if (helvox::Error err = svc->Stop()) {
    if (int status = 0; NoSystemd(err, &status)) return status;
    // The log keeps ignoring it; the person at the terminal learns it failed.
    Failure("can't stop " + svc->UnitName(), err);
    log::Info().Msg("stop signal sent to service");
    return 1;
  }
  Outcome("stopped " + svc->UnitName());
  log::Info().Msg("stop signal sent to service");
  return 0;
}

int RestartCommand() {
  auto* svc = getService();
  // Checked before the first log entry, which would otherwise be written even on a machine without
  // systemd.
  if (int status = 0; NoSystemd(svcmgr::CheckSystemd(), &status)) return status;
  log::Info().Msg("stopping service...");
  // A failed stop ends the command here, and no start is attempted.
  if (helvox::Error err = svc->Stop()) {
    if (int status = 0; NoSystemd(err, &status)) return status;
    Failure("can't stop " + svc->UnitName(), err);
    log::Fatal().Err(Errorf("stop service error: %w", err)).Send();
    return 1;
  }
  log::Info().Msg("service stopped");
  log::Info().Msg("starting service...");
  if (helvox::Error err = svc->Start()) {
    Failure("can't start " + svc->UnitName(), err);
    log::Fatal().Err(Errorf("start service error: %w", err)).Send();
    return 1;
  }
  Outcome("restarted " + svc->UnitName());
  log::Info().Msg("service started");
  return 0;
}

int RunCommand() {
  auto* svc = getService();
  log::Info().Msg(VersionLine());
  // The error is kept and looked at only after StopOutputs, so the outputs are stopped on both
  // paths.
  helvox::Error err = svc->Run();
  StopOutputs();  // also when the run failed: a fatal entry ends the process
  if (err) {
    log::Fatal().Err(Errorf("command line run: %w", err)).Send();
    return 1;
  }
  return 0;
}

}  // namespace tarsel::cmd
