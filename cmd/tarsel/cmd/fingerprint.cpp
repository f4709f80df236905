#include "cmd/tarsel/cmd/fingerprint.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <future>

namespace tarsel::cmd {
using helvox::Errorf;
using helvox::Result;

FingerprintCommands::FingerprintCommands(CLI::App* app, const std::string& footer) {
  devices_ = app->add_subcommand("devices", "List the plug-ins and their fingerprint scanners");
  devices_->add_flag("--json", json_, "Print the records as JSON");
  capture_ = app->add_subcommand("capture", "Capture one fingerprint image into a file");
  enroll_ = app->add_subcommand("enroll", "Enroll one finger and write its template");
  for (auto* sub : {capture_, enroll_}) {
    sub->add_option("--device", device_, "scanner ID (default: the only scanner attached)");
  }
  capture_->add_option("--out", out_, "image file (default: capture.<format>)");
  capture_->add_option("--format", format_, "png, jpeg, bmp or raw")
      ->check(CLI::IsMember({"png", "jpeg", "bmp", "raw"}))
      ->capture_default_str();
  capture_->add_option("--timeout", timeout_, "seconds to wait for a finger, 0 for no limit")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  enroll_->add_option("--out", out_, "template file (default: enroll.fmd)");
  for (auto* sub : {devices_, capture_, enroll_}) sub->footer(footer);
}

bool FingerprintCommands::Parsed() const {
  return devices_->parsed() || capture_->parsed() || enroll_->parsed();
}

int FingerprintCommands::Run() const {
  if (devices_->parsed()) return DevicesCommand(json_);
  if (capture_->parsed()) {
    return CaptureCommand(device_, out_.empty() ? "capture." + format_ : out_, format_, timeout_);
  }
  return EnrollCommand(device_, out_.empty() ? "enroll.fmd" : out_);
}

namespace scanner {

Result<std::shared_ptr<helvox::devices::Manager>> ManagerOf(helvox::plugins::Plugin& plugin) {
  const auto& details = plugin.Details();
  if (details.type != helvox::model::PLUGIN_TYPE_DEVICE) return Errorf("not a device plug-in");
  if (details.status != helvox::model::PLUGIN_STATUS_OK) return Errorf("%s", details.message);
  auto service = plugin.Init();  // a started plug-in hands out its manager again
  if (!service.ok()) return service.error();
  auto* manager = std::any_cast<std::shared_ptr<helvox::devices::Manager>>(&*service);
  if (manager == nullptr || *manager == nullptr) return Errorf("plug-in has no device manager");
  return *manager;
}

namespace {

// Every device of every started device plug-in, in plug-in name order.
helvox::devices::DeviceList AllDevices() {
  helvox::devices::DeviceList all;
  for (const auto& [name, plugin] : helvox::plugins::New().Plugins()) {
    auto manager = ManagerOf(*plugin);
    if (!manager.ok()) continue;
    auto devices = (*manager)->Devices();
    if (devices.ok()) all.insert(all.end(), devices->begin(), devices->end());
  }
  return all;
}

}  // namespace

Result<helvox::devices::DevicePtr> Choose(const std::string& id) {
  auto all = AllDevices();
  if (all.empty()) return Errorf("no fingerprint scanner found");
  if (id.empty()) {
    if (all.size() == 1) return all.front();
    return Errorf("%d scanners attached, choose one with --device (see tarsel devices)",
                  all.size());
  }
  for (const auto& d : all) {
    if (d->ID() == id) return d;
  }
  return Errorf("no scanner with ID %s", id);
}

namespace {
// Write end of the pipe the signal handler writes to (async-signal-safe).
std::atomic<int> signal_fd{-1};

void OnSignal(int) {
  int fd = signal_fd.load();
  char byte = 'i';
  if (fd >= 0) (void)!write(fd, &byte, 1);
}
}  // namespace

Interrupts::Interrupts() : Interrupts(helvox::WithCancel(helvox::Context::Background())) {}

Interrupts::Interrupts(std::pair<helvox::Context, helvox::CancelFunc> ctx)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {
  auto cancel = cancel_;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;  // then signals keep their default action
  signal_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  watcher_ = std::thread([read_fd = fds[0], cancel] {
    for (;;) {
      char byte = 0;
      ssize_t n = read(read_fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;  // the signal may land on this thread
      if (n != 1 || byte != 'i') break;
      cancel();
    }
    close(read_fd);
  });
}

Interrupts::~Interrupts() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  int fd = signal_fd.exchange(-1);
  if (fd >= 0) {
    char byte = 'q';
    (void)!write(fd, &byte, 1);
    close(fd);
  }
  if (watcher_.joinable()) watcher_.join();
  cancel_();
}

namespace {

// Cancels the capture that `ended` waits for. A Cancel that reaches the driver
// before its capture is under way finds nothing to cancel (and the driver's
// Cancel may then wait for the capture to end), so a new Cancel is asked for
// on its own thread every 200 ms until the capture has ended; each returns
// once it has.
void CancelUntilEnded(helvox::devices::Device& device, const std::future<void>& ended) {
  std::vector<std::thread> cancels;
  do {
    cancels.emplace_back([&device] { (void)device.Cancel(); });
  } while (ended.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready);
  for (auto& t : cancels) t.join();
}

}  // namespace

Captured Capture(helvox::devices::Device& device, const helvox::Context& ctx) {
  auto [work, finished] = helvox::WithCancel(ctx);
  std::promise<void> ended_promise;
  std::future<void> ended = ended_promise.get_future();
  std::optional<Result<std::vector<helvox::model::Image>>> result;
  std::thread worker([&, finished = finished] {
    result.emplace(device.Capture());
    ended_promise.set_value();
    finished();
  });
  work.Wait();
  if (ctx.Done()) CancelUntilEnded(device, ended);  // a capture that already ended is left alone
  worker.join();
  Captured c;
  if (result->ok()) {
    c.ending = Ending::kCaptured;
    c.images = std::move(**result);
  } else if (ctx.Done()) {
    c.ending = helvox::Is(ctx.Err(), helvox::ErrDeadlineExceeded) ? Ending::kTimedOut
                                                                  : Ending::kInterrupted;
  } else {
    c.err = result->error();
  }
  return c;
}

std::string Describe(const Captured& c) {
  switch (c.ending) {
    case Ending::kCaptured: return "captured";
    case Ending::kInterrupted: return "capture cancelled (interrupted)";
    case Ending::kTimedOut: return "capture cancelled (time-out, no finger)";
    case Ending::kFailed: return "capture failed: " + c.err.Message();
  }
  return "";
}

}  // namespace scanner
}  // namespace tarsel::cmd
