/*
 * Declares the devices, capture and enroll subcommands and supplies the steps they share: finding
 * a scanner, capturing with a way out, and writing the result. Parsing fills the members of
 * FingerprintCommands, and Run passes them to the command that was chosen. Choose starts the
 * plug-ins and picks a device, which Capture then runs on a thread of its own, because the driver
 * call blocks. Signals travel from a handler through a pipe to a watcher thread, which ends the
 * contexts that Capture listens to. The capture's threads share one locked record, kept alive by
 * shared ownership even when the wait is given up.
 */
#include "cmd/tarsel/cmd/fingerprint.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "helvox/pkg/core/finally.hpp"
#include "helvox/pkg/devices/scanners/dp/dp.hpp"
#include "helvox/pkg/devices/scanners/futronic/futronic.hpp"
#include "helvox/pkg/devices/scanners/ib/ib.hpp"
#include "helvox/pkg/sdk/library.hpp"

namespace tarsel::cmd {
using helvox::Errorf;
using helvox::Result;

namespace {

// 0 (no limit) up to kMaxTimeoutSeconds; not NaN or infinite.
CLI::Validator TimeoutSeconds() {
  // CLI11 takes an empty string as acceptance and a non-empty one as the error message to show.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        // strtod stops at the first character it cannot use, so "" leaves `end` at the start and
        // "5s" leaves it at the "s". It also accepts "inf" and "nan"; the isfinite test is needed
        // because NaN would pass both range comparisons.
        if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < 0 ||
            v > kMaxTimeoutSeconds) {
          return text + " is not a number of seconds from 0 to " +
                 std::to_string(static_cast<int>(kMaxTimeoutSeconds));
        }
        return {};
      },
      "SECONDS");
}

}  // namespace

// The options are bound to members by reference, so this object must stay at its address until
// parsing is over. capture and enroll share device_ and out_.
FingerprintCommands::FingerprintCommands(CLI::App* app, const std::string& footer) {
  devices_ = app->add_subcommand("devices", "List the plug-ins and their fingerprint scanners");
  devices_->add_flag("--json", json_, "Print the records as JSON");
  capture_ = app->add_subcommand("capture", "Capture one fingerprint image into a file");
  enroll_ = app->add_subcommand("enroll", "Enroll one finger and write its template");
  for (auto* sub : {capture_, enroll_}) {
    sub->add_option("--device", device_, "scanner ID (default: the only scanner attached)");
  }
  // out_ stays empty when the option is not given. That lets ChooseCaptureFile derive a name from
  // the format, while Run fills in enroll's own default.
  capture_->add_option("--out", out_, "image file (default: capture.<format>)");
  capture_
      ->add_option("--format", format_,
                   "png, jpeg, bmp or raw (default: from the --out extension, else png)")
      ->check(CLI::IsMember({"png", "jpeg", "bmp", "raw"}));
  capture_->add_option("--timeout", timeout_, "seconds to wait for a finger, 0 for no limit")
      ->check(TimeoutSeconds())
      ->capture_default_str();
  enroll_->add_option("--out", out_, "template file (default: enroll.fmd)");
  for (auto* sub : {devices_, capture_, enroll_}) sub->footer(footer);
}

bool FingerprintCommands::Parsed() const {
  return devices_->parsed() || capture_->parsed() || enroll_->parsed();
}

// Call it only when Parsed() is true: enroll is what remains after the other two, and it is not
// tested for.
int FingerprintCommands::Run() const {
  if (devices_->parsed()) return DevicesCommand(json_);
  if (capture_->parsed()) {
    return CaptureCommand(device_, out_, format_, timeout_);
  }
  return EnrollCommand(device_, out_.empty() ? "enroll.fmd" : out_);
}

namespace scanner {

Result<std::shared_ptr<helvox::devices::Manager>> ManagerOf(helvox::plugins::Plugin& plugin) {
  auto service = plugin.Init();  // a started plug-in hands out its service again
  if (!service.ok()) return service.error();
  if (plugin.Details().type != helvox::model::PLUGIN_TYPE_DEVICE) {
    return Errorf("not a device plug-in");
  }
  // The pointer form of any_cast yields null for another type instead of throwing. The type must
  // match exactly, so a plug-in has to hand out a shared_ptr to the Manager base itself.
  auto* manager = std::any_cast<std::shared_ptr<helvox::devices::Manager>>(&*service);
  if (manager == nullptr || *manager == nullptr) return Errorf("plug-in has no device manager");
  return *manager;
}

// Tells a vendor library that is absent from other errors, so that callers can report it as a
// state and not as a fault.
std::optional<std::string> NotInstalled(const helvox::Error& err) {
  if (auto missing = helvox::As<helvox::sdk::NotInstalled>(err)) return missing->file_name;
  return std::nullopt;
}

namespace {

// Every device of every device plug-in (each started here), in plug-in name
// order, with what kept the others from being listed.
struct Enumeration {
  helvox::devices::DeviceList devices;
  std::vector<std::string> failures;       // "<plug-in>: <error>"
  std::vector<std::string> not_installed;  // vendor library file names
};

// Goes through all plug-ins even when some fail, so one broken driver does not hide the scanners
// of another.
Enumeration AllDevices() {
  Enumeration e;
  for (const auto& [name, plugin] : helvox::plugins::New().Plugins()) {
    auto manager = ManagerOf(*plugin);
    auto status = plugin->Details().status;
    // ManagerOf returns an error for these plug-ins too; skipping them here keeps that error out
    // of the failures.
    if (plugin->Details().type != helvox::model::PLUGIN_TYPE_DEVICE ||
        status == helvox::model::PLUGIN_STATUS_INCOMPATIBLE) {
      continue;
    }
    // A failed start is turned into a failed listing, so the branches below sort both kinds of
    // error in one place.
    auto devices = manager.ok() ? (*manager)->Devices()
                                : helvox::Result<helvox::devices::DeviceList>(manager.error());
    if (devices.ok()) {
      e.devices.insert(e.devices.end(), devices->begin(), devices->end());
    } else if (auto missing = NotInstalled(devices.error())) {
      e.not_installed.push_back(*missing);
    } else {
      e.failures.push_back(name + ": " + devices.error().Message());
    }
  }
  return e;
}

std::string Joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

}  // namespace

// Without an ID the scanner must be the only one found. With an ID the first device that matches
// is taken.
Result<helvox::devices::DevicePtr> Choose(const std::string& id) {
  auto found = AllDevices();
  auto& all = found.devices;
  // Failures come before the plain "not found" answer, since a scanner may be attached to a
  // plug-in that could not list it.
  if (all.empty() && !found.failures.empty()) {
    return Errorf("can't list fingerprint scanners: %s", Joined(found.failures, "; "));
  }
  if (all.empty()) {
    if (found.not_installed.empty()) return Errorf("no fingerprint scanner found");
    return Errorf("no fingerprint scanner found (not installed: %s)",
                  Joined(found.not_installed, ", "));
  }
  if (id.empty()) {
    if (all.size() == 1) return all.front();
    return Errorf("%d scanners attached, choose one with --device (see tarsel devices)",
                  all.size());
  }
  for (const auto& d : all) {
    if (d->ID() == id) return d;
  }
  // The wanted scanner may belong to a plug-in that failed, so the message names those failures.
  if (!found.failures.empty()) {
    return Errorf("no scanner with ID %s (not listed: %s)", id, Joined(found.failures, "; "));
  }
  return Errorf("no scanner with ID %s", id);
}

namespace {
// Write end of the pipe the signal handler writes to (async-signal-safe).
std::atomic<int> signal_fd{-1};

// Only an atomic load and a write happen here, as little else is allowed in a signal handler. The
// value -1 means that there is no pipe to write to.
void OnSignal(int) {
  int fd = signal_fd.load();
  char byte = 'i';
  if (fd >= 0) (void)!write(fd, &byte, 1);
}
}  // namespace

// Each member pairs a context with its cancel function: the first signal ends first_, later ones
// end second_. The handler's descriptor is global to the process, so only one object of this type
// may exist at a time.
Interrupts::Interrupts()
    : first_(helvox::WithCancel(helvox::Context::Background())),
      second_(helvox::WithCancel(helvox::Context::Background())) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;  // then signals keep their default action
  // Stored before the handlers are installed, so that a signal arriving at once already finds the
  // pipe.
  signal_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  // Lets interrupted system calls that support it resume, so that a signal does not make a
  // driver's read fail with EINTR.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The cancel functions run on this thread because they reach callbacks that lock a mutex, which
  // a signal handler must not do.
  watcher_ = std::thread([read_fd = fds[0], first = first_.second, second = second_.second] {
    for (int seen = 0;;) {
      char byte = 0;
      ssize_t n = read(read_fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;  // the signal may land on this thread
      // The destructor's 'q', the end of the pipe or a read error ends the loop.
      if (n != 1 || byte != 'i') break;
      (++seen == 1 ? first : second)();
    }
    close(read_fd);
  });
}

// The default actions come back first, then the descriptor is withdrawn from the handler before it
// is closed. The watcher has to be joined, as destroying a joinable thread ends the process.
Interrupts::~Interrupts() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  int fd = signal_fd.exchange(-1);
  if (fd >= 0) {
    // A pipe keeps its order, so signals already written are still handled before this byte stops
    // the watcher.
    char byte = 'q';
    (void)!write(fd, &byte, 1);
    close(fd);
  }
  if (watcher_.joinable()) watcher_.join();
  first_.second();
  second_.second();
}

namespace {

using Images = std::vector<helvox::model::Image>;

// What a capture's threads share with the command that waits for it; it
// outlives the command's wait when the capture is abandoned.
struct CaptureRun {
  // Guards the fields below while threads are running. Outcome reads `result` without it, but only
  // after the worker has been joined.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Images>> result;  // set once the capture has ended
  bool cancel_due = false;               // the capture's context ended
  bool give_up_due = false;              // the context that ends the wait for a cancel ended
  bool cancel_asked = false;             // the capture was still running when it had to end

  // Call with `mu` held.
  bool Ended() const { return result.has_value(); }
  // The pointer to member lets both contexts' callbacks use one function. Flags only go from false
  // to true.
  void Set(bool CaptureRun::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }
  void End(Result<Images> r) {
    std::lock_guard lock(mu);
    result.emplace(std::move(r));
    cv.notify_all();
  }
};

// Asks the driver to cancel until the capture has ended, one call at a time.
// A Cancel that reaches the driver before its capture is under way finds
// nothing to cancel, hence the repeat 200 ms after each call has returned; a
// Cancel that never returns holds up this thread only.
void CancelUntilEnded(const std::shared_ptr<CaptureRun>& run,
                      const helvox::devices::DevicePtr& device) {
  // The lock is dropped around Cancel because the worker needs it to store its result, and the
  // waiting command needs it to wake. A capture that ends during the 200 ms pause ends the loop at
  // once.
  std::unique_lock lock(run->mu);
  while (!run->Ended()) {
    lock.unlock();
    (void)device->Cancel();
    lock.lock();
    run->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return run->Ended(); });
  }
}

// The drivers' answers to a capture that their Cancel ended.
bool IsCancellation(const helvox::Error& err) {
  namespace scanners = helvox::devices::scanners;
  // Each driver has its own error value. A driver missing from this list would have its cancelled
  // captures reported as failed.
  return helvox::Is(err, scanners::dp::ErrCaptureCancelled) ||
         helvox::Is(err, scanners::futronic::ErrCaptureCancelled) ||
         helvox::Is(err, scanners::ib::ErrCaptureCancelled);
}

// The outcome of a capture that has ended.
Captured Outcome(CaptureRun& run, const helvox::Context& ctx) {
  Captured c;
  Result<Images>& result = *run.result;
  // A good result counts even after a cancel was asked for: a finger that lands just as the time
  // runs out still gives its image.
  if (result.ok()) {
    c.ending = Ending::kCaptured;
    c.images = std::move(*result);
  } else if (run.cancel_asked && IsCancellation(result.error())) {
    c.ending = helvox::Is(ctx.Err(), helvox::ErrDeadlineExceeded) ? Ending::kTimedOut
                                                                  : Ending::kInterrupted;
  } else {
    c.err = result.error();
  }
  return c;
}

// Waits for the end of a capture that has been asked to cancel: at most
// `grace`, not past `give_up`. True when it ended. Says once, after a short
// while, that it is waiting and how to stop waiting.
bool AwaitCancelled(CaptureRun& run, std::unique_lock<std::mutex>& lock,
                    helvox::Context::Clock::duration grace) {
  auto until = helvox::Context::Clock::now() + grace;
  auto over = [&] { return run.Ended() || run.give_up_due; };
  // With a grace of 3 s the note appears after 0.5 s and up to 2.5 s of waiting remain; a grace
  // below 500 ms moves the note forward to its end.
  auto note = std::min(until, helvox::Context::Clock::now() + std::chrono::milliseconds(500));
  if (!run.cv.wait_until(lock, note, over)) {
    std::cerr << "waiting for the scanner to end its capture (Ctrl-C again quits at once)"
              << std::endl;
  }
  // Returns at once when the first wait was already satisfied, as the condition is tested before
  // sleeping.
  run.cv.wait_until(lock, until, over);
  // Asked again because the wait also ends on give_up or on time; a capture that has ended counts
  // even if both happened.
  return run.Ended();
}

}  // namespace

// Runs the blocking driver call on a worker and waits for its end or for `ctx`. After `ctx` ends,
// a second thread asks the driver to cancel, and the wait goes on for at most `grace` or until
// `give_up`. If the capture still runs then, the result is kAbandoned and the caller must not
// touch the device again, as such a call could block too.
Captured Capture(const helvox::devices::DevicePtr& device, const helvox::Context& ctx,
                 const helvox::Context& give_up, helvox::Context::Clock::duration grace) {
  auto run = std::make_shared<CaptureRun>();
  // The thread holds its own references to the record and the device, so both outlive this
  // function if the thread is left behind.
  std::thread worker([run, device] { run->End(device->Capture()); });
  uint64_t on_cancel = ctx.OnDone([run] { run->Set(&CaptureRun::cancel_due); });
  uint64_t on_give_up = give_up.OnDone([run] { run->Set(&CaptureRun::give_up_due); });
  // Removes the callbacks on every return. It is declared before `lock`, so it runs after the
  // mutex has been released.
  helvox::Finally forget([&] {
    ctx.RemoveCallback(on_cancel);
    give_up.RemoveCallback(on_give_up);
  });
  std::thread canceller;
  std::unique_lock lock(run->mu);
  // give_up alone does not end this wait, but its flag stays set and counts as soon as a cancel is
  // being awaited.
  run->cv.wait(lock, [&] { return run->Ended() || run->cancel_due; });
  if (!run->Ended()) {
    run->cancel_asked = true;
    canceller = std::thread(CancelUntilEnded, run, device);
    if (!AwaitCancelled(*run, lock, grace)) {
      Captured c;
      c.ending = Ending::kAbandoned;
      c.again = run->give_up_due;
      // Joining would block for as long as the driver does, and destroying a joinable thread would
      // end the process. Both threads are left to finish by themselves.
      worker.detach();
      canceller.detach();
      return c;
    }
  }
  // The canceller must take the mutex to see that the capture has ended, so joining it with the
  // lock held would deadlock.
  lock.unlock();
  worker.join();
  if (canceller.joinable()) canceller.join();
  return Outcome(*run, ctx);
}

// Tests without creating or truncating anything, so a capture that fails later leaves an existing
// file as it was.
helvox::Error CheckWritable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Errorf("can't write %s: %s", path, strerror(EISDIR));
    if (::access(path.c_str(), W_OK) != 0)
      return Errorf("can't write %s: %s", path, strerror(errno));
    return {};
  }
  auto slash = path.find_last_of('/');
  // "a.png" gives ".", "/a.png" gives "/" and "out/a.png" gives "out". Creating a file needs both
  // write and search permission on its folder.
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return Errorf("can't write %s: %s: %s", path, folder, strerror(errno));
  }
  return {};
}

// Replaces the whole content of an existing file; empty `bytes` leave an empty file. The mode 0644
// is for new files and is reduced by the umask.
helvox::Error WriteOut(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("can't write %s: %s", path, strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered: if 4096 of 10000 are taken, the next round starts
    // at offset 4096 with 5904 left.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int code = errno;
      ::close(fd);
      return Errorf("can't write %s: %s", path, strerror(code));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides too.
  if (::close(fd) != 0) return Errorf("can't write %s: %s", path, strerror(errno));
  return {};
}

std::string Describe(const Captured& c) {
  switch (c.ending) {
    case Ending::kCaptured: return "captured";
    case Ending::kInterrupted: return "capture cancelled (interrupted)";
    case Ending::kTimedOut: return "capture cancelled (time-out, no finger)";
    case Ending::kFailed: return "capture failed: " + c.err.Message();
    case Ending::kAbandoned:
      if (c.again) return "capture abandoned: interrupted again while the scanner was capturing";
      return "capture abandoned: the scanner did not end its capture after the cancel "
             "(unplug it and plug it in again)";
  }
  return "";
}

// For endings other than kCaptured, whose text is no error. The Abandoned detail lets
// EnrollCommand, which only sees the error, skip the calls that could block and return the right
// exit status.
helvox::Error Failure(const Captured& c) {
  if (c.ending != Ending::kAbandoned) return helvox::Error::New(Describe(c));
  auto detail = std::make_shared<Abandoned>();
  detail->exit_status = c.again ? kExitInterrupted : 1;
  return helvox::Error::WithDetail(Describe(c), std::move(detail));
}

}  // namespace scanner
}  // namespace tarsel::cmd
