// The fingerprint commands for the people who install and service scanners:
// devices (plug-ins and their scanners), capture (one image to a file) and
// enroll (one enrollment template to a file). They work with every device
// plug-in through the plug-in and device interfaces, whatever its driver.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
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
  std::string format_ = "png";
  double timeout_ = 30;
};

int DevicesCommand(bool json);
// timeout_seconds 0: no time-out.
int CaptureCommand(const std::string& device, const std::string& out, const std::string& format,
                   double timeout_seconds);
int EnrollCommand(const std::string& device, const std::string& out);

namespace scanner {

// The device manager of a started device plug-in; an error for another
// kind of plug-in or one that is not started.
helvox::Result<std::shared_ptr<helvox::devices::Manager>> ManagerOf(
    helvox::plugins::Plugin& plugin);

// The device with `id`, or, without an id, the only device of all started
// device plug-ins.
helvox::Result<helvox::devices::DevicePtr> Choose(const std::string& id);

// While one exists, SIGINT and SIGTERM end its context instead of the
// process. One at a time.
class Interrupts {
 public:
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  const helvox::Context& Context() const { return ctx_; }

 private:
  explicit Interrupts(std::pair<helvox::Context, helvox::CancelFunc> ctx);
  helvox::Context ctx_;
  helvox::CancelFunc cancel_;
  std::thread watcher_;
};

enum class Ending { kCaptured, kInterrupted, kTimedOut, kFailed };

struct Captured {
  Ending ending = Ending::kFailed;
  std::vector<helvox::model::Image> images;
  helvox::Error err;  // kFailed: why
};

// One capture on its own thread; when `ctx` ends first the capture is
// cancelled through the driver's Cancel and this returns once it has ended.
Captured Capture(helvox::devices::Device& device, const helvox::Context& ctx);

// The text for a capture that delivered no image.
std::string Describe(const Captured& c);

}  // namespace scanner
}  // namespace tarsel::cmd
