#include "pkg/controller/controller.hpp"
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "helvox/pkg/core/finally.hpp"
#include "helvox/pkg/core/once.hpp"
#include "helvox/pkg/core/thread.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/prepared.hpp"
#include "pkg/controller/decision_log.hpp"
#include "pkg/controller/lockdown.hpp"
#include "pkg/controller/supervision.hpp"
#include "pkg/health/backoff.hpp"
#include "pkg/health/health.hpp"
#include "pkg/health/reachability.hpp"
#include "pkg/journal/journal.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/model/json.hpp"
#include "pkg/offline/offline.hpp"
#include "pkg/priority/doors_first.hpp"
#include "pkg/terminal/gpio/chip_setting.hpp"
#include "pkg/terminal/gpio/manager_linux.hpp"
#include "pkg/terminal/tty/device.hpp"
#include "pkg/terminal/tty/manager.hpp"

namespace tarsel::controller {
namespace log = helvox::log;
using helvox::Context;
using helvox::Error;
using helvox::Errorf;

namespace {

// Any number but 2 counts as the entry, which matches how HandleCode picks the side it asks for.
health::Door DoorOf(int readerNumber) {
  return readerNumber == 2 ? health::Door::Exit : health::Door::Entry;
}

// The direction a side's codes are asked with: 2 for the exit, 1 otherwise.
int InOutOf(const Door& door) { return door.number == 2 ? 2 : 1; }
int IndexOf(int number) { return number == 2 ? 1 : 0; }

// Both reader threads compare codes against the string below while SetAntipassbackCode may be
// replacing it.
std::mutex g_code_mu;
std::string g_antipassback_code;  // empty: the feature is off

// Blinks `pin` under a context that ends after `length`, then holds the caller until that context
// ends, so a null pin still takes the full time. It returns early when `parent` ends. During a
// 2000 ms anti-passback pulse the reader loop therefore handles no other code.
void Pulse(const Context& parent, const PinPtr& pin, std::chrono::milliseconds length,
           const char* before, const char* after) {
  auto [ctx, cancel] = helvox::WithTimeout(parent, length);
  log::Trace().Msg(before);
  if (pin) (void)pin->Blink(ctx);
  if (after) log::Trace().Msg(after);
  ctx.Wait();
  cancel();
}

helvox::model::Identification IdentificationFor(const std::string& code) {
  helvox::model::Tag tag;
  tag.type = helvox::model::TAG_TYPE_BARCODE;
  tag.number = code;
  helvox::model::Credentials credentials;
  credentials.tags.push_back(std::move(tag));
  helvox::model::Identification id;
  id.credentials = std::move(credentials);
  return id;
}

// Release, sensor watch and, on a confirmed passage, the confirmation pulse.
// True when the sensor confirmed a passage.
// `after_release` runs once the release is on: the bookkeeping that does not
// decide it, whose log lines then come out in their usual order.
bool PassageSequence(const Context& ctx, const Door& door,
                     const std::function<void()>& after_release = nullptr) {
  const Timing& timing = door.timing;
  Releases& releases = *door.releases;
  auto [release_ctx, end_release] = helvox::WithTimeout(ctx, timing.release_window);
  if (door.release) (void)door.release->Blink(release_ctx);
  releases.On(door.number, std::chrono::steady_clock::now());
  if (after_release) after_release();
  log::Trace().Msg("Enter");
  log::Trace().Msg("Enter Activated");

  auto [watch_ctx, end_watch] = helvox::WithTimeout(ctx, timing.sensor_watch);
  log::Trace().Msg("Sensor Read");
  int passed = 0;
  if (door.sensor) {
    auto watched = door.sensor->Listen(watch_ctx);
    // A sensor that cannot be read confirms nothing, whatever it last showed.
    if (watched.err) {
      log::Error().Err(watched.err).Msg("can't read sensor");
    } else {
      passed = watched.value;
    }
  } else {
    watch_ctx.Wait();  // no sensor line: a passage is never confirmed
  }
  end_watch();
  log::Trace().Msgf("Sensor Readed: %d", passed);

  if (passed == 1) {
    // The release goes off here and now, before the confirmation goes on; the
    // pulse's own off-switch follows on its task.
    if (door.release) (void)door.release->TurnOff();
    end_release();
    releases.Off(door.number, std::chrono::steady_clock::now());
    Pulse(ctx, door.confirm, timing.confirm_pulse, "Enter Confirm", nullptr);
    log::Trace().Msg("Enter Confirm Done");
  }
  release_ctx.Wait();
  end_release();
  releases.Off(door.number, std::chrono::steady_clock::now());
  return passed == 1;
}

// What the outputs did on a grant, for the decision line.
std::string GrantOutputs(const PinPtr& release, bool confirmed) {
  // A missing release line is reported first, even if the sensor confirmed a passage, since
  // nothing was released.
  if (!release) return "no release line";
  return confirmed ? "released, passage confirmed, confirmation pulsed" : "released, no passage";
}

// A grant's release of `door`: the passage sequence, counted, unless the side
// runs one already (an exit button's or a remote release's), which the
// holder may use. `after_release` runs in either case. Returns the decision
// line's outputs.
std::string GrantRelease(const Context& ctx, const Door& door,
                         const std::function<void()>& after_release = nullptr) {
  if (!door.releases->Begin(door.number)) {
    if (after_release) after_release();
    return "already releasing";
  }
  helvox::Finally end([&] { door.releases->End(door.number); });
  bool confirmed = PassageSequence(ctx, door, after_release);
  metrics::CountPassage(DoorOf(door.number), confirmed);
  return GrantOutputs(door.release, confirmed);
}

// No answer could be obtained and offline decisions are on: the code's
// remembered grant decides (the offline store logs and journals why), with the
// same release, watch and confirmation as an online grant.
Decision DecideOffline(const Context& ctx, offline::Decider& offline, const Door& door,
                       const std::string& code,
                       const std::function<void()>& after_release = nullptr) {
  const health::Door side = DoorOf(door.number);
  const offline::Decision decided = offline.Decide(InOutOf(door), code);
  if (!decided.granted) {
    metrics::CountCode(side, metrics::Outcome::OfflineRefused);
    return {.decision = "refused",
            .reason = "offline: " + (decided.reason.empty() ? "no usable remembered grant"
                                                            : decided.reason),
            .outputs = "none",
            .holder = decided.holder};
  }
  metrics::CountCode(side, metrics::Outcome::OfflineGranted);
  health::ReportProgress(side, "passage");
  return {.decision = "granted",
          .reason = "offline: remembered grant",
          .outputs = GrantRelease(ctx, door, after_release),
          .holder = decided.holder};
}

using Answer = helvox::Result<std::shared_ptr<model::AccessResponse>>;

// While the events service is known to be unreachable, a code is decided on
// the terminal at once, without waiting for the service's time-out. A code
// that the offline store would refuse is still asked once more, quickly, when
// the service may be back: its latest failure found no connection and lies
// more than a second back (the return is then noticed at the first scan, not
// only at the next reconnect). That attempt may take at most a second to
// connect; when it fails, the code is decided offline as before.
inline constexpr std::chrono::milliseconds kFastAttemptAfter{1000};
inline constexpr std::chrono::milliseconds kFastConnectLimit{1000};

Answer AskOrNot(offline::Decider& offline, const std::string& code,
                const std::function<Answer(std::chrono::milliseconds)>& ask) {
  if (!offline.KnownUnreachable()) return ask({});
  const health::Reachability events = health::EventsReachability();
  const bool may_be_back =
      events.not_connected &&
      std::chrono::steady_clock::now() - events.last_failure_steady >= kFastAttemptAfter;
  if (may_be_back && !offline.Remembers(code)) return ask(kFastConnectLimit);
  return offline.NotAsked();
}

// One pass of the reader loop after a successful capture.
void HandleCode(const Context& ctx, const std::string& code, const Door& door) {
  // The local API waits while this door decides, up to the release.
  std::optional<priority::DoorWork> at_work(std::in_place);
  const health::Door side = DoorOf(door.number);
  const auto started = std::chrono::steady_clock::now();
  auto decided = [&](const Decision& d) {
    LogDecision(side, code, d, std::chrono::steady_clock::now() - started);
  };
  if (door.number == 1 && LockedDown()) {  // nobody in; the anti-passback code neither
    metrics::CountCode(side, metrics::Outcome::Refused);
    decided({"refused", "lockdown", "none"});
    return;
  }
  if (IsAntipassbackCode(code)) {
    health::ReportProgress(side, "antipassback");
    metrics::CountCode(side, metrics::Outcome::Antipassback);
    Pulse(ctx, door.antipassback, door.timing.antipassback_pulse, "Antipassback",
          "Antipassback Activated");
    decided({"antipassback", "anti-passback code",
             door.antipassback ? "anti-passback pulsed" : "no anti-passback line"});
    return;
  }
  auto identification = IdentificationFor(code);
  // The code's line is written while the request is on its way (before
  // anything else is logged of this code either way).
  client::Afterwards on_the_way;
  on_the_way.Add([&code] {
    if (auto line = log::Debug(); line.enabled()) line.Msgf("QR: %s", model::LoggedCode(code));
  });
  health::ReportProgress(side, "request");
  auto offline = offline::Current();
  client::Afterwards later;
  const client::AccessOptions options{.server_error_is_no_answer = offline->Enabled(),
                                      .on_the_way = &on_the_way};
  auto answer = AskOrNot(*offline, code, [&](std::chrono::milliseconds connect_limit) {
    return client::RequestAccess(InOutOf(door), identification, &later, connect_limit, options);
  });
  on_the_way.Run();
  const auto* response = answer.ok() ? answer.value().get() : nullptr;
  const bool grant = response && response->Action &&
                     (response->Action->Output == "1" || response->Action->Output == "2");
  if (!grant) later.Run();
  if (!answer.ok()) {
    log::Error().Err(answer.error()).Msg("can't request access");
    if (!offline->Enabled()) {
      metrics::CountCode(side, metrics::Outcome::Error);
      decided({.decision = "failed",
               .reason = "can't request access",
               .outputs = "none",
               .error = answer.error().Message()});
      return;
    }
    decided(DecideOffline(ctx, *offline, door, code, [&] { at_work.reset(); }));
    return;
  }
  // What follows the release on a grant, or precedes the refusal.
  auto bookkeeping = [&] {
    later.Run();
    offline->Remember(InOutOf(door), code, *response);
    log::Debug().Msgf("Access: %s", model::ToText(*response));
  };
  if (!grant) {
    bookkeeping();
    metrics::CountCode(side, metrics::Outcome::Refused);
    const char* why = response->Action ? "invalid inOut" : "no action";
    log::Error().Msg(why);
    decided({.decision = "refused",
             .reason = why,
             .outputs = "none",
             .service_message = response->Message});
    return;
  }
  const std::string& output = response->Action->Output;
  std::string outputs = GrantRelease(ctx, door, [&] {
    at_work.reset();
    bookkeeping();
    health::ReportProgress(side, "passage");
    metrics::CountCode(side, metrics::Outcome::Granted);
  });
  decided({.decision = "granted",
           .reason = output == "1" ? "action output 1" : "action output 2",
           .outputs = outputs,
           .service_message = response->Message});
}

// A line that cannot be had becomes null instead of an error, so the remaining lines are still
// claimed. Code that drives a pin has to test it for null.
PinPtr RequestLine(terminal::gpio::manager* gpio, int offset, bool output, const char* failure) {
  auto pin = output ? gpio->AddOutput(offset) : gpio->AddInput(offset);
  if (!pin.ok()) {
    log::Error().Err(pin.error()).Msg(failure);
    return nullptr;
  }
  return pin.value();
}

const char* OutputFailure(int number) {
  return number == 2 ? "can't add exit output" : "can't add enter output";
}

// The chip's closing and reopening and the outputs that may have been left
// on go to the health report as they happen.
// The door an output line belongs to ("" for the anti-passback output).
std::string DoorOfLine(int line) {
  if (line == kEntryRelease || line == kEntryConfirm) return "entry";
  if (line == kExitRelease || line == kExitConfirm) return "exit";
  return "";
}

// The journal hears of a fault and of its end once each.
void ReportToHealth(terminal::gpio::manager* gpio, const std::string& chip) {
  struct Faults {
    std::mutex mu;
    bool chip_lost = false;
    std::set<int> outputs;  // lines whose off-switch failed
  };
  auto faults = std::make_shared<Faults>();
  gpio->SetReports({
      .chip =
          [chip, faults](bool open) {
            health::SetGpio(open, chip, open ? "" : terminal::gpio::ErrChipClosed.Message());
            std::lock_guard lock(faults->mu);
            if (faults->chip_lost == !open) return;
            faults->chip_lost = !open;
            journal::Record({open ? "chip_back" : "chip_lost", "", {{"chip", chip}}});
          },
      .output =
          [faults](int line, const Error& err) {
            health::SetOutputFault(line, err ? err.Message() : std::string());
            std::lock_guard lock(faults->mu);
            bool known = faults->outputs.count(line) > 0;
            if (err && !known) {
              faults->outputs.insert(line);
              journal::Record({"output_fault", DoorOfLine(line),
                               {{"line", line}, {"error", err.Message()}}});
            } else if (!err && known) {
              faults->outputs.erase(line);
              journal::Record({"output_recovered", DoorOfLine(line), {{"line", line}}});
            }
          },
  });
}

// Open, then capture: the open finds the reader's node afresh after a re-plug.
// An open that succeeds does not clear an earlier failure: a port that opens
// and then fails every read is no better than one that does not open.
helvox::Result<std::vector<helvox::model::Image>> OpenAndCapture(
    const helvox::devices::DevicePtr& reader) {
  if (Error err = reader->Open()) return err;
  return reader->Capture();
}

// A code reader that waits for a code can take one: that is progress, and
// whatever failed before is over. Other devices do not tell.
void ReportWaits(const helvox::devices::DevicePtr& reader, health::Door door) {
  auto* code_reader = dynamic_cast<terminal::tty::Device*>(reader.get());
  if (!code_reader) return;
  // Clearing the error here lets a recovered reader count as online as soon as it waits, without a
  // code having to be scanned first.
  code_reader->SetWaitReport([door] {
    health::SetReaderError(door, "");
    health::ReportProgress(door, "capture");
  });
}

}  // namespace

// The length test comes first and keeps front(), back() and indexes 1 to 7 within the string.
// "#ABCDEFG#" passes; "#ABCDEFg#" fails at index 7 on the lower-case letter.
bool ValidAntipassbackCode(std::string_view code) {
  if (code.size() != 9 || code.front() != '#' || code.back() != '#') return false;
  for (size_t i = 1; i < 8; ++i) {
    if (code[i] < 'A' || code[i] > 'Z') return false;
  }
  return true;
}

bool SetAntipassbackCode(std::string_view code) {
  bool valid = ValidAntipassbackCode(code);
  // An empty value is the plain way to switch the feature off, so it draws no warning.
  if (!code.empty() && !valid) {
    log::Warn()
        .Str("setting", kAntipassbackKey)
        .Msg(
            "anti-passback code must be \"#\", seven capital letters and \"#\"; "
            "anti-passback is off");
  }
  std::lock_guard lock(g_code_mu);
  // A malformed value also clears a code set earlier instead of leaving the old one in force.
  g_antipassback_code = valid ? std::string(code) : std::string();
  return valid;
}

// The emptiness test keeps an empty scan from matching the stored empty string that stands for
// "off".
bool IsAntipassbackCode(std::string_view code) {
  std::lock_guard lock(g_code_mu);
  return !g_antipassback_code.empty() && code == g_antipassback_code;
}

const Error ErrAlreadyReleasing = Error::New("already releasing");
const Error ErrNoSuchDoor = Error::New("no such door");
const Error ErrDoorsNotReady = Error::New("doors not ready");
const Error ErrLockedDown = Error::New("lockdown");

std::string_view InputRoleName(InputRole role) {
  switch (role) {
    case InputRole::None: return "none";
    case InputRole::ExitButton: return "exit_button";
    case InputRole::DoorContact: return "door_contact";
    case InputRole::Tamper: return "tamper";
  }
  return "none";
}

bool Releases::Begin(int number) {
  std::lock_guard lock(mu_);
  bool& busy = busy_[IndexOf(number)];
  if (busy) return false;
  busy = true;
  return true;
}

void Releases::End(int number) {
  std::lock_guard lock(mu_);
  busy_[IndexOf(number)] = false;
}

bool Releases::Busy(int number) const {
  std::lock_guard lock(mu_);
  return busy_[IndexOf(number)];
}

void Releases::On(int number, SteadyTime) {
  std::lock_guard lock(mu_);
  on_[IndexOf(number)] = true;
}

void Releases::Off(int number, SteadyTime at) {
  std::lock_guard lock(mu_);
  bool& on = on_[IndexOf(number)];
  if (!on) return;
  on = false;
  if (!last_off_ || *last_off_ < at) last_off_ = at;
}

bool Releases::Covers(SteadyTime at, std::chrono::nanoseconds grace) const {
  std::lock_guard lock(mu_);
  if (on_[0] || on_[1]) return true;
  return last_off_ && at - *last_off_ < grace;
}

void EnableReaderOnline(const Context& ctx, helvox::devices::DevicePtr reader, const Door& lines) {
  const Timing& timing = lines.timing;
  pthread_setname_np(pthread_self(), lines.number == 1 ? "reader-entry" : "reader-exit");
  const health::Door door = DoorOf(lines.number);
  ReportWaits(reader, door);
  LogDroppedCodes(reader, door);
  health::SetReaderLoop(door, true, timing.stuck_after);
  std::string last_failure;  // the previous pass's failure, "" after a success
  while (!ctx.Done()) {
    health::ReportProgress(door, "capture");
    auto images = OpenAndCapture(reader);
    Error err = images.error();
    if (!err && images->empty()) err = helvox::Error::New("capture returned no image");
    if (err) {
      if (ctx.Done()) break;
      health::SetReaderError(door, err.Message());
      // A reader that stays away or stays taken is reported once, not every pass.
      auto entry = err.Message() == last_failure ? log::Debug() : log::Error();
      entry.Err(err).Msg("can't capture");
      last_failure = err.Message();
      health::ReportProgress(door, "retry");
      ctx.WaitFor(timing.capture_retry);
      continue;
    }
    health::SetReaderError(door, "");
    last_failure.clear();
    HandleCode(ctx, images->front().data, lines);
  }
  health::SetReaderLoop(door, false);
}

controler* New() {
  static controler* instance = [] {
    auto* c = new controler();
    offline::Start();  // before the first code can be read
    client::ThePreparer().Start();
    auto heartbeat =
        helvox::StartThread("heartbeat", [] { client::Status(Context::Background()); });
    if (heartbeat) {
      heartbeat->detach();
    } else {
      log::Error().Err(heartbeat.error()).Msg("can't start the heartbeat");
    }
    return c;
  }();
  return instance;
}

// Threads are taken out under the lock but joined without it, because Supervise may need loops_mu_
// to add a loop before it can end. The swap is repeated until it finds nothing, which catches
// threads added during a join.
void controler::JoinLoops() {
  for (;;) {
    std::vector<std::thread> loops;
    {
      std::lock_guard lock(loops_mu_);
      loops.swap(loops_);
    }
    if (loops.empty()) return;
    for (auto& t : loops) t.join();
  }
}

// Call it before Start: timing_ has no lock, and a running loop keeps the copy it was started
// with.
void controler::SetTiming(const Timing& t) { timing_ = t; }
Timing controler::timing() const { return timing_; }

// A side's door task: runs the sequences that Release asks for, one at a
// time (Releases lets at most one wait or run per side).
struct controler::DoorTask {
  std::mutex mu;
  std::condition_variable wake;
  using Request = ReleaseRequest;
  std::optional<Request> pending;  // guarded by mu
  bool ended = false;              // guarded by mu: the context ended

  void Run(const Context& ctx, const Door& door) {
    pthread_setname_np(pthread_self(), door.number == 2 ? "door-exit" : "door-entry");
    uint64_t id = ctx.OnDone([this] {
      std::lock_guard lock(mu);
      ended = true;
      wake.notify_all();
    });
    for (;;) {
      std::optional<Request> request;
      {
        std::unique_lock lock(mu);
        // The context's end wakes the wait; the bound looks at it once a
        // minute in any case.
        while (!wake.wait_for(lock, std::chrono::minutes(1),
                              [&] { return ended || pending || ctx.Done(); })) {
        }
        if (ended || ctx.Done()) break;
        request.swap(pending);
      }
      Serve(ctx, door, *request);
    }
    ctx.RemoveCallback(id);
    std::lock_guard lock(mu);
    ended = true;  // Release refuses from now on
    if (pending) door.releases->End(door.number);  // asked for as the context ended
    pending.reset();
  }

  static void Serve(const Context& ctx, const Door& door, const Request& request) {
    helvox::Finally end([&] { door.releases->End(door.number); });
    const health::Door side = DoorOf(door.number);
    const auto started = std::chrono::steady_clock::now();
    bool confirmed = PassageSequence(ctx, door, [&] {
      // Whether the output reads on now, not merely whether it was asked to be.
      if (!request.released) return;
      auto level = door.release ? door.release->Read() : helvox::Result<int>(ErrDoorsNotReady);
      request.released(level.ok() && *level == 1);
    });
    metrics::CountPassage(side, confirmed);
    LogRelease(side,
               {.decision = "granted",
                .reason = request.reason,
                .outputs = GrantOutputs(door.release, confirmed),
                .token = request.token},
               std::chrono::steady_clock::now() - started);
    if (request.done) request.done(confirmed);
  }
};

Error controler::Release(int number, std::string reason, std::function<void(bool)> done) {
  return Release(number, ReleaseRequest{.reason = std::move(reason), .done = std::move(done)});
}

DoorStatus controler::Status(int number) {
  DoorStatus status;
  if (number != 1 && number != 2) return status;
  Door door;
  {
    std::lock_guard lock(loops_mu_);
    door = doors_[IndexOf(number)];
  }
  status.releasing = door.releases->Busy(number);
  status.role = door.input.role;
  if (door.input.role != InputRole::None && door.input.line) {
    auto level = door.input.line->Read();
    if (level.ok()) status.input_active = (*level == 1) == door.input.active_high;
  }
  return status;
}

Error controler::Release(int number, ReleaseRequest request) {
  if (number != 1 && number != 2) return ErrNoSuchDoor;
  if (number == 1 && LockedDown()) return ErrLockedDown;
  std::shared_ptr<DoorTask> task;
  std::shared_ptr<Releases> releases;
  {
    std::lock_guard lock(loops_mu_);
    task = door_tasks_[IndexOf(number)];
    releases = doors_[IndexOf(number)].releases;
  }
  if (!task) return ErrDoorsNotReady;
  std::lock_guard lock(task->mu);
  if (task->ended) return ErrDoorsNotReady;
  if (!releases->Begin(number)) return ErrAlreadyReleasing;
  task->pending = std::move(request);
  task->wake.notify_all();
  return Error();
}

void controler::StartDoorTasks(const Context& ctx) {
  const DoorSettings settings = CurrentDoorSettings();
  std::lock_guard lock(loops_mu_);
  for (int i = 0; i < 2; ++i) {
    auto task = std::make_shared<DoorTask>();
    auto thread = helvox::StartThread(i == 0 ? "door-entry" : "door-exit",
                                      [task, ctx, door = doors_[i]] { task->Run(ctx, door); });
    if (!thread) {
      // Without its task the door cannot be released from outside
      // (ErrDoorsNotReady); its reader loop works as before.
      log::Error().Err(thread.error()).Msg("can't start the door task");
      continue;
    }
    door_tasks_[i] = task;
    loops_.push_back(std::move(*thread));
  }
  loops_.emplace_back([this, ctx, settings, doors = doors_] {
    controller::Supervise(ctx, doors, settings,
                          [this](int number) { return Release(number, "exit button"); });
  });
}

// `number` is 1 or 2 as in Door; index() makes it the 0 or 1 that doors_, loop_started_ and
// present_ are indexed by.
struct controler::Side {
  std::string_view id;
  int input, release, confirm, number;
  int index() const { return number - 1; }
};

namespace {
const controler::Side* SideOf(std::string_view id);
}

// With the default timing the pauses are 1, 2, 4, 8 and 16 s, then 30 s each time, until the chip
// opens or `ctx` ends.
helvox::Result<terminal::gpio::manager*> controler::OpenGpio(const Context& ctx) {
  health::Backoff backoff(timing_.retry_first, timing_.retry_max);
  for (;;) {
    auto gpio = terminal::gpio::New();
    std::string chip = terminal::gpio::ChipSetting();
    if (gpio.ok()) {
      health::SetGpio(true, chip, "");
      // Hooked up before ClaimLines requests an output, so faults are reported from the first line
      // on.
      ReportToHealth(gpio.value(), chip);
      return gpio;
    }
    health::SetGpio(false, chip, gpio.error().Message());
    auto pause = backoff.Next();
    log::Error().Err(gpio.error()).Int("retry_ms", pause.count()).Msg("can't open gpio");
    if (ctx.WaitFor(pause)) return ctx.Err();
  }
}

void controler::ClaimLines(terminal::gpio::manager* gpio) {
  sensor_ = RequestLine(gpio, kSensorInput, false, "can't add sensor intput");
  antipassback_ = RequestLine(gpio, kAntipassbackOutput, true, "can't add antipassback output");
  health::SetSensor(sensor_ != nullptr);
  auto releases = std::make_shared<Releases>();
  const DoorSettings settings = CurrentDoorSettings();
  std::lock_guard lock(loops_mu_);
  for (const auto* side : {SideOf(kEntryReaderID), SideOf(kExitReaderID)}) {
    Door& door = doors_[side->index()];
    door.input.line = RequestLine(gpio, side->input, false, "can't add sensor intput");
    door.input.role = settings.roles[side->index()];
    door.input.active_high = settings.active_high[side->index()];
    door.release = RequestLine(gpio, side->release, true, OutputFailure(side->number));
    door.confirm = RequestLine(gpio, side->confirm, true, OutputFailure(side->number));
    door.sensor = sensor_;
    door.antipassback = antipassback_;
    door.number = side->number;
    door.timing = timing_;
    door.releases = releases;
    health::SetDoorLines(DoorOf(side->number), door.release && door.confirm);
  }
}

void controler::NotePresence(const helvox::devices::DeviceList& list) {
  std::vector<std::string> ids;
  for (const auto& reader : list) ids.push_back(reader->ID());
  for (const auto* side : {SideOf(kEntryReaderID), SideOf(kExitReaderID)}) {
    bool present = std::find(ids.begin(), ids.end(), side->id) != ids.end();
    health::Door door = DoorOf(side->number);
    health::SetReaderPresent(door, present);
    // A reader that never came has no loop to say why it is offline.
    if (!present) health::SetReaderError(door, terminal::tty::ErrReaderAbsent.Message());
    std::lock_guard lock(loops_mu_);
    if (present == present_[side->index()]) continue;
    present_[side->index()] = present;
    if (!present) metrics::CountReaderDisconnect(door);
    // Back only after it was lost: the first appearance is the start.
    if (!present) {
      lost_[side->index()] = true;
      journal::Record({"reader_lost", std::string(health::DoorName(door)), {}});
    } else if (lost_[side->index()]) {
      lost_[side->index()] = false;
      journal::Record({"reader_back", std::string(health::DoorName(door)), {}});
    }
    auto entry = present ? log::Info() : log::Warn();
    entry.Str("door", std::string(health::DoorName(door)))
        .Str("uid", std::string(side->id))
        .Msg(present ? "reader appeared" : "reader disappeared");
  }
}

// A failed listing backs off from retry_first towards retry_max; an empty one resets the backoff
// and waits the fixed enumerate_retry.
helvox::Result<helvox::devices::DeviceList> controler::WaitForReaders(const Context& ctx) {
  auto readers = terminal::tty::New();
  health::Backoff backoff(timing_.retry_first, timing_.retry_max);
  for (;;) {
    auto list = readers->Devices();
    auto pause = timing_.enumerate_retry;
    if (!list.ok()) {
      pause = backoff.Next();
      log::Error().Err(list.error()).Int("retry_ms", pause.count()).Msg("can't list readers");
    } else {
      backoff.Reset();
      // Done before the emptiness test, so that an empty list also records both readers as absent.
      NotePresence(*list);
      // Any device ends the wait, even an unknown one. StartLoops passes over that, and Supervise
      // picks up a known reader later.
      if (!list->empty()) return list;
      log::Info().Msg("Waiting for devices...");
    }
    if (ctx.WaitFor(pause)) return ctx.Err();
  }
}

void controler::StartLoop(const Context& ctx, const helvox::devices::DevicePtr& reader,
                          const Side& side) {
  int i = side.index();
  {
    std::lock_guard lock(loops_mu_);
    if (loop_started_[i]) return;
    loop_started_[i] = true;
  }
  // A reader that cannot be opened yet still gets its loop, which retries.
  if (Error err = reader->Open()) log::Error().Err(err).Msg("can't open");
  std::lock_guard lock(loops_mu_);
  auto loop = helvox::StartThread(i == 0 ? "reader-entry" : "reader-exit",
                                  [ctx, reader, door = doors_[i]] {
                                    EnableReaderOnline(ctx, reader, door);
                                  });
  if (!loop) {
    // The supervisor tries again on its next pass.
    loop_started_[i] = false;
    log::Error().Err(loop.error()).Str("reader", reader->ID()).Msg("can't start the reader loop");
    return;
  }
  loops_.push_back(std::move(*loop));
}

void controler::StartLoops(const Context& ctx, const helvox::devices::DeviceList& list) {
  {
    std::lock_guard lock(loops_mu_);
    if (loop_started_[0] && loop_started_[1]) return;
  }
  for (const auto& reader : list) {
    if (const Side* side = SideOf(reader->ID())) StartLoop(ctx, reader, *side);
  }
}

void controler::Supervise(const Context& ctx) {
  auto readers = terminal::tty::New();
  health::Backoff backoff(timing_.retry_first, timing_.retry_max);
  auto pause = timing_.enumerate_retry;
  helvox::devices::DeviceList last;
  while (!ctx.WaitFor(pause)) {
    auto list = readers->Devices();
    pause = timing_.enumerate_retry;
    if (!list.ok()) {
      pause = backoff.Next();
      log::Error().Err(list.error()).Int("retry_ms", pause.count()).Msg("can't list readers");
      continue;
    }
    backoff.Reset();
    // The manager keeps its reader objects while they stay plugged in: the
    // same list means nothing came or went (a loop that could not be
    // started is tried again all the same).
    if (*list != last) {
      last = *list;
      NotePresence(*list);
    }
    StartLoops(ctx, *list);
  }
}

Error controler::Start(const Context& ctx) {
  {
    std::lock_guard lock(loops_mu_);
    loop_started_[0] = loop_started_[1] = false;
    present_[0] = present_[1] = false;
  }
  auto gpio = OpenGpio(ctx);
  if (!gpio.ok()) return gpio.error();
  ClaimLines(gpio.value());
  // The door tasks and the supervision work whether or not readers come;
  // they end with `ctx`, or when Start fails.
  if (end_tasks_) end_tasks_();
  auto [tasks_ctx, end_tasks] = helvox::WithCancel(ctx);
  end_tasks_ = end_tasks;
  StartDoorTasks(tasks_ctx);
  auto list = WaitForReaders(ctx);
  if (!list.ok()) {
    end_tasks_();
    return list.error();
  }

  Pulse(ctx, antipassback_, timing_.ready_pulse, "Device Ready", nullptr);
  if (ctx.Done()) return ctx.Err();

  log::Info().Msgf("Found devics: %d", static_cast<int>(list->size()));
  for (const auto& reader : list.value()) log::Info().Msgf("Found device: %s", reader->ID());
  StartLoops(ctx, *list);
  auto supervisor = helvox::StartThread("doors", [this, ctx] { Supervise(ctx); });
  if (!supervisor) {
    // The loops that run go on; readers plugged in later are not noticed.
    log::Error().Err(supervisor.error()).Msg("can't watch the readers");
    return Error();
  }
  std::lock_guard lock(loops_mu_);
  loops_.push_back(std::move(*supervisor));
  return Error();
}

namespace {
constexpr controler::Side kSides[] = {
    {kEntryReaderID, kEntryInput, kEntryRelease, kEntryConfirm, 1},
    {kExitReaderID, kExitInput, kExitRelease, kExitConfirm, 2},
};

// Gives a pointer into the constant table, valid for the whole run, or null for an unknown
// identifier.
const controler::Side* SideOf(std::string_view id) {
  for (const auto& side : kSides) {
    if (side.id == id) return &side;
  }
  return nullptr;
}
}  // namespace

}  // namespace tarsel::controller
