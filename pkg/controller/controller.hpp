// The access controller: waits for the code readers, claims the GPIO lines,
// gives the ready pulse and runs one reader loop per known reader. Every
// scanned code becomes an access request; a granted one releases the door,
// watches the passage sensor and pulses the confirmation output. When no
// answer can be obtained, offline decisions (pkg/offline, opt-in) may stand in.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/core/errors.hpp"
#include "helvox/pkg/devices/device.hpp"
#include "pkg/health/health.hpp"
#include "pkg/terminal/gpio/manager_linux.hpp"
#include "pkg/terminal/gpio/pin_linux.hpp"

namespace tarsel::controller {

// GPIO line offsets.
inline constexpr int kSensorInput = 70;
inline constexpr int kAntipassbackOutput = 54;
inline constexpr int kEntryInput = 69;
inline constexpr int kEntryRelease = 66;
inline constexpr int kEntryConfirm = 71;
inline constexpr int kExitInput = 73;
inline constexpr int kExitRelease = 67;
inline constexpr int kExitConfirm = 72;

// Reader identifiers: the name-based UUIDs of USB port paths 1.2 and 1.4.
inline constexpr std::string_view kEntryReaderID = "9a58e45b-620b-52d6-a3c9-927e7b08fe8f";
inline constexpr std::string_view kExitReaderID = "cb4a66ac-c0be-583b-a20d-dfc1b3c5520d";

// Timing of the access sequence. Tests may shorten them through Timing.
struct Timing {
  std::chrono::milliseconds ready_pulse{1000};
  std::chrono::milliseconds antipassback_pulse{2000};
  std::chrono::milliseconds release_window{4000};
  std::chrono::milliseconds sensor_watch{4000};
  std::chrono::milliseconds confirm_pulse{2000};
  std::chrono::milliseconds capture_retry{2000};
  std::chrono::milliseconds enumerate_retry{2000};
  // Retries of what may recover (the GPIO chip appearing, enumeration
  // failing): first pause, doubled up to the longest.
  std::chrono::milliseconds retry_first{1000};
  std::chrono::milliseconds retry_max{30000};
  // A reader loop without progress for this long is stuck (health::kStuckAfter).
  std::chrono::milliseconds stuck_after{health::kStuckAfter};
};

// The configuration key of the anti-passback code.
inline constexpr const char* kAntipassbackKey = "controller.antipassback_code";

// Sets the anti-passback code: nine bytes, "#", seven capital letters A-Z,
// "#". An empty or malformed value switches the feature off (a malformed one
// with a warning), so no ordinary code can ever match it. Returns whether the
// feature is on.
bool SetAntipassbackCode(std::string_view code);
// True when `code` is byte for byte the configured anti-passback code.
bool IsAntipassbackCode(std::string_view code);
// Whether `code` has the form of an anti-passback code.
bool ValidAntipassbackCode(std::string_view code);

using PinPtr = std::shared_ptr<terminal::gpio::Pin>;
using SteadyTime = std::chrono::steady_clock::time_point;

// What a side's spare input (69 entry, 73 exit) is wired to.
enum class InputRole {
  None,         // requested and held, never read
  ExitButton,   // a press releases the side as a grant does
  DoorContact,  // active while the door stands open
  Tamper,       // active while the housing is open
};

// A side's spare input and what it means.
struct SpareInput {
  SpareInput() = default;
  SpareInput(PinPtr l, InputRole r, bool high) : line(std::move(l)), role(r), active_high(high) {}
  PinPtr line{};
  InputRole role = InputRole::None;
  bool active_high = false;  // active at level 1; otherwise at level 0
};

// Which sides are releasing and when a release output last went off; one
// value shared by both doors (the passage sensor is shared too). Safe from
// any thread.
class Releases {
 public:
  // Claims side `number` (1 entry, 2 exit) for one release sequence; false
  // while it runs one already (release, passage watch, confirmation).
  bool Begin(int number);
  // The sequence of side `number` is over: the side may release again.
  void End(int number);
  bool Busy(int number) const;
  // Side `number`'s release output went on, or off, at `at`.
  void On(int number, SteadyTime at);
  void Off(int number, SteadyTime at);
  // Whether a release output of either side is on now, or went off less than
  // `grace` before `at` (or after it).
  bool Covers(SteadyTime at, std::chrono::nanoseconds grace) const;

 private:
  mutable std::mutex mu_;
  bool busy_[2] = {false, false};
  bool on_[2] = {false, false};
  std::optional<SteadyTime> last_off_;
};

// One side of the terminal: everything a reader loop, a grant and the door's
// supervision use. A missing line is null.
struct Door {
  SpareInput input{};
  PinPtr release{}, confirm{};
  PinPtr sensor{}, antipassback{};  // shared by both doors
  int number = 1;                   // 1 entry, 2 exit
  Timing timing{};
  std::shared_ptr<Releases> releases = std::make_shared<Releases>();  // shared by both doors
};

// Returned by controler::Release while the side runs a release sequence.
extern const helvox::Error ErrAlreadyReleasing;  // "already releasing"
// Returned by controler::Release for a number other than 1 or 2.
extern const helvox::Error ErrNoSuchDoor;  // "no such door"
// Returned by controler::Release before Start has claimed the lines, or once
// Start's context has ended.
extern const helvox::Error ErrDoorsNotReady;  // "doors not ready"
// Returned by controler::Release for the entry side while the lockdown is on
// (lockdown.hpp).
extern const helvox::Error ErrLockedDown;  // "lockdown"

// A release that no code asked for (controler::Release).
struct ReleaseRequest {
  std::string reason;        // the decision line's reason ("exit button", "remote open")
  std::string token{};       // the API token's name behind it (the line's "token"); "" for none
  // Called on the door task once the release output has been switched on,
  // with whether it reads on (false: no release line, or the switch failed),
  // before the passage watch.
  std::function<void(bool switched)> released{};
  // Called on the door task at the end, with whether a passage was confirmed.
  std::function<void(bool confirmed)> done{};
};

// What the API shows of a side.
struct DoorStatus {
  bool releasing = false;  // a release sequence runs (release, watch, confirmation)
  InputRole role = InputRole::None;
  std::optional<bool> input_active;  // the spare input, when it has a role and reads
};
// "none", "exit_button", "door_contact", "tamper".
std::string_view InputRoleName(InputRole role);

class controler {
 public:
  // Sets everything up and starts the reader loops:
  //  1. opens the GPIO chip, retrying with a bounded backoff while it is
  //     missing ("can't open gpio" at every failed attempt);
  //  2. requests every line at once, the outputs at 0, whether or not their
  //     reader is present;
  //  3. waits until at least one reader is present (enumeration errors are
  //     logged and retried);
  //  4. gives the ready pulse, starts a loop for each known reader present and
  //     keeps enumerating on a thread of its own: a known reader that appears
  //     later gets its loop then, and every appearance and disappearance is
  //     logged once.
  // Returns no error once that is done; ending `ctx` ends every wait (the call
  // then returns ctx's error) and ends the loops and the enumeration.
  helvox::Error Start(const helvox::Context& ctx = helvox::Context::Background());

  void SetTiming(const Timing& t);
  Timing timing() const;

  // Releases side `number` (1 entry, 2 exit) exactly as a grant does: the
  // release output for up to timing.release_window, the passage watch and, on
  // a confirmed passage, the release off and the confirmation pulse; the
  // passage is counted (tarsel_passages_total) and the decision line is
  // written with decision "granted", the given `reason` ("exit button") and
  // no code. No request goes to the events service.
  //
  // Returns at once: the sequence runs on the side's own door task, and
  // `done`, when given, is called there with whether the sensor confirmed a
  // passage. Errors (nothing is switched, `done` is not called):
  //  - ErrAlreadyReleasing while the side runs a sequence (a grant's, a
  //    press's or an earlier Release's, until its confirmation is over);
  //  - ErrNoSuchDoor for another number;
  //  - ErrDoorsNotReady before Start has claimed the lines or after its
  //    context ended.
  // Safe from any thread.
  helvox::Error Release(int number, std::string reason,
                        std::function<void(bool confirmed)> done = nullptr);
  // The same with the request's token and its `released` call; and, for the
  // entry side while the lockdown is on, ErrLockedDown (nothing is switched).
  helvox::Error Release(int number, ReleaseRequest request);

  // Side `number`'s state now (1 entry, 2 exit); all false before Start.
  DoorStatus Status(int number);

  // Waits for the reader loops and the enumeration started so far to end
  // (they end with the context given to Start, once their capture returns).
  // For tests: the production loops never end.
  void JoinLoops();

  struct Side;  // a known reader and its lines

 private:
  friend controler* New();
  controler() = default;

  helvox::Result<terminal::gpio::manager*> OpenGpio(const helvox::Context& ctx);
  void ClaimLines(terminal::gpio::manager* gpio);
  helvox::Result<helvox::devices::DeviceList> WaitForReaders(const helvox::Context& ctx);
  // Logs and records which known readers `list` holds.
  void NotePresence(const helvox::devices::DeviceList& list);
  void StartLoops(const helvox::Context& ctx, const helvox::devices::DeviceList& list);
  void StartLoop(const helvox::Context& ctx, const helvox::devices::DevicePtr& reader,
                 const Side& side);
  void Supervise(const helvox::Context& ctx);
  // Starts the door tasks that run Release's sequences, one per side, and
  // the supervision of the sensor and the spare inputs.
  void StartDoorTasks(const helvox::Context& ctx);
  struct DoorTask;

  Timing timing_{};
  std::mutex loops_mu_;
  std::vector<std::thread> loops_;
  bool loop_started_[2] = {false, false};  // by side, guarded by loops_mu_
  bool present_[2] = {false, false};       // by side, guarded by loops_mu_
  bool lost_[2] = {false, false};          // by side: gone after it was there; loops_mu_
  PinPtr sensor_, antipassback_;
  std::array<Door, 2> doors_;  // by side, written by Start before its tasks run
  helvox::CancelFunc end_tasks_;  // ends the door tasks and supervision of the last Start
  std::shared_ptr<DoorTask> door_tasks_[2];  // by side, guarded by loops_mu_
};

// The process-wide controller. The first call creates it and starts the
// status heartbeat on its own thread; later calls return the same object.
controler* New();

// The reader loop: open, capture, decide, act, for as long as `ctx` lasts.
// A missing line (null) is skipped: no pulse is given on it, and a missing
// sensor, or one that cannot be read, never confirms a passage. A failed open
// or capture is retried after timing.capture_retry; the first failure of a
// run of equal ones is an error entry, the others debug entries.
//
// The reader's state goes to the health record of door `door.number`: a
// failed open or capture is the reader's error until its reader waits for a
// code again (a code reader of terminal::tty tells when it does) or a capture
// succeeds; each step (capture, request, passage, anti-passback, retry) and
// each wait report counts as progress, and a loop without progress for
// timing.stuck_after is stuck.
// The loop uses door.timing.
void EnableReaderOnline(const helvox::Context& ctx, helvox::devices::DevicePtr reader,
                        const Door& door);

}  // namespace tarsel::controller
