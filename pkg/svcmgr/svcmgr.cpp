/*
 * Installs, controls and runs a program as a systemd service. Install writes a unit file from the
 * configuration and enables it through systemctl, which runs as a child process, as it does for
 * Start, Stop and Restart. Run works inside the service itself: it starts the program and sleeps
 * on a pipe until SIGINT, SIGTERM or RequestStop puts a byte in, then stops the program. The pipe
 * and the paths are shared by the whole process, and the pipe has to exist before the handlers are
 * set.
 */
#include "pkg/svcmgr/svcmgr.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "helvox/pkg/core/json_text.hpp"
#include "pkg/svcmgr/notify.hpp"
#include "pkg/svcmgr/unit.hpp"

namespace tarsel::svcmgr {
namespace fs = std::filesystem;
using helvox::Error;
using helvox::Errorf;

namespace {

std::mutex g_paths_mu;
Paths g_paths;
bool g_paths_set = false;

// The self-pipe that the signal handler and RequestStop write to.
int g_stop_pipe[2] = {-1, -1};
std::once_flag g_pipe_once;

void EnsureStopPipe() {
  std::call_once(g_pipe_once, [] {
    // Non-blocking, so that a full pipe can't hang the signal handler and Run can drain it until
    // nothing is left.
    if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
  });
}

extern "C" void OnStopSignal(int) {
  // The handler may interrupt code between a failed call and its look at errno, so errno is put
  // back. A write that fails on a full pipe loses nothing: the bytes in it wake Run already.
  int saved = errno;
  if (g_stop_pipe[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = write(g_stop_pipe[1], &b, 1);
  }
  errno = saved;
}

bool ValidUnitName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '@' || c == ':';
    if (!ok) return false;
  }
  return name != "." && name != "..";
}

// A value on one unit-file line: no line breaks, "%" doubled.
std::string UnitValue(const std::string& v) {
  // A line break would let the rest of the value be read as a directive of its own, and systemd
  // expands "%" specifiers: "50% load" has to be written "50%% load".
  std::string out;
  for (char c : v) {
    if (c == '\n' || c == '\r') {
      out.push_back(' ');
    } else if (c == '%') {
      out += "%%";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string RunningExecutable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace

void SetPaths(Paths paths) {
  std::lock_guard lock(g_paths_mu);
  g_paths = std::move(paths);
  g_paths_set = true;
}

Paths GetPaths() {
  std::lock_guard lock(g_paths_mu);
  Paths p = g_paths;
  if (!g_paths_set) {
    if (const char* d = std::getenv("TARSEL_UNIT_DIR"); d && *d) p.unit_dir = d;
    p.systemd_marker = "/run/systemd/system";
    if (const char* s = std::getenv("TARSEL_SYSTEMCTL"); s && *s) {
      p.systemctl = s;
      // An empty marker makes CheckSystemd pass, so a substitute systemctl works without systemd;
      // TARSEL_SYSTEMD_MARKER is read afterwards and can still set one.
      p.systemd_marker.clear();
    }
    if (const char* m = std::getenv("TARSEL_SYSTEMD_MARKER"); m && *m) p.systemd_marker = m;
  }
  return p;
}

// Goes from the strongest sign to the weakest. SYSTEMD_EXEC_PID is inherited by children, so it
// has to equal our own pid: with "812", process 812 is the service and a child 900 counts as
// interactive. INVOCATION_ID is inherited too and counts just with pid 1 as the parent. Without
// either, parent 1 and no terminal on stdin mean a service.
bool InteractiveFrom(const char* exec_pid, const char* invocation_id, long pid, long parent,
                     bool stdin_is_terminal) {
  if (exec_pid != nullptr && *exec_pid != '\0') {
    char* end = nullptr;
    errno = 0;
    long managed = std::strtol(exec_pid, &end, 10);
    return !(*end == '\0' && errno == 0 && managed == pid);
  }
  if (invocation_id != nullptr && *invocation_id != '\0') return parent != 1;
  return !(parent == 1 && !stdin_is_terminal);
}

bool Interactive() {
  return InteractiveFrom(std::getenv("SYSTEMD_EXEC_PID"), std::getenv("INVOCATION_ID"),
                         static_cast<long>(getpid()), static_cast<long>(getppid()),
                         isatty(STDIN_FILENO) == 1);
}

SystemLogger::SystemLogger(std::string ident) : ident_(std::move(ident)) {
  // openlog keeps the pointer and not a copy, so ident_ has to live unchanged until closelog.
  openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
}
SystemLogger::~SystemLogger() { closelog(); }
void SystemLogger::Info(const std::string& text) { syslog(LOG_INFO, "%s", text.c_str()); }
void SystemLogger::Warning(const std::string& text) { syslog(LOG_WARNING, "%s", text.c_str()); }
void SystemLogger::Error(const std::string& text) { syslog(LOG_ERR, "%s", text.c_str()); }

helvox::Result<std::unique_ptr<Service>> Service::New(Program* program, Config config) {
  if (!ValidUnitName(config.name)) {
    return Errorf("invalid service name %s", helvox::QuoteJSON(config.name));
  }
  return std::unique_ptr<Service>(new Service(program, std::move(config)));
}

std::string Service::UnitPath() const {
  return (fs::path(GetPaths().unit_dir) / (UnitName())).string();
}

helvox::Result<std::string> Service::UnitText() const {
  std::string exe = Executable();
  if (helvox::Error err = CheckExecutablePath(exe)) return err;
  std::string exec = ExecLine(exe, config_.arguments);

  std::string text = "[Unit]\n";
  text += "Description=" +
          UnitValue(config_.display_name.empty() ? config_.description : config_.display_name) +
          "\n";
  if (!config_.display_name.empty() && !config_.description.empty()) {
    text += "# " + UnitValue(config_.description) + "\n";
  }
  text += "Wants=network-online.target\n";
  // After the clock is synchronised where the system provides that target;
  // not wanted, so no network means no wait.
  text += "After=network-online.target time-sync.target\n";
  // Turns off systemd's limit on start attempts, so Restart=always goes on every 5 seconds however
  // often the service fails.
  text += "StartLimitIntervalSec=0\n\n";
  text += "[Service]\n";
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + exec + "\n";
  if (!config_.working_directory.empty()) {
    auto dir = PathValue(config_.working_directory);
    if (!dir.ok()) return Errorf("working directory: %w", dir.error());
    text += "WorkingDirectory=" + dir.value() + "\n";
  }
  text += "Restart=always\n";
  text += "RestartSec=5\n";
  // SIGTERM goes to the main process alone, where Run turns it into an orderly stop; processes
  // that remain get SIGKILL.
  text += "KillMode=mixed\n";
  text += "TimeoutStopSec=30\n";
  text += "WatchdogSec=" + std::to_string(kWatchdogSeconds) + "\n\n";
  text += "# Sandbox (docs/service.md)\n";
  for (const auto& option : Hardening()) text += option + "\n";
  if (!config_.writable_paths.empty()) {
    text += "ReadWritePaths=";
    for (size_t i = 0; i < config_.writable_paths.size(); ++i) {
      text += (i ? " " : "") + ListWord(config_.writable_paths[i]);
    }
    text += "\n";
  }
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

namespace {

// What a child wrote on the pipe `fd` until it closed it, at most 4 KiB kept,
// its lines joined by "; ".
std::string ReadAllOf(int fd) {
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Goes on reading after the text is full, since a child writing to an unread pipe would block
    // and never exit.
    if (text.size() < 4096) text.append(buf, static_cast<size_t>(n));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) text.replace(at, 1, "; ");
  return text;
}

}  // namespace

Error CheckSystemd() {
  const std::string marker = GetPaths().systemd_marker;
  std::error_code ec;
  if (marker.empty() || fs::is_directory(marker, ec)) return {};
  return Errorf(
      "%w: %s does not exist (a container, a chroot or a machine booted without systemd), so "
      "systemctl has no systemd to ask; run the service in the foreground with `tarsel run` "
      "instead",
      ErrNoSystemd, marker);
}

Error Service::Systemctl(const std::vector<std::string>& args) const {
  std::string cmd = GetPaths().systemctl;
  std::vector<std::string> words = {cmd};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // systemctl's own complaint becomes part of the error, said once.
  int err_pipe[2];
  // Close-on-exec keeps both pipe ends out of systemctl; the copy that dup2 makes as its stderr
  // doesn't inherit the flag and stays open.
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return Errorf("can't run %s: %s", cmd, std::strerror(errno));
  pid_t pid = fork();
  if (pid < 0) {
    int errnum = errno;
    close(err_pipe[0]);
    close(err_pipe[1]);
    return Errorf("can't run %s: %s", cmd, std::strerror(errnum));
  }
  if (pid == 0) {
    dup2(err_pipe[1], STDERR_FILENO);
    execvp(argv[0], argv.data());
    // _exit skips the exit handlers and stream buffers copied from the parent. A command that
    // can't be run is thus reported as exit status 127.
    _exit(127);
  }
  // With its own write end open the parent would never see the end of the pipe. It reads before
  // waitpid, as a child blocked on a full pipe couldn't exit.
  close(err_pipe[1]);
  std::string said = ReadAllOf(err_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  std::string why = said.empty() ? "" : ": " + said;
  if (WIFEXITED(status)) {
    return Errorf("%s%s failed with exit status %d%s", cmd, joined, WEXITSTATUS(status), why);
  }
  return Errorf("%s%s was ended by a signal%s", cmd, joined, why);
}

Error Service::WriteUnit(const std::string& path, const std::string& text) const {
  // Written beside the target and renamed over it, so systemd never finds a half-written unit.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return Errorf("can't write %s", tmp);
    }
  }
  ::chmod(tmp.c_str(), 0644);
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Errorf("can't install %s: %s", path, ec.message());
  }
  return Error();
}

std::string HiddenHome(std::string_view path) {
  for (std::string_view home : {"/root", "/home", "/run/user"}) {
    // Matches whole folder names: "/home" and "/home/x" give "/home", while "/homework" gives "".
    if (path.starts_with(home) && (path.size() == home.size() || path[home.size()] == '/')) {
      return std::string(home);
    }
  }
  return "";
}

std::string HiddenFromService(std::string_view path) {
  const auto& hardening = Hardening();
  if (std::find(hardening.begin(), hardening.end(), "ProtectHome=yes") == hardening.end()) {
    return "";
  }
  // Normalised first, so that "/srv/../home/x" is found below "/home"; symbolic links aren't
  // followed.
  return HiddenHome(fs::path(path).lexically_normal().string());
}

std::string Service::Executable() const {
  Paths paths = GetPaths();
  return paths.executable.empty() ? RunningExecutable() : paths.executable;
}

// The working directory must be visible inside the sandbox, or systemd
// cannot start the unit (status 200/CHDIR).
Error Service::CheckVisible() const {
  const std::string& dir = config_.working_directory;
  std::string dir_home = HiddenFromService(dir);
  if (!dir_home.empty()) {
    return Errorf(
        "the working directory %s is below %s, which the service's sandbox hides "
        "(ProtectHome=yes); run `service install` from the folder the service should work in "
        "(its lib/ holds the vendor libraries; the Debian package uses /usr/lib/tarsel)",
        dir, dir_home);
  }
  return {};
}

namespace {

// Makes `folder` and its missing parents; appends those it made, parents
// first, to `made`.
Error MakeFolders(const fs::path& folder, std::vector<fs::path>* made) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Climbs to the nearest folder that exists. For /var/lib/a/b with /var/lib there, missing holds
  // b, then a, and the loop below makes them in reverse. The root is its own parent, hence the
  // break.
  for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (fs::create_directory(*it, ec); ec) {
      return Errorf("can't create %s: %s", folder.string(), ec.message());
    }
    made->push_back(*it);
  }
  return {};
}

// Removes the folders of MakeFolders, deepest first, as long as they are empty.
void RemoveFolders(const std::vector<fs::path>& made) {
  std::error_code ec;
  for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, ec);
}

}  // namespace

// Checks come first, while nothing has changed yet. From then on a failed step takes back what
// earlier ones made, with made listing just the folders that weren't there before. The service is
// enabled but not started.
Error Service::Install() {
  if (Error err = CheckSystemd()) return err;
  std::string path = UnitPath();
  std::error_code ec;
  if (fs::exists(path, ec)) return Errorf("%w: %s", ErrAlreadyInstalled, path);
  if (Error err = CheckVisible()) return err;
  auto text = UnitText();
  if (!text.ok()) return text.error();
  std::vector<fs::path> made;
  for (const auto& folder : config_.writable_paths) {
    if (Error err = MakeFolders(folder, &made)) {
      RemoveFolders(made);
      return err;
    }
  }
  if (Error err = WriteUnit(path, *text)) {
    RemoveFolders(made);
    return err;
  }
  Error err = Systemctl({"daemon-reload"});
  if (!err) err = Systemctl({"enable", UnitName()});
  if (err) {
    // Take the unit and the folders back so that a later install starts
    // afresh; systemd forgets the unit with the next reload.
    fs::remove(path, ec);
    (void)Systemctl({"daemon-reload"});
    RemoveFolders(made);
  }
  return err;
}

Error Service::Uninstall() {
  if (Error err = CheckSystemd()) return err;
  std::string path = UnitPath();
  std::error_code ec;
  if (!fs::exists(path, ec)) return Errorf("service %s is not installed", config_.name);
  // Disabled while the unit file is still there, as systemctl looks the unit up by it; if this
  // fails, the file stays.
  if (Error err = Systemctl({"disable", UnitName()})) return err;
  if (!fs::remove(path, ec) || ec) return Errorf("can't remove %s: %s", path, ec.message());
  return Systemctl({"daemon-reload"});
}

Error Service::Start() {
  if (Error err = CheckSystemd()) return err;
  return Systemctl({"start", UnitName()});
}
Error Service::Stop() {
  if (Error err = CheckSystemd()) return err;
  return Systemctl({"stop", UnitName()});
}
Error Service::Restart() {
  if (Error err = CheckSystemd()) return err;
  return Systemctl({"restart", UnitName()});
}

helvox::Result<std::shared_ptr<SystemLogger>> Service::Logger() {
  return std::make_shared<SystemLogger>(config_.name);
}

Error Service::Run() {
  EnsureStopPipe();
  if (g_stop_pipe[0] < 0) return Errorf("can't create the stop pipe: %s", std::strerror(errno));
  // Forget stop requests from an earlier run.
  char drain[64];
  // The pipe doesn't block, so the loop ends once it is empty. It comes before the handlers and
  // the program's start, so a stop asked for during the start is kept.
  while (read(g_stop_pipe[0], drain, sizeof drain) > 0) {
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // Calls in the program interrupted by the signal are restarted where the system allows it; poll
  // isn't one of them, hence the loop around it below.
  sa.sa_flags = SA_RESTART;
  struct sigaction old_int {
  }, old_term{};
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);

  // Otherwise a Ready from an earlier run would turn this run's into a no-op, so it has to come
  // before the program starts.
  ResetReadiness();
  Error err = program_->Start();
  if (!err) {
    pollfd p{g_stop_pipe[0], POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    // Ends the watchdog thread before the program stops, so the liveness check isn't asked about a
    // program that is shutting down.
    Stopping();
    err = program_->Stop();
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  return err;
}

// Takes the same way as a signal. A request made before Run drains the pipe is forgotten.
void RequestStop() {
  EnsureStopPipe();
  OnStopSignal(0);
}

}  // namespace tarsel::svcmgr
