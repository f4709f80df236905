// What the service knows about its own health: the state of each reader, the
// GPIO chip and lines, the last exchange with the events service, the last
// heartbeat and the local API. The controller, the client and the run flow
// report into it; the health endpoint and the service manager's watchdog read
// it. Every function may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helvox/pkg/core/errors.hpp"
#include "pkg/health/reachability.hpp"

namespace tarsel::health {

using TimePoint = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// How long a reader loop may go without progress before its door counts as
// stuck: the longest exchange with the events service (10 s) and a margin.
inline constexpr std::chrono::milliseconds kStuckAfter{15000};

// The two doors of the board, by reader number.
enum class Door : int { Entry = 1, Exit = 2 };
std::string_view DoorName(Door door);  // "entry", "exit"

// The configuration key that names the doors the board has.
inline constexpr const char* kDoorsKey = "controller.doors";
// Sets the doors from the setting's values ("entry", "exit"; case ignored).
// An empty list or an unknown name keeps both doors and returns an error.
helvox::Error SetBoardDoors(const std::vector<std::string>& names);
std::vector<Door> BoardDoors();

// Reports. A state's "since" changes only when the state itself changes.
void SetReaderPresent(Door door, bool present);  // listed by the last enumeration
// Its reader loop runs (counts as progress); `stuck_after` is how long the
// loop may then go without progress (ReportProgress) before it is stuck.
void SetReaderLoop(Door door, bool running, std::chrono::milliseconds stuck_after = kStuckAfter);
// The reader loop of `door` made progress: it began `step` ("capture",
// "request", "passage", "antipassback", "retry") or, within a capture, its
// reader is waiting for a code and can still receive one. A loop that
// reports nothing for its stuck_after is stuck and its door does not work.
void ReportProgress(Door door, std::string_view step);
// Why the reader cannot be used, from a failed open or capture ("" once it
// is open and waits for a code again).
void SetReaderError(Door door, std::string error);
void SetGpio(bool open, std::string chip, std::string error);
// Whether the lines a door needs (its release and confirmation outputs) are held.
void SetDoorLines(Door door, bool held);
void SetSensor(bool held);
// An output whose off-switch failed and that may still be on: its line
// offset and the error; "" once it is off again.
void SetOutputFault(int line, std::string error);
void SetApi(bool listening, std::string address, std::string error);
// Whether the lockdown is on (pkg/controller/lockdown.hpp).
void SetLockdown(bool on);
// One exchange with the events service: "access" or "status"; no error on
// success. It is the last exchange of the report and goes to the events
// service's reachability (reachability.hpp).
void RecordExchange(std::string_view kind, const helvox::Error& err);
// Offline decisions: the policy in force ("deny", "recent") and why they are
// disabled ("" while they work).
void SetOffline(std::string policy, std::string error);
// One decision taken without the events service.
void CountOfflineDecision();
// The system clock reads earlier than the offline store's high-water mark of
// it (beyond a tolerance): it went back, e.g. on a board without a real-time
// clock that restarted.
void SetClockBack(bool back);

// The doors' supervision: the passage sensor and each side's spare input.
enum class SensorState { Idle, Active, Held };
std::string_view SensorStateName(SensorState state);  // "idle", "active", "held"
struct SpareInput {
  std::string role;  // "exit_button", "door_contact", "tamper"
  bool active = false;
};
void SetSensorState(SensorState state);
// A side's spare input; nullopt when it has no role (never read).
void SetSpareInput(Door door, std::optional<SpareInput> input);
// The events journal (pkg/journal), as its recorder last reported it.
struct Journal {
  bool enabled = false;  // a store is open
  std::string error{};   // why no store could be made
  int64_t capacity = 0;
  int64_t pending = 0;   // recorded, not yet confirmed by the events service
  std::optional<TimePoint> oldest_pending{};
  bool nearly_full = false;                    // pending at 90 % of the capacity or more
  std::map<std::string, uint64_t> recorded{};  // events recorded since start, by type
  uint64_t delivered = 0;                    // confirmed by the events service since start
  uint64_t dropped = 0;                      // pending events removed at the capacity
};
void SetJournal(Journal journal);
// An event pending longer than this is a backlog.
inline constexpr std::chrono::seconds kJournalBacklogAfter{60};

// The events service's outage: from the first failed exchange after a
// success (or start) until the next success of any kind (reachability.hpp).
// How long the events service may be unreachable before the health report's
// status says so: one heartbeat period.
inline constexpr std::chrono::seconds kEventsDownAfter{30};

struct Outage {
  std::optional<TimePoint> since;  // empty while the service answers
  TimePoint last_failure{};        // the latest failed exchange
  int64_t offline_decisions = 0;   // taken since `since`
};
Outage EventsOutage();

struct Reader {
  bool present = false;
  bool loop = false;
  std::string error;
  bool online = false;  // present, open and served by its loop
  TimePoint since{};    // when `online` last changed (start-up at first)
  std::string step;     // what its loop did last ("" before the loop ran)
  TimePoint progress{};  // when its loop last made progress
  bool stuck = false;    // the loop runs and made no progress for too long
};

struct OutputFault {
  std::string error;
  TimePoint since{};
};

struct Gpio {
  bool open = false;
  std::string chip;
  std::string error;
  TimePoint since{};
  bool sensor = false;
};

struct Exchange {
  TimePoint time{};
  std::string kind;
  bool ok = false;
  std::string error;
};

struct Snapshot {
  TimePoint started{};
  TimePoint now{};
  Reader entry, exit;
  bool entry_lines = false, exit_lines = false;
  Gpio gpio;
  std::map<int, OutputFault> output_faults;  // by line offset
  std::optional<Exchange> last_exchange;
  std::optional<Exchange> last_heartbeat;
  Outage outage;
  Reachability events;
  std::string offline_policy = "deny";
  std::string offline_error;
  bool api_listening = false;
  std::string api_address;
  std::string api_error;
  bool lockdown = false;
  std::vector<Door> doors;  // the doors the board has
  SensorState sensor_state = SensorState::Idle;
  std::optional<SpareInput> entry_input, exit_input;
  const std::optional<SpareInput>& InputOf(Door door) const {
    return door == Door::Exit ? exit_input : entry_input;
  }
  // The side's spare input is a tamper switch and it is open.
  bool Tampered(Door door) const;
  Journal journal;
  // False while the system clock reads earlier than this program's build:
  // a board without a real-time clock whose time is not set yet.
  bool clock_set = true;
  // The clock went back behind the offline store's high-water mark.
  bool clock_back = false;

  const Reader& ReaderOf(Door door) const { return door == Door::Exit ? exit : entry; }
  // A door works when the chip is open, its outputs are held, its reader is
  // online, its loop is not stuck and its housing is not open (Tampered).
  bool DoorWorks(Door door) const;
  // Every door the board has works.
  bool DoorsWork() const;
  // Every door works and no output may have been left on.
  bool Ok() const;
  // The events service has been unreachable for longer than kEventsDownAfter.
  bool EventsDown() const;
  // The report's status: "unavailable" (503) when Ok() fails, or when the
  // events service is down and no code can be granted without it (offline
  // decisions off or disabled); "degraded" (200) when it is down and offline
  // decisions serve the doors; "ok" (200) otherwise.
  std::string_view Status() const;
  // Why the status is not "ok", one text per cause (empty when it is).
  std::vector<std::string> Problems() const;
  // Some reader loop of the board's doors runs and every one that runs is
  // stuck: only a restart can help.
  bool EveryLoopStuck() const;
  // "ok", "backlog" (an event pending longer than kJournalBacklogAfter),
  // "nearly full" or "disabled".
  std::string_view JournalState() const;
};

Snapshot Get();
// The same, with the loops' progress judged at `now` (for tests).
Snapshot Get(SteadyTime now);

// For the service manager's watchdog: every door the board has can work.
bool DoorsAlive();
// For the watchdog: not every running reader loop is stuck.
bool LoopsAlive();
// The local API is listening.
bool ApiAlive();

// Back to the state at start-up, for tests that run several services in turn.
void ResetForTest();

}  // namespace tarsel::health
