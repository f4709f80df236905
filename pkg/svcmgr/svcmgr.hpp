// The service-manager adapter for systemd.
//
// Installs and removes a unit file, asks systemctl to start and stop the
// installed service, runs a program with start and stop callbacks until a stop
// request or SIGINT/SIGTERM, tells whether the process runs under the service
// manager, and offers a logger into the system log.
//
// The unit folder and the systemctl command are seams: tests point them at a
// temporary folder and a recording script.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::svcmgr {

struct Config {
  std::string name;
  std::string display_name;
  std::string description;
  std::vector<std::string> arguments;
  std::string working_directory;
  std::map<std::string, bool> options;  // "RunAtLoad", "KeepAlive"
  // Folders the service writes to (configuration, logs, data); everything
  // else is read-only to it.
  std::vector<std::string> writable_paths;
};

// The program that the adapter runs.
class Program {
 public:
  virtual ~Program() = default;
  virtual helvox::Error Start() = 0;
  virtual helvox::Error Stop() = 0;
};

// Writes to the system log (syslog, which systemd's journal collects).
class SystemLogger {
 public:
  explicit SystemLogger(std::string ident);
  ~SystemLogger();
  void Info(const std::string& text);
  void Warning(const std::string& text);
  void Error(const std::string& text);

 private:
  std::string ident_;
};

struct Paths {
  std::string unit_dir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  std::string executable;  // empty: the running executable
  // A folder that exists while systemd runs the machine (as sd_booted()
  // checks); empty: not checked.
  std::string systemd_marker{};
};
// Where units go and which systemctl runs. Defaults above, and the marker
// /run/systemd/system; the environment variables TARSEL_UNIT_DIR,
// TARSEL_SYSTEMCTL and TARSEL_SYSTEMD_MARKER override them (a
// TARSEL_SYSTEMCTL without TARSEL_SYSTEMD_MARKER plays systemd as a whole:
// no marker is checked). Paths given to SetPaths are taken as they are.
void SetPaths(Paths paths);
Paths GetPaths();

// True unless this very process was started by systemd as a unit's process;
// the descendants of a unit's process (its scripts, their children) run
// interactively.
bool Interactive();

// The facts Interactive() decides from: $SYSTEMD_EXEC_PID (systemd 248 and
// later set it to the pid of the process they start), $INVOCATION_ID (set for
// every process of a unit), our pid, our parent's pid and whether standard
// input is a terminal. Without SYSTEMD_EXEC_PID (older systemd) a process
// counts as managed when it has an invocation id and init is its parent;
// without either, when init is its parent and it has no terminal.
bool InteractiveFrom(const char* exec_pid, const char* invocation_id, long pid, long parent,
                     bool stdin_is_terminal);

// Install's error when the unit file is there already: "init already exists"
// (wrapped with the unit's path). Replacing a unit is `Uninstall`, then
// `Install`.
inline const helvox::Error ErrAlreadyInstalled = helvox::Error::New("init already exists");

// Every lifecycle operation's error, before it touches anything, where
// systemd does not run the machine (a container, a chroot, a build host):
// "systemd is not running here: ..." (wrapping ErrNoSystemd) with what to do.
inline const helvox::Error ErrNoSystemd = helvox::Error::New("systemd is not running here");

// The folder that hides `path` from a service sandboxed with ProtectHome=yes
// ("/root", "/home" or "/run/user"), or "" when the service can see it.
// `path` is absolute and normal.
std::string HiddenHome(std::string_view path);
// HiddenHome for the sandbox of this unit (Hardening()) and any absolute
// `path`: "" when the sandbox does not hide the home folders.
std::string HiddenFromService(std::string_view path);

// ErrNoSystemd (wrapped) when Paths::systemd_marker is set and missing.
helvox::Error CheckSystemd();

class Service {
 public:
  // Fails when the name is empty or not usable as a unit name.
  static helvox::Result<std::unique_ptr<Service>> New(Program* program, Config config);

  // Writes the unit, reloads systemd and enables the unit; on failure
  // nothing stays behind (the unit and the folders it made are removed), so
  // the next Install starts afresh. Refuses, before writing anything, a
  // machine without systemd (ErrNoSystemd), a unit that is there already
  // (ErrAlreadyInstalled) and a working directory that the sandbox hides
  // (HiddenFromService). Creates the writable folders, which the sandbox
  // needs to exist. A failed systemctl's error carries what it said on its
  // standard error, which it does not print itself.
  helvox::Error Install();
  helvox::Error Uninstall();
  helvox::Error Start();
  helvox::Error Stop();
  helvox::Error Restart();
  // Calls Program::Start, waits for SIGINT, SIGTERM or RequestStop, tells
  // systemd the service is stopping, then calls Program::Stop. Readiness is
  // the program's to report (notify.hpp).
  helvox::Error Run();
  helvox::Result<std::shared_ptr<SystemLogger>> Logger();

  // The unit file text that Install writes; fails when a path or the
  // working directory cannot be written in a unit file.
  helvox::Result<std::string> UnitText() const;
  std::string UnitPath() const;
  // The program that ExecStart= runs: Paths::executable, else this one.
  std::string Executable() const;
  // "oxa.service" for the name "oxa".
  std::string UnitName() const { return config_.name + ".service"; }

 private:
  Service(Program* program, Config config) : program_(program), config_(std::move(config)) {}
  helvox::Error Systemctl(const std::vector<std::string>& args) const;
  helvox::Error WriteUnit(const std::string& path, const std::string& text) const;
  helvox::Error CheckVisible() const;

  Program* program_;
  Config config_;
};

// Wakes a Run in progress as if a termination signal had arrived.
void RequestStop();

}  // namespace tarsel::svcmgr
