// Door supervision: what the passage sensor and the sides' spare inputs tell
// outside the road of a code.
//
//  - Passage without a grant: the sensor (shared by both sides) becomes
//    active, for at least sensor_debounce, while no release is on and not
//    within passage_grace after a release went off. Each one counts
//    (tarsel_passages_without_grant_total); the warn entry "passage without a
//    grant" and the journal event passage_without_grant (member `count`, how
//    many it stands for) come at most once per kPassageReportEvery: the
//    first at once, those that follow within the period together at its end.
//  - Sensor held: active for longer than sensor_held_after: warn entry and
//    journal event sensor_held, then sensor_cleared (info) when it ends. The
//    doors stay usable.
//  - A side's spare input by its role (active at the level of its setting):
//    exit_button: a press (active for kButtonDebounce) releases the side
//      through the door task as a grant does (controler::Release, reason
//      "exit button"), counted in tarsel_exit_button_presses_total and
//      journaled as exit_button; a press while the side is releasing is
//      ignored and not counted, one on the entry side during the lockdown is
//      refused (a warn entry, nothing switched).
//    door_contact (active = open): opened with no release on and outside the
//      grace: door_forced (warn); open longer than held_open_after, after a
//      release too: door_held_open (warn); door_closed (info) ends each such
//      alarm, not every ordinary close.
//    tamper: active: tamper (error entry; the side's door does not work in
//      the health report and tarsel_door_ok); inactive: tamper_cleared (info).
//    Door contacts and tamper switches are debounced like the sensor.
//  - An input already active when supervision starts was not seen to become
//    active: no passage without a grant, no press, no door_forced; held
//    alarms and tamper follow as usual.
//
// Every log entry carries the field `event` (the journal event's type) and,
// for a side's input, `door`. Supervisor is the logic, fed with edges and the
// passing of time (no thread, no clock of its own: tests drive it);
// Supervise is the task that feeds it from the GPIO lines.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/core/errors.hpp"
#include "pkg/config/settings.hpp"
#include "pkg/controller/controller.hpp"

namespace tarsel::controller {

inline constexpr std::chrono::milliseconds kButtonDebounce{30};
inline constexpr std::chrono::seconds kPassageReportEvery{10};
// The longest debounce a setting may give: an input active for longer is
// always seen.
inline constexpr std::chrono::milliseconds kLongestDebounce{400};

// The supervision settings and the sides' spare inputs.
struct DoorSettings {
  std::chrono::milliseconds passage_grace{3000};      // doors.passage_grace
  std::chrono::milliseconds sensor_debounce{50};      // doors.sensor_debounce
  std::chrono::milliseconds sensor_held_after{30000};  // doors.sensor_held_after
  std::chrono::milliseconds held_open_after{30000};   // doors.held_open_after
  // controller.entry_input / exit_input and their ..._active, by side.
  InputRole roles[2] = {InputRole::None, InputRole::None};
  bool active_high[2] = {false, false};
};

// The role's setting text: "none", "exit_button", "door_contact", "tamper".
std::string_view RoleName(InputRole role);

// Reads the settings above from `settings`; a malformed or out-of-range
// value keeps its default and is logged (warn, field `setting`). Durations
// are texts such as "50ms", "3s", "2m" or integers of seconds; the debounce
// is at most 400 ms, the grace at most 60 s, the held times at least 1 s.
DoorSettings ReadDoorSettings(const config::Settings& settings);
// The settings the next Start uses (the defaults until set).
void SetDoorSettings(const DoorSettings& settings);
DoorSettings CurrentDoorSettings();

class Supervisor {
 public:
  // Releases side `number` for an exit button (controler::Release).
  using ReleaseFn = std::function<helvox::Error(int number)>;

  // `roles` and the durations come from `settings`; `releases` is the state
  // both doors share.
  Supervisor(const DoorSettings& settings, std::shared_ptr<Releases> releases,
             ReleaseFn release);

  // The levels found at start, as activity (true: active).
  void Start(SteadyTime now, bool sensor_active, const bool input_active[2]);
  // An edge: the sensor, or side index 0/1's spare input, became active or not.
  void Sensor(bool active, SteadyTime at);
  void Input(int index, bool active, SteadyTime at);
  // Time has passed up to `now`: debounces end, held alarms and due reports come.
  void Advance(SteadyTime now);
  // When Advance has something to do next, if ever.
  std::optional<SteadyTime> NextDeadline() const;

 private:
  struct Activation {
    bool raw = false;        // at its active level now
    SteadyTime since{};      // since when
    bool confirmed = false;  // active for its debounce
    bool covered = false;    // a release covered its beginning
    bool at_start = false;   // already active at start
    bool alarm = false;      // forced (door contact)
    bool held = false;       // held alarm given
  };
  void SensorSettled(SteadyTime now);
  void InputSettled(int index, SteadyTime now);
  void InputActive(int index, SteadyTime now);
  void InputEnded(int index);
  void PassageWithoutGrant(SteadyTime now);
  void FlushPassages(SteadyTime now);
  void Press(int index);
  void ReportInput(int index) const;
  std::chrono::milliseconds DebounceOf(int index) const;
  bool Covered(SteadyTime began, SteadyTime now) const;

  const DoorSettings settings_;
  const std::shared_ptr<Releases> releases_;
  const ReleaseFn release_;
  Activation sensor_;
  Activation inputs_[2];
  int unreported_ = 0;  // passages without a grant not yet in an entry
  std::optional<SteadyTime> last_report_;
};

// The supervision task: watches the sensor and the spare inputs with a role
// through their edge events (terminal::gpio::EdgeWatch) and feeds a
// Supervisor until `ctx` ends. A failed wait is logged ("can't watch door
// inputs", error, once per run of failures) and retried after a jittered
// pause (about 1 s, growing to 30 s while it keeps failing).
void Supervise(const helvox::Context& ctx, const std::array<Door, 2>& doors,
               const DoorSettings& settings,
               Supervisor::ReleaseFn release);

}  // namespace tarsel::controller
