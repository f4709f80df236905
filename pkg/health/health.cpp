/*
 * Gathers what the rest of the program reports about readers, GPIO, outputs, the API and the
 * events service into one process-wide record, and derives health verdicts from it. Setters change
 * the record under a single mutex. Get copies it into a Snapshot, whose methods then judge that
 * copy without the lock, so one report's verdicts agree with each other. Reachability of the
 * events service is tracked outside the record: RecordExchange feeds it, and Get matches its
 * outage number with the offline decisions counted here.
 */
#include "pkg/health/health.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "helvox/pkg/core/json_text.hpp"
#include "pkg/health/reachability.hpp"
#include "pkg/version.hpp"

namespace tarsel::health {
namespace {

// `online` is derived by Update and `since` is when it last changed. Progress is stamped on two
// clocks: wall time to show, steady time to measure its age, which a change of the system clock
// must not alter.
struct ReaderReport {
  bool present = false;
  bool loop = false;
  std::string error;
  bool online = false;
  TimePoint since{};
  std::string step;
  TimePoint progress{};
  SteadyTime progress_steady{};
  std::chrono::milliseconds stuck_after = kStuckAfter;
};

// `mu` guards every other field. The two-element arrays are indexed by Index(): 0 for entry, 1 for
// exit.
struct State {
  std::mutex mu;
  TimePoint started = std::chrono::system_clock::now();
  ReaderReport readers[2];
  bool lines[2] = {false, false};
  Gpio gpio;
  std::map<int, OutputFault> output_faults;
  std::optional<Exchange> last_exchange;
  std::optional<Exchange> last_heartbeat;
  int64_t offline_decisions = 0;  // taken during the outage numbered below
  uint64_t decisions_outage = 0;
  std::string offline_policy = "deny";
  std::string offline_error;
  bool clock_back = false;
  bool api_listening = false;
  std::string api_address;
  std::string api_error;
  bool lockdown = false;
  std::vector<Door> doors = {Door::Entry, Door::Exit};
  SensorState sensor_state = SensorState::Idle;
  std::optional<SpareInput> inputs[2];
  Journal journal;

  State() {
    // Gives the initial closed and offline states a real starting time, since the setters move
    // `since` at a change and not before.
    gpio.since = started;
    for (auto& r : readers) r.since = started;
  }
};

State& S() {
  // Never deleted, so threads still reporting while the process exits don't meet a destroyed
  // mutex. `started` is therefore the moment of the first call.
  static auto* state = new State;  // lives until the process ends
  return *state;
}

int Index(Door door) { return door == Door::Exit ? 1 : 0; }

// With S().mu held: recomputes a reader's online state after a report.
void Update(ReaderReport& r) {
  // A reader is online when it is present, its loop runs and no error stands. Repeated reports
  // with the same outcome leave `since` alone, so it dates the current state and not the latest
  // report.
  bool online = r.present && r.loop && r.error.empty();
  if (online != r.online) {
    r.online = online;
    r.since = std::chrono::system_clock::now();
  }
}

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string_view DoorName(Door door) { return door == Door::Exit ? "exit" : "entry"; }

// Names are matched without regard to case and duplicates collapse, keeping the order of first
// mention: "Exit", "entry", "EXIT" gives exit, entry. The list is built aside and stored at the
// end, so an error leaves the previous doors in force.
helvox::Error SetBoardDoors(const std::vector<std::string>& names) {
  std::vector<Door> doors;
  for (const auto& name : names) {
    std::string n = Lower(name);
    Door d;
    if (n == "entry") {
      d = Door::Entry;
    } else if (n == "exit") {
      d = Door::Exit;
    } else {
      return helvox::Errorf("unknown door %s (want \"entry\" or \"exit\")", helvox::QuoteJSON(name));
    }
    if (std::find(doors.begin(), doors.end(), d) == doors.end()) doors.push_back(d);
  }
  // An empty list must not get through: DoorsWork tests all listed doors and would be true for
  // none.
  if (doors.empty()) return helvox::Error::New("no door named");
  std::lock_guard lock(S().mu);
  S().doors = std::move(doors);
  return {};
}

std::vector<Door> BoardDoors() {
  std::lock_guard lock(S().mu);
  return S().doors;
}

void SetReaderPresent(Door door, bool present) {
  std::lock_guard lock(S().mu);
  auto& r = S().readers[Index(door)];
  r.present = present;
  Update(r);
}

// With S().mu held.
void NoteProgress(ReaderReport& r, std::string_view step) {
  r.step.assign(step);
  r.progress = std::chrono::system_clock::now();
  r.progress_steady = std::chrono::steady_clock::now();
}

void SetReaderLoop(Door door, bool running, std::chrono::milliseconds stuck_after) {
  std::lock_guard lock(S().mu);
  auto& r = S().readers[Index(door)];
  r.loop = running;
  r.stuck_after = stuck_after;
  // Starting counts as progress. Otherwise the age would be measured from an earlier run, or from
  // the clock's epoch, and Get would call the new loop stuck at once.
  if (running) NoteProgress(r, "start");
  Update(r);
}

void ReportProgress(Door door, std::string_view step) {
  std::lock_guard lock(S().mu);
  NoteProgress(S().readers[Index(door)], step);
}

// An empty `error` clears the fault, which brings the reader online if it is present and its loop
// runs.
void SetReaderError(Door door, std::string error) {
  std::lock_guard lock(S().mu);
  auto& r = S().readers[Index(door)];
  r.error = std::move(error);
  Update(r);
}

void SetGpio(bool open, std::string chip, std::string error) {
  std::lock_guard lock(S().mu);
  auto& g = S().gpio;
  // Must compare before `open` is overwritten; a new chip or error text with the same `open` keeps
  // the old time.
  if (g.open != open) g.since = std::chrono::system_clock::now();
  g.open = open;
  g.chip = std::move(chip);
  g.error = std::move(error);
}

void SetDoorLines(Door door, bool held) {
  std::lock_guard lock(S().mu);
  S().lines[Index(door)] = held;
}

void SetSensor(bool held) {
  std::lock_guard lock(S().mu);
  S().gpio.sensor = held;
}

// An empty `error` removes the line's fault. A repeated fault replaces the text but keeps the time
// of the first report, so a fault seen at 10:00 and again at 10:05 still dates from 10:00.
void SetOutputFault(int line, std::string error) {
  std::lock_guard lock(S().mu);
  auto& faults = S().output_faults;
  if (error.empty()) {
    faults.erase(line);
  } else if (auto it = faults.find(line); it != faults.end()) {
    it->second.error = std::move(error);
  } else {
    faults[line] = OutputFault{std::move(error), std::chrono::system_clock::now()};
  }
}

void SetApi(bool listening, std::string address, std::string error) {
  std::lock_guard lock(S().mu);
  S().api_listening = listening;
  S().api_address = std::move(address);
  S().api_error = std::move(error);
}

void SetLockdown(bool on) {
  std::lock_guard lock(S().mu);
  S().lockdown = on;
}

void RecordExchange(std::string_view kind, const helvox::Error& err) {
  Exchange e{.time = std::chrono::system_clock::now(),
             .kind = std::string(kind),
             .ok = !err,
             .error = err ? err.Message() : std::string()};
  {
    std::lock_guard lock(S().mu);
    // Copied here because the next statement moves `e` away. A "status" exchange is both the last
    // heartbeat and the last exchange.
    if (kind == "status") S().last_heartbeat = e;
    S().last_exchange = std::move(e);
  }
  if (err) {
    ReportEventsFailure(kind, err);
  } else {
    ReportEventsSuccess(kind);
  }
}

void SetClockBack(bool back) {
  std::lock_guard lock(S().mu);
  S().clock_back = back;
}

void SetOffline(std::string policy, std::string error) {
  std::lock_guard lock(S().mu);
  S().offline_policy = std::move(policy);
  S().offline_error = std::move(error);
}

void SetJournal(Journal journal) {
  std::lock_guard lock(S().mu);
  S().journal = std::move(journal);
}

void CountOfflineDecision() {
  // The count belongs to one outage number. After 4 decisions in outage 2, the first in outage 3
  // resets the count and leaves it at 1.
  const uint64_t outage = EventsReachability().outages;
  std::lock_guard lock(S().mu);
  if (S().decisions_outage != outage) {
    S().decisions_outage = outage;
    S().offline_decisions = 0;
  }
  ++S().offline_decisions;
}

Outage EventsOutage() {
  Reachability r = EventsReachability();
  Outage out;
  if (!r.unreachable_since) return out;
  out.since = r.unreachable_since;
  out.last_failure = r.last_failure.value_or(TimePoint{});
  std::lock_guard lock(S().mu);
  // A count left from an earlier outage is not reported; the field then keeps its default.
  if (S().decisions_outage == r.outages) out.offline_decisions = S().offline_decisions;
  return out;
}

std::string_view SensorStateName(SensorState state) {
  switch (state) {
    case SensorState::Active: return "active";
    case SensorState::Held: return "held";
    default: return "idle";
  }
}

void SetSensorState(SensorState state) {
  std::lock_guard lock(S().mu);
  S().sensor_state = state;
}

void SetSpareInput(Door door, std::optional<SpareInput> input) {
  std::lock_guard lock(S().mu);
  S().inputs[Index(door)] = std::move(input);
}

bool Snapshot::Tampered(Door door) const {
  const auto& input = InputOf(door);
  return input && input->role == "tamper" && input->active;
}

bool Snapshot::DoorWorks(Door door) const {
  bool lines = door == Door::Exit ? exit_lines : entry_lines;
  const Reader& r = ReaderOf(door);
  // `stuck` is checked besides `online` because a hung loop still counts as running and so leaves
  // the reader online.
  return gpio.open && lines && r.online && !r.stuck && !Tampered(door);
}

bool Snapshot::DoorsWork() const {
  // Judges the board's configured doors alone, so an absent exit reader does no harm on an
  // entry-only board.
  return std::all_of(doors.begin(), doors.end(), [this](Door d) { return DoorWorks(d); });
}

bool Snapshot::Ok() const { return DoorsWork() && output_faults.empty(); }

bool Snapshot::EventsDown() const {
  return outage.since && now - *outage.since > kEventsDownAfter;
}

std::string_view Snapshot::Status() const {
  // Local faults outrank the events service. With working doors, a long outage gives "degraded" if
  // the policy is "recent" and has no error, otherwise "unavailable".
  if (!Ok()) return "unavailable";
  if (!EventsDown()) return "ok";
  const bool offline_serves = offline_policy == "recent" && offline_error.empty();
  return offline_serves ? "degraded" : "unavailable";
}

std::vector<std::string> Snapshot::Problems() const {
  std::vector<std::string> out;
  for (Door d : doors) {
    if (DoorWorks(d)) continue;
    std::string text = "the " + std::string(DoorName(d)) + " door cannot work";
    if (Tampered(d)) text += ": tamper switch open";
    out.push_back(std::move(text));
  }
  for (const auto& [line, fault] : output_faults) {
    out.push_back("output " + std::to_string(line) + " may have been left on");
  }
  if (EventsDown()) {
    // Whole seconds, cut off: 125.9 s is reported as 125 s.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *outage.since).count();
    std::string text = "events service unreachable for " + std::to_string(secs) + " s";
    if (!events.cause.empty()) text += ": " + events.cause;
    out.push_back(std::move(text));
  }
  return out;
}

// Stopped loops are skipped and one moving loop makes the answer false. With no loop running it is
// false too, so LoopsAlive stays true then.
bool Snapshot::EveryLoopStuck() const {
  bool any = false;
  for (Door d : doors) {
    const Reader& r = ReaderOf(d);
    if (!r.loop) continue;
    if (!r.stuck) return false;
    any = true;
  }
  return any;
}

std::string_view Snapshot::JournalState() const {
  // The order is the priority: a journal both nearly full and behind reports "nearly full".
  if (!journal.enabled) return "disabled";
  if (journal.nearly_full) return "nearly full";
  if (journal.oldest_pending && now - *journal.oldest_pending > kJournalBacklogAfter) {
    return "backlog";
  }
  return "ok";
}

Snapshot Get() { return Get(std::chrono::steady_clock::now()); }

Snapshot Get(SteadyTime steady_now) {
  Reachability events = EventsReachability();
  std::lock_guard lock(S().mu);
  const State& s = S();
  Snapshot out;
  out.started = s.started;
  out.now = std::chrono::system_clock::now();
  for (int i = 0; i < 2; ++i) {
    const auto& r = s.readers[i];
    Reader& dst = i == 0 ? out.entry : out.exit;
    // Values are positional and must follow Reader's member order. The last is `stuck`: with a
    // limit of 30 s, a running loop whose last step was 31 s before `steady_now` is stuck, while a
    // stopped loop never is.
    dst = Reader{r.present, r.loop,     r.error, r.online, r.since, r.step, r.progress,
                 r.loop && steady_now - r.progress_steady > r.stuck_after};
  }
  out.entry_lines = s.lines[0];
  out.exit_lines = s.lines[1];
  out.gpio = s.gpio;
  out.output_faults = s.output_faults;
  out.last_exchange = s.last_exchange;
  out.last_heartbeat = s.last_heartbeat;
  out.events = events;
  if (events.unreachable_since) {
    out.outage.since = events.unreachable_since;
    out.outage.last_failure = events.last_failure.value_or(TimePoint{});
    // The same outage match as in EventsOutage, repeated here because that function locks the
    // mutex already held.
    if (s.decisions_outage == events.outages) out.outage.offline_decisions = s.offline_decisions;
  }
  out.offline_policy = s.offline_policy;
  out.offline_error = s.offline_error;
  out.api_listening = s.api_listening;
  out.api_address = s.api_address;
  out.api_error = s.api_error;
  out.lockdown = s.lockdown;
  out.doors = s.doors;
  out.sensor_state = s.sensor_state;
  out.entry_input = s.inputs[0];
  out.exit_input = s.inputs[1];
  out.journal = s.journal;
  out.clock_set = !ClockBeforeBuild();
  out.clock_back = s.clock_back;
  return out;
}

bool DoorsAlive() { return Get().DoorsWork(); }

bool LoopsAlive() { return !Get().EveryLoopStuck(); }

bool ApiAlive() {
  std::lock_guard lock(S().mu);
  return S().api_listening;
}

void ResetForTest() {
  std::lock_guard lock(S().mu);
  // Fields are reset one by one because the mutex makes State unassignable; a new field needs its
  // own line here. `started` is kept.
  auto& s = S();
  auto now = std::chrono::system_clock::now();
  for (auto& r : s.readers) {
    r = ReaderReport();
    r.since = now;
  }
  s.lines[0] = s.lines[1] = false;
  s.gpio = Gpio();
  s.gpio.since = now;
  s.output_faults.clear();
  s.last_exchange.reset();
  s.last_heartbeat.reset();
  s.offline_decisions = 0;
  s.decisions_outage = 0;
  ResetReachabilityForTest();
  s.offline_policy = "deny";
  s.offline_error.clear();
  s.clock_back = false;
  s.api_listening = false;
  s.api_address.clear();
  s.api_error.clear();
  s.lockdown = false;
  s.doors = {Door::Entry, Door::Exit};
  s.sensor_state = SensorState::Idle;
  s.inputs[0].reset();
  s.inputs[1].reset();
  s.journal = Journal();
}

}  // namespace tarsel::health
