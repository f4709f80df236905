// The door supervision's logic, driven with edges and a made-up clock.
#include "pkg/controller/supervision.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "pkg/config/toml_tree.hpp"
#include "pkg/health/health.hpp"
#include "pkg/journal/journal.hpp"
#include "pkg/metrics/metrics.hpp"
#include "tests/support/log_recorder.hpp"

namespace tarsel::controller {
namespace {

using namespace std::chrono_literals;

// Keeps events in memory in the order they were recorded. Events returns a copy made under the
// lock, so a test can walk the list while another thread may still record.
class RecordingJournal : public journal::Sink {
 public:
  void Record(journal::Event event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<journal::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Works on the copy from Events and takes no lock itself: mu_ is not recursive, so holding it
  // across that call would deadlock. An event with a door reads like "door_forced@exit", one
  // without is the bare type.
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.type + (e.door.empty() ? "" : "@" + e.door));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<journal::Event> events_;
};

// The first member named "count" wins. The -1 tells a missing member from a real count, and a
// value of another type makes std::get throw, which fails the test.
int64_t CountOf(const journal::Event& e) {
  for (const auto& m : e.members) {
    if (m.name == "count") return std::get<int64_t>(m.value);
  }
  return -1;
}

class SupervisorTest : public ::testing::Test {
 protected:
  // Counters, health and the journal sink are shared by the whole process, so a test that expects
  // exact counts must start from a reset. Install hands back the sink it replaced, which TearDown
  // puts back.
  void SetUp() override {
    metrics::ResetForTest();
    health::ResetForTest();
    previous_ = journal::Install(journal_);
  }
  void TearDown() override { journal::Install(previous_); }

  // A supervisor started at t0 with everything idle.
  Supervisor& Make(InputRole entry = InputRole::None, InputRole exit = InputRole::None) {
    // The supervisor is given settings_ and releases_ as they stand here, so a test that wants
    // other ones must replace them before this call. Calling it again destroys the previous
    // supervisor and starts a new one.
    settings_.roles[0] = entry;
    settings_.roles[1] = exit;
    supervisor_.emplace(settings_, releases_, [this](int number) -> helvox::Error {
      // Noted before Begin is asked, so released_ holds each request that reached the callback,
      // even one then refused as already releasing.
      released_.push_back(number);
      // What the door task does: the side is busy until the sequence ends.
      return releases_->Begin(number) ? helvox::Error() : ErrAlreadyReleasing;
    });
    const bool idle[2] = {false, false};
    supervisor_->Start(t0_, false, idle);
    return *supervisor_;
  }

  // The sensor, or a side's input (0 entry, 1 exit), active from `from` for `length`.
  void SensorPulse(SteadyTime from, std::chrono::milliseconds length) {
    // Time moves only through these calls. Advance comes before the falling edge so that whatever
    // falls due during the pulse is handled while the sensor is still active; without it a 500 ms
    // pulse would give the debounce no moment to run out.
    supervisor_->Sensor(true, from);
    supervisor_->Advance(from + length);
    supervisor_->Sensor(false, from + length);
  }
  void InputPulse(int index, SteadyTime from, std::chrono::milliseconds length) {
    supervisor_->Input(index, true, from);
    supervisor_->Advance(from + length);
    supervisor_->Input(index, false, from + length);
  }

  void ReleaseBetween(int number, SteadyTime on, SteadyTime off) {
    releases_->On(number, on);
    releases_->Off(number, off);
  }

  // Moments are computed from this point and never read from a real clock, so the fixture's tests
  // do not sleep and give the same result on a slow machine.
  const SteadyTime t0_ = SteadyTime{} + 1000s;
  DoorSettings settings_;
  std::shared_ptr<Releases> releases_ = std::make_shared<Releases>();
  std::optional<Supervisor> supervisor_;
  // Door numbers in the order requested: 1 is the entry side and 2 the exit side, one more than
  // the index used for roles and inputs.
  std::vector<int> released_;
  std::shared_ptr<RecordingJournal> journal_ = std::make_shared<RecordingJournal>();
  std::shared_ptr<journal::Sink> previous_;
  testsupport::ScopedLogRecorder log_;
};

TEST_F(SupervisorTest, SensorActivationsWithAndWithoutARelease) {
  struct Case {
    const char* name;
    std::chrono::milliseconds length;
    bool release_before;  // a release 10 s to 1 s before the activation
    bool release_on;      // a release on during it
    bool counted;
  } cases[] = {
      {"500 ms, no release", 500ms, false, false, true},
      {"20 ms of bounce", 20ms, false, false, false},
      {"49 ms, under the debounce", 49ms, false, false, false},
      {"1 s after a release ended", 500ms, true, false, false},
      {"during a release", 500ms, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one test body, so the reset is repeated by hand for each; the counter is
    // compared with exactly 0 or 1 and would otherwise carry over.
    SetUp();
    // A fresh record, made before Make hands it to the supervisor, so that a release from an
    // earlier case cannot excuse this activation.
    releases_ = std::make_shared<Releases>();
    Make();
    SteadyTime at = t0_ + 60s;
    // The release ends 1 s before the activation, inside the passage grace of 3 s that is the
    // default in the settings test below, so the activation still belongs to it.
    if (c.release_before) ReleaseBetween(1, at - 10s, at - 1s);
    if (c.release_on) releases_->On(2, at - 1s);
    SensorPulse(at, c.length);
    // Far past debounce and grace, so a report that was merely late would show up here and fail
    // the cases that expect none.
    supervisor_->Advance(at + 30s);
    EXPECT_EQ(metrics::Read().passages_without_grant, c.counted ? 1u : 0u);
    auto entries = log_->WithMessage("passage without a grant");
    ASSERT_EQ(entries.size(), c.counted ? 1u : 0u);
    if (c.counted) {
      EXPECT_EQ(entries[0].level, helvox::log::Level::Warn);
      EXPECT_EQ(entries[0].Get("count"), "1");
      ASSERT_EQ(journal_->Types(), std::vector<std::string>{"passage_without_grant"});
      EXPECT_EQ(CountOf(journal_->Events()[0]), 1);
    } else {
      EXPECT_TRUE(journal_->Events().empty());
    }
    // The log recorder lives as long as the test, so its entries are dropped here; the next SetUp
    // installs the new journal.
    log_->Clear();
    journal_ = std::make_shared<RecordingJournal>();
    TearDown();
  }
}

// One entry per 10 s at most; those held back come together, with their count.
TEST_F(SupervisorTest, PassagesWithoutAGrantAreReportedAtMostEveryTenSeconds) {
  Make();
  const SteadyTime at = t0_ + 60s;
  // The first pulse is reported at once. The ones at 2, 4 and 6 s fall within 10 s of that report
  // and are only counted.
  for (auto offset : {0s, 2s, 4s, 6s}) SensorPulse(at + offset, 500ms);
  EXPECT_EQ(log_->WithMessage("passage without a grant").size(), 1u);
  // The first was seen at the end of its pulse: 10 s later the rest are due.
  EXPECT_EQ(supervisor_->NextDeadline(), at + 500ms + 10s);
  // Moving the clock is enough to send the held-back report, with no new edge. The pulse at 30 s
  // comes about 20 s after it and is reported at once again, so the counts are 1, 3 and 1, which
  // add up to the 5 in the metric.
  supervisor_->Advance(at + 500ms + 10s);
  SensorPulse(at + 30s, 500ms);
  EXPECT_EQ(metrics::Read().passages_without_grant, 5u);
  auto events = journal_->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(CountOf(events[0]), 1);
  EXPECT_EQ(CountOf(events[1]), 3);
  EXPECT_EQ(CountOf(events[2]), 1);
  auto entries = log_->WithMessage("passage without a grant");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].Get("count"), "3");
}

TEST_F(SupervisorTest, ASensorHeldIsReportedUntilItClears) {
  Make();
  const SteadyTime at = t0_ + 60s;
  releases_->On(1, at - 1s);  // a grant's release: no passage without a grant
  supervisor_->Sensor(true, at);
  supervisor_->Advance(at + 29s);
  // The end of the release carries its own time, earlier than the 29 s the supervisor has already
  // reached.
  releases_->Off(1, at + 2s);
  EXPECT_TRUE(log_->WithMessage("sensor_held").empty());
  EXPECT_EQ(health::Get().sensor_state, health::SensorState::Active);
  // The 30 s run from the edge that made the sensor active, not from the last Advance.
  EXPECT_EQ(supervisor_->NextDeadline(), at + 30s);
  supervisor_->Advance(at + 31s);
  EXPECT_EQ(health::Get().sensor_state, health::SensorState::Held);
  // A second Advance while the sensor is still held must not report it again; the log is checked
  // for a single entry below. The falling edge then clears the state by itself, with no Advance
  // after it.
  supervisor_->Advance(at + 60s);
  supervisor_->Sensor(false, at + 61s);
  EXPECT_EQ(health::Get().sensor_state, health::SensorState::Idle);
  EXPECT_EQ(journal_->Types(), (std::vector<std::string>{"sensor_held", "sensor_cleared"}));
  ASSERT_EQ(log_->WithMessage("sensor_held").size(), 1u);
  EXPECT_EQ(log_->WithMessage("sensor_held")[0].level, helvox::log::Level::Warn);
  EXPECT_EQ(metrics::Read().passages_without_grant, 0u);
}

TEST_F(SupervisorTest, ASensorHeldFromOutsideAReleaseIsAlsoAPassageWithoutAGrant) {
  Make();
  supervisor_->Sensor(true, t0_ + 60s);
  // One jump passes both deadlines, the 50 ms debounce and the 30 s hold, and the events must
  // still come out in the order they fell due.
  supervisor_->Advance(t0_ + 91s);
  EXPECT_EQ(journal_->Types(),
            (std::vector<std::string>{"passage_without_grant", "sensor_held"}));
  EXPECT_EQ(metrics::Read().passages_without_grant, 1u);
}

TEST_F(SupervisorTest, AnExitButtonPressReleasesItsSideOnce) {
  Make(InputRole::ExitButton, InputRole::ExitButton);
  const SteadyTime at = t0_ + 60s;
  InputPulse(0, at, 10ms);  // bounce
  EXPECT_TRUE(released_.empty());
  InputPulse(0, at + 1s, 100ms);
  EXPECT_EQ(released_, std::vector<int>{1});
  // Nothing has ended the release that Begin started for door 1, so that side is still busy. The
  // callback is not even called, or released_ would hold a second 1.
  InputPulse(0, at + 2s, 100ms);  // the entry side still releases
  EXPECT_EQ(released_, std::vector<int>{1}) << "a press during a release is ignored";
  InputPulse(1, at + 3s, 100ms);
  EXPECT_EQ(released_, (std::vector<int>{1, 2}));
  // Only presses that led to a release are counted: three were long enough, two are in the
  // counters.
  auto c = metrics::Read();
  EXPECT_EQ(c.exit_button_presses[0], 1u);
  EXPECT_EQ(c.exit_button_presses[1], 1u);
  EXPECT_EQ(journal_->Types(), (std::vector<std::string>{"exit_button@entry", "exit_button@exit"}));
}

TEST_F(SupervisorTest, ADoorContactReportsForcedAndHeldOpenDoors) {
  struct Case {
    const char* name;
    bool granted;  // the door opened during a release
    std::chrono::seconds open;
    std::vector<std::string> events;
  } cases[] = {
      {"forced, closed soon", false, 5s, {"door_forced@exit", "door_closed@exit"}},
      {"forced and held", false, 31s, {"door_forced@exit", "door_held_open@exit", "door_closed@exit"}},
      {"granted, closed soon", true, 5s, {}},
      {"granted and held", true, 31s, {"door_held_open@exit", "door_closed@exit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp is not repeated here, so the new journal has to be installed by hand. previous_ keeps
    // the sink from before the test for TearDown.
    journal_ = std::make_shared<RecordingJournal>();
    journal::Install(journal_);
    releases_ = std::make_shared<Releases>();
    Make(InputRole::None, InputRole::DoorContact);
    const SteadyTime at = t0_ + 60s;
    // The release must be on before the door opens, or the opening would count as forced. Door
    // number 2 is input index 1.
    if (c.granted) releases_->On(2, at - 1s);
    supervisor_->Input(1, true, at);
    supervisor_->Advance(at + 1s);
    if (c.granted) releases_->Off(2, at + 2s);
    EXPECT_TRUE(health::Get().exit_input->active);
    // The limit is 30 s from the opening: 31 s passes it and 5 s does not, whether or not the door
    // was forced.
    supervisor_->Advance(at + c.open);
    supervisor_->Input(1, false, at + c.open);
    EXPECT_FALSE(health::Get().exit_input->active);
    EXPECT_EQ(journal_->Types(), c.events);
  }
}

TEST_F(SupervisorTest, ATamperSwitchTakesItsDoorOutOfServiceUntilItCloses) {
  Make(InputRole::Tamper);
  // A copy of the report as it was after Start; the checks further down call Get again to see
  // changes.
  auto h = health::Get();
  ASSERT_TRUE(h.entry_input);
  EXPECT_EQ(h.entry_input->role, "tamper");
  EXPECT_FALSE(h.exit_input) << "a side without a role has no input in the report";
  EXPECT_FALSE(h.Tampered(health::Door::Entry));

  supervisor_->Input(0, true, t0_ + 60s);
  supervisor_->Advance(t0_ + 61s);
  EXPECT_TRUE(health::Get().Tampered(health::Door::Entry));
  ASSERT_EQ(log_->WithMessage("tamper").size(), 1u);
  EXPECT_EQ(log_->WithMessage("tamper")[0].level, helvox::log::Level::Error);
  supervisor_->Input(0, false, t0_ + 70s);
  EXPECT_FALSE(health::Get().Tampered(health::Door::Entry));
  EXPECT_EQ(journal_->Types(), (std::vector<std::string>{"tamper@entry", "tamper_cleared@entry"}));
}

// What was active already when supervision began was not seen to begin.
TEST_F(SupervisorTest, InputsActiveAtStartAreNoPressNoForcedDoorNoPassage) {
  settings_.roles[0] = InputRole::ExitButton;
  settings_.roles[1] = InputRole::DoorContact;
  // Built by hand because Make starts with everything idle. This callback skips Begin, as no
  // release is expected.
  Supervisor s(settings_, releases_, [this](int n) {
    released_.push_back(n);
    return helvox::Error();
  });
  const bool active[2] = {true, true};
  s.Start(t0_, true, active);
  s.Advance(t0_ + 5s);
  EXPECT_TRUE(released_.empty());
  EXPECT_TRUE(journal_->Events().empty());
  // The hold timers do run for inputs found active, counted from Start: 31 s is past both 30 s
  // limits.
  s.Advance(t0_ + 31s);
  EXPECT_EQ(journal_->Types(), (std::vector<std::string>{"sensor_held", "door_held_open@exit"}));
  EXPECT_EQ(metrics::Read().passages_without_grant, 0u);
}

// A line that counts every use.
class CountingPin : public terminal::gpio::Pin {
 public:
  helvox::Error Blink(const helvox::Context&) override { return Used(); }
  terminal::gpio::ListenResult Listen(const helvox::Context&) override {
    ++uses;
    return {};
  }
  helvox::Result<int> Read() override {
    ++uses;
    return 1;
  }
  helvox::Error TurnOff() override { return Used(); }
  helvox::Error TurnOn() override { return Used(); }
  helvox::Error Write(int) override { return Used(); }
  int EdgeFd() override {
    ++uses;
    return -1;
  }
  helvox::Result<std::vector<terminal::gpio::Edge>> ReadEdges() override {
    ++uses;
    return std::vector<terminal::gpio::Edge>{};
  }
  std::atomic<int> uses{0};

 private:
  helvox::Error Used() {
    ++uses;
    return {};
  }
};

// The supervision task with every role at "none" watches the sensor only:
// the spare inputs are held and never read; with a role, an input is read.
TEST(SupervisionTask, InputsWithoutARoleAreNeverRead) {
  for (InputRole role : {InputRole::None, InputRole::Tamper}) {
    SCOPED_TRACE(std::string(RoleName(role)));
    std::array<Door, 2> doors;
    auto sensor = std::make_shared<CountingPin>();
    // Separate pins for the two sides, so that a read of the wrong input is told apart from a read
    // of the right one. The sensor is one pin shared by both doors.
    auto entry = std::make_shared<CountingPin>(), exit = std::make_shared<CountingPin>();
    auto releases = std::make_shared<Releases>();
    for (int i = 0; i < 2; ++i) {
      doors[i].number = i + 1;
      doors[i].sensor = sensor;
      doors[i].releases = releases;
      doors[i].input.line = i == 0 ? std::static_pointer_cast<terminal::gpio::Pin>(entry) : exit;
    }
    DoorSettings settings;
    // Only the exit side's role changes; the entry side stays at none in both rounds and must show
    // no use in either.
    settings.roles[1] = role;
    auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
    // The task holds doors and settings by reference, so it must be cancelled and joined before
    // this round's locals go away. The context is copied into the lambda.
    std::thread task([&, ctx = ctx] { Supervise(ctx, doors, settings, nullptr); });
    std::this_thread::sleep_for(100ms);  // sampled every 10 ms: several rounds
    cancel();
    task.join();
    EXPECT_GT(sensor->uses.load(), 0);
    EXPECT_EQ(entry->uses.load(), 0);
    // Covers both rounds: no use at all without a role, at least one with the tamper role.
    EXPECT_EQ(exit->uses.load() > 0, role != InputRole::None);
  }
}

// EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
// function that returns one.
config::Settings FromTOML(std::string_view text) {
  auto table = config::ParseTOML(text, "test.toml");
  EXPECT_TRUE(table.ok()) << table.error().Message();
  return config::Settings(std::make_shared<toml::table>(std::move(table).value()));
}

TEST(DoorSettings, ValuesDefaultsAndWhatIsRefused) {
  testsupport::ScopedLogRecorder log;
  DoorSettings d = ReadDoorSettings(config::Settings());
  EXPECT_EQ(d.passage_grace, 3000ms);
  EXPECT_EQ(d.sensor_debounce, 50ms);
  EXPECT_EQ(d.sensor_held_after, 30000ms);
  EXPECT_EQ(d.held_open_after, 30000ms);
  EXPECT_EQ(d.roles[0], InputRole::None);
  EXPECT_EQ(d.roles[1], InputRole::None);
  EXPECT_FALSE(d.active_high[0] || d.active_high[1]);
  EXPECT_TRUE(log->Entries().empty());

  // Durations may be text with a unit or a bare number of seconds, so 5 becomes 5000 ms. A
  // debounce of 400 ms is the largest accepted value.
  d = ReadDoorSettings(FromTOML(R"(
[doors]
passage_grace = "1500ms"
sensor_debounce = "400ms"
sensor_held_after = 5
held_open_after = "2m"
[controller]
entry_input = "exit_button"
exit_input = "tamper"
exit_input_active = "high"
)"));
  EXPECT_EQ(d.passage_grace, 1500ms);
  EXPECT_EQ(d.sensor_debounce, 400ms);
  EXPECT_EQ(d.sensor_held_after, 5000ms);
  EXPECT_EQ(d.held_open_after, 120000ms);
  EXPECT_EQ(d.roles[0], InputRole::ExitButton);
  EXPECT_EQ(d.roles[1], InputRole::Tamper);
  EXPECT_FALSE(d.active_high[0]);
  EXPECT_TRUE(d.active_high[1]);
  EXPECT_TRUE(log->Entries().empty());

  // A refused value falls back to its default with one warning. Role names are case-sensitive, so
  // "Exit_Button" is refused too, and the five bad values give the five warnings counted at the
  // end.
  d = ReadDoorSettings(FromTOML(R"(
[doors]
sensor_debounce = "401ms"
passage_grace = "soon"
held_open_after = "500ms"
[controller]
entry_input = "Exit_Button"
entry_input_active = "1"
)"));
  EXPECT_EQ(d.sensor_debounce, 50ms) << "at most 400 ms";
  EXPECT_EQ(d.passage_grace, 3000ms);
  EXPECT_EQ(d.held_open_after, 30000ms) << "at least 1 s";
  EXPECT_EQ(d.roles[0], InputRole::None);
  EXPECT_FALSE(d.active_high[0]);
  EXPECT_EQ(log->AtLevel(helvox::log::Level::Warn).size(), 5u);
}

}  // namespace
}  // namespace tarsel::controller
