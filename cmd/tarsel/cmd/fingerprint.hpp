// The fingerprint commands for the people who install and service scanners:
// devices (plug-ins and their scanners), capture (one image to a file) and
// enroll (one enrollment template to a file). They work with every device
// plug-in through the plug-in and device interfaces, whatever its driver,
// and start the plug-ins themselves.
//
// Threads: a capture runs on a thread of its own and, once it has to end, one
// more thread asks the driver to cancel it. A capture that the driver never
// ends leaves both behind, blocked in the driver: the command then returns at
// once without touching the device again (exit status 130 after a second
// interrupt, 1 after the grace time) and the process ends with them.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/devices/device.hpp"
#include "helvox/pkg/plugins/plugin.hpp"

namespace tarsel::cmd {

// The three subcommands and their options, added to the root command.
class FingerprintCommands {
 public:
  FingerprintCommands(CLI::App* app, const std::string& footer);
  // True when one of the three was given on the command line.
  bool Parsed() const;
  // Runs the one given; returns the exit status.
  int Run() const;

 private:
  CLI::App* devices_;
  CLI::App* capture_;
  CLI::App* enroll_;
  bool json_ = false;
  std::string device_;
  std::string out_;
  std::string format_;
  double timeout_ = 30;
};

// The longest --timeout accepted: a day.
inline constexpr double kMaxTimeoutSeconds = 86400;

int DevicesCommand(bool json);
// `out` and `format` as given (each may be empty, see ChooseCaptureFile);
// timeout_seconds 0: no time-out.
int CaptureCommand(const std::string& device, const std::string& out, const std::string& format,
                   double timeout_seconds);

// Where capture writes and in which format ("png", "jpeg", "bmp", "raw"):
// --format, else the format that --out's extension names (.jpg counts as
// jpeg), else png; the file is --out, else capture.<format>. An extension
// that names another format than --format is refused.
struct CaptureFile {
  std::string path;
  std::string format;
};
helvox::Result<CaptureFile> ChooseCaptureFile(const std::string& out, const std::string& format);
int EnrollCommand(const std::string& device, const std::string& out);

namespace scanner {

// Starts the plug-in (once) and hands out its device manager; an error for
// another kind of plug-in or one that cannot start.
helvox::Result<std::shared_ptr<helvox::devices::Manager>> ManagerOf(
    helvox::plugins::Plugin& plugin);

// The vendor library's file name when `err` says that it is not installed.
std::optional<std::string> NotInstalled(const helvox::Error& err);

// The device with `id`, or, without an id, the only device of all device
// plug-ins. When none is found, the error names the plug-ins that could not
// list theirs, or else the vendor libraries that are not installed.
helvox::Result<helvox::devices::DevicePtr> Choose(const std::string& id);

// While one exists, SIGINT and SIGTERM end its contexts instead of the
// process: the first signal ends Context(), the second Again(). One at a time.
class Interrupts {
 public:
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  const helvox::Context& Context() const { return first_.first; }
  const helvox::Context& Again() const { return second_.first; }

 private:
  std::pair<helvox::Context, helvox::CancelFunc> first_;
  std::pair<helvox::Context, helvox::CancelFunc> second_;
  std::thread watcher_;
};

enum class Ending { kCaptured, kInterrupted, kTimedOut, kFailed, kAbandoned };

struct Captured {
  Ending ending = Ending::kFailed;
  std::vector<helvox::model::Image> images;
  helvox::Error err;   // kFailed: why
  bool again = false;  // kAbandoned: by a second interrupt rather than the grace time
};

// How long a cancelled capture may take to end before the command gives up.
inline constexpr std::chrono::seconds kCancelGrace{5};
// Exit status of a command that gave up on a capture after a second interrupt.
inline constexpr int kExitInterrupted = 130;

// One capture on its own thread. When `ctx` ends first, one thread asks the
// driver to Cancel (again 200 ms after each call returns) until the capture
// has ended, and this waits for that end for at most `grace` and not past the
// end of `give_up`. A capture that does not end is abandoned (kAbandoned):
// its threads stay behind, blocked in the driver, so the caller must not touch
// the device again and should end the process. A capture that fails by itself
// is kFailed with its own error, also when `ctx` ended meanwhile.
Captured Capture(const helvox::devices::DevicePtr& device, const helvox::Context& ctx,
                 const helvox::Context& give_up,
                 helvox::Context::Clock::duration grace = kCancelGrace);
inline Captured Capture(const helvox::devices::DevicePtr& device, const Interrupts& interrupts) {
  return Capture(device, interrupts.Context(), interrupts.Again());
}

// Checked before the finger is taken: an error with the system's reason when
// `path` could not be written (its folder missing or not writable, the file
// not writable).
helvox::Error CheckWritable(const std::string& path);
// Writes `bytes` to `path` (created or truncated); the error gives the
// system's reason.
helvox::Error WriteOut(const std::string& path, const std::string& bytes);

// The text for a capture that delivered no image.
std::string Describe(const Captured& c);

// What an abandoned capture's error carries: the command's exit status
// (kExitInterrupted after a second interrupt, else 1). The command ends at
// once, without closing the device.
struct Abandoned : helvox::ErrorDetail {
  int exit_status = 1;
};

// A capture that delivered no image as an error; an abandoned one carries
// Abandoned.
helvox::Error Failure(const Captured& c);

}  // namespace scanner
}  // namespace tarsel::cmd
