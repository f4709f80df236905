/*
 * Turns level changes of the passage sensor and the two spare inputs into log lines, journal
 * events, health states and exit-button releases. Supervise is the task: it waits for edges until
 * the supervisor's next deadline, hands them over in time order and then advances the clock.
 * Supervisor keeps one Activation per input, which goes from raw (level seen) to confirmed
 * (debounce over) to held (active too long), each step taken once. Start must come before the
 * first edge, and the calls belong on one thread because this state has no lock. A running
 * Supervise keeps the settings it began with.
 */
#include "pkg/controller/supervision.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <vector>

#include "helvox/pkg/core/json_text.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/health/backoff.hpp"
#include "pkg/health/health.hpp"
#include "pkg/journal/journal.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/terminal/gpio/edge_watch.hpp"

namespace tarsel::controller {
namespace log = helvox::log;
using std::chrono::milliseconds;

namespace {

std::mutex g_settings_mu;
DoorSettings g_settings;  // guarded by g_settings_mu

health::Door SideOfIndex(int index) { return index == 1 ? health::Door::Exit : health::Door::Entry; }
int NumberOfIndex(int index) { return index == 1 ? 2 : 1; }

// "50ms", "3s", "2m", or an integer of seconds.
helvox::Result<milliseconds> ParseMillis(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  std::string_view unit(end, text.data() + text.size() - end);
  int64_t scale = unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "m" ? 60000 : 0;
  // An unknown unit gives scale 0 and is refused before the division. Comparing n with the
  // milliseconds of a day divided by the scale bounds the result without an overflowing product:
  // 1440m passes as 86400000 ms, 1441m is refused.
  if (ec != std::errc() || n < 0 || scale == 0 || n > 86400000 / scale) {
    return helvox::Errorf("want a duration such as \"50ms\", \"3s\" or \"2m\", got %s",
                          helvox::QuoteJSON(text));
  }
  return milliseconds(n * scale);
}

// A value that reads as an integer counts as seconds, 5 being 5000 ms; anything else is taken as
// text with a unit. A missing key comes back as GetString's error, which ReadMillis tells apart
// from a bad value.
helvox::Result<milliseconds> GetMillis(const config::Settings& settings, std::string_view key) {
  if (auto seconds = settings.GetInt(key); seconds.ok()) {
    if (*seconds < 0 || *seconds > 86400) return helvox::Errorf("want 0 to 86400 seconds");
    return milliseconds(*seconds * 1000);
  }
  auto text = settings.GetString(key);
  if (!text.ok()) return text.error();
  return ParseMillis(*text);
}

// Writes *out only when the value parses and lies within the bounds, both included, so the
// caller's default must already be there. A missing key is silent; a bad value leaves a warning,
// as 500ms does for doors.sensor_held_after, whose lowest is 1000 ms.
void ReadMillis(const config::Settings& settings, const char* key, milliseconds lowest,
                milliseconds highest, milliseconds* out) {
  auto value = GetMillis(settings, key);
  if (!value.ok() && helvox::Is(value.error(), config::ErrNoSetting)) return;
  helvox::Error err = value.error();
  if (!err && (*value < lowest || *value > highest)) {
    err = helvox::Errorf("want %d ms to %d ms, got %d ms", static_cast<int>(lowest.count()),
                         static_cast<int>(highest.count()), static_cast<int>(value->count()));
  }
  if (err) {
    log::Warn().Err(err).Str("setting", key).Msg("setting ignored, default kept");
    return;
  }
  *out = *value;
}

// Role and active level are read independently, so a bad value in one doesn't undo the other. What
// can't be used leaves the caller's value in place.
void ReadInput(const config::Settings& settings, const char* key, const char* active_key,
               InputRole* role, bool* active_high) {
  if (auto text = settings.GetString(key); text.ok()) {
    bool known = false;
    for (InputRole r : {InputRole::None, InputRole::ExitButton, InputRole::DoorContact,
                        InputRole::Tamper}) {
      if (*text == RoleName(r)) *role = r, known = true;
    }
    if (!known) {
      log::Warn()
          .Str("setting", key)
          .Str("value", *text)
          .Msg("want none, exit_button, door_contact or tamper; the input stays unused");
    }
  } else if (!helvox::Is(text.error(), config::ErrNoSetting)) {
    log::Warn().Err(text.error()).Str("setting", key).Msg("setting ignored, the input stays unused");
  }
  if (auto text = settings.GetString(active_key); text.ok()) {
    if (*text == "high" || *text == "low") {
      *active_high = *text == "high";
    } else {
      log::Warn().Str("setting", active_key).Str("value", *text).Msg(
          "want low or high; low kept");
    }
  } else if (!helvox::Is(text.error(), config::ErrNoSetting)) {
    log::Warn().Err(text.error()).Str("setting", active_key).Msg("setting ignored, low kept");
  }
}

journal::Event DoorEvent(const char* type, int index) {
  return {type, journal::DoorName(NumberOfIndex(index)), {}};
}

}  // namespace

std::string_view RoleName(InputRole role) {
  switch (role) {
    case InputRole::ExitButton: return "exit_button";
    case InputRole::DoorContact: return "door_contact";
    case InputRole::Tamper: return "tamper";
    default: return "none";
  }
}

DoorSettings ReadDoorSettings(const config::Settings& settings) {
  DoorSettings d;
  ReadMillis(settings, "doors.passage_grace", milliseconds(0), milliseconds(60000),
             &d.passage_grace);
  ReadMillis(settings, "doors.sensor_debounce", milliseconds(0), kLongestDebounce,
             &d.sensor_debounce);
  ReadMillis(settings, "doors.sensor_held_after", milliseconds(1000), milliseconds(86400000),
             &d.sensor_held_after);
  ReadMillis(settings, "doors.held_open_after", milliseconds(1000), milliseconds(86400000),
             &d.held_open_after);
  ReadInput(settings, "controller.entry_input", "controller.entry_input_active", &d.roles[0],
            &d.active_high[0]);
  ReadInput(settings, "controller.exit_input", "controller.exit_input_active", &d.roles[1],
            &d.active_high[1]);
  return d;
}

void SetDoorSettings(const DoorSettings& settings) {
  std::lock_guard lock(g_settings_mu);
  g_settings = settings;
}

DoorSettings CurrentDoorSettings() {
  std::lock_guard lock(g_settings_mu);
  return g_settings;
}

Supervisor::Supervisor(const DoorSettings& settings, std::shared_ptr<Releases> releases,
                       ReleaseFn release)
    : settings_(settings), releases_(std::move(releases)), release_(std::move(release)) {}

// Levels already active here are marked at_start: they settle and can become held like others, but
// count neither as a passage without a grant, nor as a forced door, nor as a button press. An open
// housing is still reported as tamper.
void Supervisor::Start(SteadyTime now, bool sensor_active, const bool input_active[2]) {
  sensor_ = Activation{.raw = sensor_active, .since = now, .at_start = true};
  health::SetSensorState(health::SensorState::Idle);
  for (int i = 0; i < 2; ++i) {
    bool active = settings_.roles[i] != InputRole::None && input_active[i];
    inputs_[i] = Activation{.raw = active, .since = now, .at_start = true};
    ReportInput(i);
  }
  Advance(now);
}

std::chrono::milliseconds Supervisor::DebounceOf(int index) const {
  return settings_.roles[index] == InputRole::ExitButton ? kButtonDebounce
                                                         : settings_.sensor_debounce;
}

// A release may go on while the contact is still settling, so both ends of the debounce are
// tested. With a grace of 2 s and the last output off at 10 s, a moment at 11.5 s is covered and
// one at 12.5 s is not.
bool Supervisor::Covered(SteadyTime began, SteadyTime now) const {
  return releases_->Covers(began, settings_.passage_grace) ||
         releases_->Covers(now, settings_.passage_grace);
}

void Supervisor::Sensor(bool active, SteadyTime at) {
  // Settles everything up to the edge's time before the level changes. With a 50 ms debounce, an
  // activation at 0 ms and its end at 80 ms that arrive together still count, since this call
  // confirms the activation first; an end at 30 ms drops it unseen.
  Advance(at);
  // A repeated level must not restart the activation, or its debounce and held times would begin
  // anew.
  if (active == sensor_.raw) return;
  if (active) {
    // Coverage is judged at the edge itself, because the grace may have run out by the time the
    // debounce is over.
    sensor_ = Activation{.raw = true, .since = at,
                         .covered = releases_->Covers(at, settings_.passage_grace)};
    Advance(at);
    return;
  }
  if (sensor_.held) {
    log::Info().Str("event", "sensor_cleared").Msg("sensor_cleared");
    journal::Record({"sensor_cleared", "", {}});
  }
  sensor_ = Activation{.since = at};
  health::SetSensorState(health::SensorState::Idle);
}

void Supervisor::Input(int index, bool active, SteadyTime at) {
  if (settings_.roles[index] == InputRole::None) return;
  Advance(at);
  Activation& in = inputs_[index];
  if (active == in.raw) return;
  if (active) {
    in = Activation{.raw = true, .since = at,
                    .covered = releases_->Covers(at, settings_.passage_grace)};
    Advance(at);
    return;
  }
  // InputEnded reads alarm and held, so it runs before the reset; ReportInput reads confirmed, so
  // it runs after.
  if (in.confirmed) InputEnded(index);
  in = Activation{.since = at};
  ReportInput(index);
}

void Supervisor::Advance(SteadyTime now) {
  SensorSettled(now);
  for (int i = 0; i < 2; ++i) InputSettled(i, now);
  FlushPassages(now);
}

void Supervisor::SensorSettled(SteadyTime now) {
  Activation& s = sensor_;
  if (!s.raw) return;
  if (!s.confirmed && now - s.since >= settings_.sensor_debounce) {
    s.confirmed = true;
    health::SetSensorState(health::SensorState::Active);
    // The last test catches a release that went on during the debounce, after the edge itself was
    // judged uncovered.
    if (!s.at_start && !s.covered && !releases_->Covers(now, settings_.passage_grace)) {
      PassageWithoutGrant(now);
    }
  }
  // Held time runs from the edge, not from the confirmation, and applies to covered activations
  // too: a granted passage that keeps the sensor active is reported as well.
  if (s.confirmed && !s.held && now - s.since >= settings_.sensor_held_after) {
    s.held = true;
    health::SetSensorState(health::SensorState::Held);
    auto held = std::chrono::duration_cast<milliseconds>(now - s.since);
    log::Warn().Str("event", "sensor_held").Int("held_ms", held.count()).Msg("sensor_held");
    journal::Record({"sensor_held", "", {}});
  }
}

void Supervisor::InputSettled(int index, SteadyTime now) {
  Activation& in = inputs_[index];
  if (!in.raw) return;
  if (!in.confirmed && now - in.since >= DebounceOf(index)) {
    in.confirmed = true;
    ReportInput(index);
    InputActive(index, now);
  }
  // A door opened by a grant, or open since Start, raises no door_forced but is still reported
  // when it stays open too long. Of the spare inputs, only door contacts have this limit.
  if (settings_.roles[index] == InputRole::DoorContact && in.confirmed && !in.held &&
      now - in.since >= settings_.held_open_after) {
    in.held = true;
    log::Warn()
        .Str("event", "door_held_open")
        .Str("door", std::string(health::DoorName(SideOfIndex(index))))
        .Msg("door_held_open");
    journal::Record(DoorEvent("door_held_open", index));
  }
}

void Supervisor::InputActive(int index, SteadyTime now) {
  Activation& in = inputs_[index];
  const std::string door(health::DoorName(SideOfIndex(index)));
  switch (settings_.roles[index]) {
    case InputRole::ExitButton:
      // A button stuck down at the start must not release the door; it has to be let go and
      // pressed again.
      if (!in.at_start) Press(index);
      return;
    case InputRole::DoorContact:
      if (in.at_start || Covered(in.since, now)) return;
      // Remembered so that InputEnded reports door_closed; an ordinary opening, neither forced nor
      // held, ends without an event.
      in.alarm = true;
      log::Warn().Str("event", "door_forced").Str("door", door).Msg("door_forced");
      journal::Record(DoorEvent("door_forced", index));
      return;
    case InputRole::Tamper:
      log::Error().Str("event", "tamper").Str("door", door).Msg("tamper");
      journal::Record(DoorEvent("tamper", index));
      return;
    default: return;
  }
}

void Supervisor::InputEnded(int index) {
  const Activation& in = inputs_[index];
  const std::string door(health::DoorName(SideOfIndex(index)));
  switch (settings_.roles[index]) {
    case InputRole::DoorContact:
      if (!in.alarm && !in.held) return;
      log::Info().Str("event", "door_closed").Str("door", door).Msg("door_closed");
      journal::Record(DoorEvent("door_closed", index));
      return;
    case InputRole::Tamper:
      log::Info().Str("event", "tamper_cleared").Str("door", door).Msg("tamper_cleared");
      journal::Record(DoorEvent("tamper_cleared", index));
      return;
    default: return;
  }
}

void Supervisor::Press(int index) {
  const int number = NumberOfIndex(index);
  const std::string door(health::DoorName(SideOfIndex(index)));
  // This test only spares a call: a sequence can begin between it and release_, which then answers
  // ErrAlreadyReleasing with the same outcome.
  if (releases_->Busy(number)) {
    log::Debug().Str("door", door).Msg("exit button pressed during a release: ignored");
    return;
  }
  helvox::Error err = release_ ? release_(number) : ErrDoorsNotReady;
  if (helvox::Is(err, ErrAlreadyReleasing)) {
    log::Debug().Str("door", door).Msg("exit button pressed during a release: ignored");
    return;
  }
  if (helvox::Is(err, ErrLockedDown)) {
    log::Warn().Str("door", door).Msg("exit button pressed during the lockdown: refused");
    return;
  }
  if (err) {
    log::Error().Err(err).Str("door", door).Msg("can't release for the exit button");
    return;
  }
  metrics::CountExitButtonPress(SideOfIndex(index));
  log::Info().Str("event", "exit_button").Str("door", door).Msg("exit_button");
  journal::Record(DoorEvent("exit_button", index));
}

void Supervisor::PassageWithoutGrant(SteadyTime now) {
  metrics::CountPassageWithoutGrant();
  ++unreported_;
  FlushPassages(now);
}

// The first passage is reported immediately, later ones at most once per kPassageReportEvery with
// their sum. If that were 60 s, passages at 0, 10 and 20 s would give count 1 at 0 s and count 2
// at 60 s.
void Supervisor::FlushPassages(SteadyTime now) {
  if (unreported_ == 0) return;
  if (last_report_ && now - *last_report_ < kPassageReportEvery) return;
  log::Warn()
      .Str("event", "passage_without_grant")
      .Int("count", unreported_)
      .Msg("passage without a grant");
  journal::Record({"passage_without_grant", "", {{"count", unreported_}}});
  last_report_ = now;
  unreported_ = 0;
}

void Supervisor::ReportInput(int index) const {
  const InputRole role = settings_.roles[index];
  if (role == InputRole::None) return health::SetSpareInput(SideOfIndex(index), std::nullopt);
  health::SetSpareInput(SideOfIndex(index),
                        health::SpareInput{std::string(RoleName(role)), inputs_[index].confirmed});
}

// Must name each time at which Advance has something to do, and none already dealt with. A missing
// one would be acted on late, at the next edge or after the one-minute fallback in Supervise; a
// finished one would lie in the past and make the wait return at once, over and over.
std::optional<SteadyTime> Supervisor::NextDeadline() const {
  std::optional<SteadyTime> next;
  auto consider = [&](SteadyTime t) {
    if (!next || t < *next) next = t;
  };
  if (sensor_.raw && !sensor_.confirmed) consider(sensor_.since + settings_.sensor_debounce);
  if (sensor_.raw && !sensor_.held) consider(sensor_.since + settings_.sensor_held_after);
  for (int i = 0; i < 2; ++i) {
    const Activation& in = inputs_[i];
    if (!in.raw) continue;
    if (!in.confirmed) consider(in.since + DebounceOf(i));
    if (settings_.roles[i] == InputRole::DoorContact && !in.held) {
      consider(in.since + settings_.held_open_after);
    }
  }
  if (unreported_ > 0 && last_report_) consider(*last_report_ + kPassageReportEvery);
  return next;
}

namespace {

// What the supervision task watches: index in the watch -> which input.
struct Watched {
  // pins and which grow together: position k in both is the index under which the watch reports
  // that line's edges.
  std::vector<std::shared_ptr<terminal::gpio::Pin>> pins;
  std::vector<int> which;  // -1 the sensor, 0/1 a side's spare input
  bool active_high[2] = {false, false};

  bool Active(int w, int value) const {
    if (w < 0) return value != 1;  // the sensor, as the passage watch reads it
    return active_high[w] ? value == 1 : value == 0;
  }
};

Watched WhatToWatch(const std::array<Door, 2>& doors, const DoorSettings& settings) {
  Watched out;
  // Both doors share the sensor, so it is watched once, through the first.
  if (doors[0].sensor) {
    out.pins.push_back(doors[0].sensor);
    out.which.push_back(-1);
  }
  for (int i = 0; i < 2; ++i) {
    out.active_high[i] = settings.active_high[i];
    if (settings.roles[i] == InputRole::None || !doors[i].input.line) continue;
    out.pins.push_back(doors[i].input.line);
    out.which.push_back(i);
  }
  return out;
}

}  // namespace

void Supervise(const helvox::Context& ctx, const std::array<Door, 2>& doors,
               const DoorSettings& settings, Supervisor::ReleaseFn release) {
  pthread_setname_np(pthread_self(), "supervision");
  DoorSettings effective = settings;
  for (int i = 0; i < 2; ++i) {
    if (!doors[i].input.line) effective.roles[i] = InputRole::None;  // not held: nothing to read
  }
  Watched watched = WhatToWatch(doors, effective);
  Supervisor supervisor(effective, doors[0].releases, std::move(release));
  terminal::gpio::EdgeWatch watch(watched.pins);
  std::string edges, sampled;
  for (size_t k = 0; k < watched.pins.size(); ++k) {
    int w = watched.which[k];
    std::string line = std::to_string(w < 0 ? kSensorInput : w == 0 ? kEntryInput : kExitInput);
    std::string& list = watched.pins[k]->EdgeFd() >= 0 ? edges : sampled;
    list += (list.empty() ? "" : " ") + line;
  }
  log::Info().Str("edges", edges).Str("sampled", sampled).Msg("door supervision watches its lines");
  bool sensor_active = false;
  bool input_active[2] = {false, false};
  for (size_t k = 0; k < watched.pins.size(); ++k) {
    auto level = watched.pins[k]->Read();
    if (!level.ok()) continue;
    int w = watched.which[k];
    (w < 0 ? sensor_active : input_active[w]) = watched.Active(w, *level);
  }
  supervisor.Start(std::chrono::steady_clock::now(), sensor_active, input_active);
  bool failing = false;
  health::JitteredBackoff retry({.max = std::chrono::seconds(30)});
  while (!ctx.Done()) {
    // Nothing due: wake now and then anyway, so that every wait has a bound.
    auto until = supervisor.NextDeadline().value_or(std::chrono::steady_clock::now() +
                                                    std::chrono::minutes(1));
    auto seen = watch.Wait(ctx, until);
    // The first failure of a run is an error entry, later ones are debug entries. The pauses come
    // from a backoff, and a successful wait resets both.
    if (!seen.ok()) {
      auto entry = failing ? log::Debug() : log::Error();
      entry.Err(seen.error()).Msg("can't watch door inputs");
      failing = true;
      ctx.WaitFor(retry.Next());
      continue;
    }
    failing = false;
    retry.Reset();
    // The supervisor settles its timers at each edge's time, so edges from different lines must be
    // put in one time order; the stable sort keeps the order of equal times.
    std::stable_sort(seen->begin(), seen->end(),
                     [](const auto& a, const auto& b) { return a.edge.time < b.edge.time; });
    for (const auto& s : *seen) {
      int w = watched.which[s.index];
      bool active = watched.Active(w, s.edge.value);
      if (w < 0) {
        supervisor.Sensor(active, s.edge.time);
      } else {
        supervisor.Input(w, active, s.edge.time);
      }
    }
    // Also runs when the wait ended without an edge: debounce ends, held limits and gathered
    // passages that fell due meanwhile are acted on here.
    supervisor.Advance(std::chrono::steady_clock::now());
  }
}

}  // namespace tarsel::controller
