/*
 * Counts what the program does in one process-wide registry of atomics and renders it as metrics
 * text. The Count functions and ObserveExchange add to the registry from whichever thread calls
 * them, without a lock. Read copies the registry into a plain Counts, and Exposition writes that
 * copy together with a health snapshot, one Write function per group of metrics. Enum values serve
 * as array indexes throughout, so the enums, the counter arrays and the name tables must keep the
 * same order.
 */
#include "pkg/metrics/metrics.hpp"

#include <array>
#include <atomic>

#include "helvox/pkg/log/line_counts.hpp"
#include "pkg/controller/controller.hpp"
#include "pkg/metrics/text_format.hpp"
#include "pkg/version.hpp"

namespace tarsel::metrics {
namespace {

// kCount has to stay the last enumerator, since it gives the array sizes here and the lengths the
// name tables are checked against.
constexpr size_t kOutcomes = static_cast<size_t>(Outcome::kCount);
constexpr size_t kOutputs = static_cast<size_t>(Output::kCount);
constexpr size_t kCauses = static_cast<size_t>(ExchangeFailure::kCount);
constexpr size_t kUses = static_cast<size_t>(PreparedUse::kCount);
// Relaxed order is enough because each counter stands alone: no increment is lost, but a reader
// may see two counters change in either order.
constexpr auto kRelaxed = std::memory_order_relaxed;

using Counter = std::atomic<uint64_t>;

// Arrays with a side are indexed by SideIndex first. A counter added here also needs a line in
// Read and one in ResetForTest, since both go through the fields by hand.
struct Registry {
  std::atomic<bool> enabled{true};
  Counter codes[2][kOutcomes];
  // The second index is 1 for a confirmed passage and 0 for one that was not.
  Counter passages[2][2];
  Counter reader_disconnects[2];
  Counter passages_without_grant;
  Counter exit_button_presses[2];
  Counter pulses[kOutputs];
  Counter off_switch_failures[kOutputs];
  // One element more than there are bounds: the last takes the durations above the highest bound.
  Counter exchange_buckets[kExchangeBucketCount + 1];
  // Kept in whole nanoseconds so that adding is a single integer fetch_add; it becomes seconds
  // when written out.
  Counter exchange_sum_ns;
  Counter exchange_failures[kCauses];
  Counter prepared_uses[kUses];
  Counter heartbeats_ok, heartbeats_failed;
  // Milliseconds since the Unix epoch; 0 stands for no success yet.
  std::atomic<int64_t> last_heartbeat_ok_ms{0};
};

// Zero-initialised before any code runs (constant initialisation), so
// counting works from static initialisers on and never allocates.
constinit Registry g_registry;

void Add(Counter& c) { c.fetch_add(1, kRelaxed); }

// Both arrays share N, so a Counts field whose size differs from its registry array doesn't
// compile. The elements are loaded one by one, not as one snapshot.
template <size_t N>
void ReadAll(const Counter (&from)[N], uint64_t (&to)[N]) {
  for (size_t i = 0; i < N; ++i) to[i] = from[i].load(kRelaxed);
}

// The position in each table is the enum value. The static_assert catches a missing or extra name
// but not two names in the wrong order, which would label the counts wrongly.
constexpr std::string_view kOutcomeNames[] = {
    "granted", "refused", "error", "antipassback", "offline_granted", "offline_refused", "dropped"};
static_assert(std::size(kOutcomeNames) == kOutcomes);
constexpr std::string_view kCauseNames[] = {"connect", "tls", "timeout", "answer"};
static_assert(std::size(kCauseNames) == kCauses);
constexpr std::string_view kUseNames[] = {"prepared", "resent", "new"};
static_assert(std::size(kUseNames) == kUses);
constexpr std::string_view kOutputNames[] = {"antipassback", "entry_release", "entry_confirm",
                                             "exit_release", "exit_confirm"};
static_assert(std::size(kOutputNames) == kOutputs);
constexpr std::string_view kSinkNames[] = {"file", "console"};
static_assert(std::size(kSinkNames) == static_cast<size_t>(helvox::log::Sink::kCount));

// Both sides, whichever doors the board has, so the series that loop over this exist on each
// terminal.
constexpr health::Door kSides[] = {health::Door::Entry, health::Door::Exit};

double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// This is a flag for callers to ask through Enabled; the counting functions here don't test it and
// go on counting when it is false.
void SetEnabled(bool enabled) { g_registry.enabled.store(enabled, kRelaxed); }
bool Enabled() { return g_registry.enabled.load(kRelaxed); }

// Output::kCount is the answer for a line that is no known output. It is one past the end of the
// per-output arrays, so callers must test for it before using it as an index.
Output OutputOfLine(int offset) {
  switch (offset) {
    case controller::kAntipassbackOutput: return Output::Antipassback;
    case controller::kEntryRelease: return Output::EntryRelease;
    case controller::kEntryConfirm: return Output::EntryConfirm;
    case controller::kExitRelease: return Output::ExitRelease;
    case controller::kExitConfirm: return Output::ExitConfirm;
    default: return Output::kCount;
  }
}

// The outcome is used as an index without a check, so kCount itself must not be passed.
void CountCode(health::Door side, Outcome outcome) {
  Add(g_registry.codes[SideIndex(side)][static_cast<size_t>(outcome)]);
}

void CountPassage(health::Door side, bool confirmed) {
  Add(g_registry.passages[SideIndex(side)][confirmed ? 1 : 0]);
}

void CountReaderDisconnect(health::Door side) {
  Add(g_registry.reader_disconnects[SideIndex(side)]);
}

void CountPulse(int offset) {
  // Pulses on a line that isn't a known output are left out of the counts.
  if (Output o = OutputOfLine(offset); o != Output::kCount) {
    Add(g_registry.pulses[static_cast<size_t>(o)]);
  }
}

void CountPassageWithoutGrant() { Add(g_registry.passages_without_grant); }

void CountExitButtonPress(health::Door side) {
  Add(g_registry.exit_button_presses[SideIndex(side)]);
}

void CountOffSwitchFailure(int offset) {
  if (Output o = OutputOfLine(offset); o != Output::kCount) {
    Add(g_registry.off_switch_failures[static_cast<size_t>(o)]);
  }
}

// Puts each duration into one bucket, not into all the higher ones as well. The bounds are
// inclusive: with bounds of 0.1 and 0.5 seconds, 0.5 goes to index 1 and 0.7 to index 2, the one
// past the bounds.
void ObserveExchange(std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  size_t i = 0;
  while (i < kExchangeBucketCount && seconds > kExchangeBuckets[i]) ++i;
  Add(g_registry.exchange_buckets[i]);
  // A negative duration adds 0; cast to unsigned as it is, it would add a huge number to the sum.
  g_registry.exchange_sum_ns.fetch_add(
      static_cast<uint64_t>(std::max<int64_t>(duration.count(), 0)), kRelaxed);
}

void CountExchangeFailure(ExchangeFailure cause) {
  Add(g_registry.exchange_failures[static_cast<size_t>(cause)]);
}

void CountPreparedUse(PreparedUse use) { Add(g_registry.prepared_uses[static_cast<size_t>(use)]); }

void CountHeartbeat(bool ok, std::chrono::system_clock::time_point now) {
  // A failure returns here and leaves the time of the last success as it was.
  if (!ok) return Add(g_registry.heartbeats_failed);
  Add(g_registry.heartbeats_ok);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The latest call wins even if its time is earlier, so the value follows the wall clock when
  // that is set back.
  g_registry.last_heartbeat_ok_ms.store(ms, kRelaxed);
}

// Counting goes on during the copy, so counters that belong together can differ by the events of
// that moment.
Counts Read() {
  const Registry& r = g_registry;
  Counts c;
  for (size_t side = 0; side < 2; ++side) {
    ReadAll(r.codes[side], c.codes[side]);
    ReadAll(r.passages[side], c.passages[side]);
  }
  ReadAll(r.reader_disconnects, c.reader_disconnects);
  c.passages_without_grant = r.passages_without_grant.load(kRelaxed);
  ReadAll(r.exit_button_presses, c.exit_button_presses);
  ReadAll(r.pulses, c.pulses);
  ReadAll(r.off_switch_failures, c.off_switch_failures);
  ReadAll(r.exchange_buckets, c.exchange_buckets);
  // The count is summed from the copied buckets instead of being kept as a counter, so it agrees
  // with them in each copy: buckets 3, 2 and 0 give 5. The sum of durations is loaded separately
  // and may lag or lead.
  for (uint64_t n : c.exchange_buckets) c.exchange_count += n;
  c.exchange_sum_ns = r.exchange_sum_ns.load(kRelaxed);
  ReadAll(r.exchange_failures, c.exchange_failures);
  ReadAll(r.prepared_uses, c.prepared_uses);
  c.heartbeats_ok = r.heartbeats_ok.load(kRelaxed);
  c.heartbeats_failed = r.heartbeats_failed.load(kRelaxed);
  c.last_heartbeat_ok_ms = r.last_heartbeat_ok_ms.load(kRelaxed);
  // Line counts are kept by the log library and not in the registry, so ResetForTest doesn't clear
  // them.
  for (size_t i = 0; i < std::size(kSinkNames); ++i) {
    auto lines = helvox::log::Lines(static_cast<helvox::log::Sink>(i));
    c.log_written[i] = lines.written;
    c.log_failed[i] = lines.failed;
  }
  return c;
}

// Stores zeros field by field, because atomics can't be assigned as a whole from a fresh Registry.
// The enabled flag keeps its value, and counts added by other threads meanwhile may survive.
void ResetForTest() {
  Registry& r = g_registry;
  auto zero = [](auto& counters) {
    for (auto& c : counters) c.store(0, kRelaxed);
  };
  for (size_t side = 0; side < 2; ++side) {
    zero(r.codes[side]);
    zero(r.passages[side]);
  }
  zero(r.reader_disconnects);
  r.passages_without_grant.store(0, kRelaxed);
  zero(r.exit_button_presses);
  zero(r.pulses);
  zero(r.off_switch_failures);
  zero(r.exchange_buckets);
  r.exchange_sum_ns.store(0, kRelaxed);
  zero(r.exchange_failures);
  zero(r.prepared_uses);
  r.heartbeats_ok.store(0, kRelaxed);
  r.heartbeats_failed.store(0, kRelaxed);
  r.last_heartbeat_ok_ms.store(0, kRelaxed);
}

namespace {

void WriteBuild(TextWriter& w, const health::Snapshot& h) {
  const BuildInfo b = Build();
  w.Family("tarsel_build_info", "gauge",
           "Always 1; the labels name the program's version, vendor profile, build type and "
           "source revision.");
  // The information is in the labels. The value is written as uint64_t{1} to give Sample an
  // unsigned integer rather than a plain int.
  w.Sample("tarsel_build_info",
           {{"version", b.version},
            {"profile", b.profile},
            {"build_type", b.build_type},
            {"revision", b.revision}},
           uint64_t{1});
  w.Family("tarsel_process_start_time_seconds", "gauge",
           "When the process started, in seconds since the Unix epoch.");
  w.Sample("tarsel_process_start_time_seconds", {}, Seconds(h.started));
}

void WriteCodes(TextWriter& w, const Counts& c) {
  w.Family("tarsel_codes_scanned_total", "counter", "Codes scanned, by reader side and outcome.");
  for (health::Door side : kSides) {
    // Each pair of side and outcome is written even at 0, so a series is there before its first
    // event: 2 sides with 7 outcomes give 14 samples.
    for (size_t o = 0; o < kOutcomes; ++o) {
      w.Sample("tarsel_codes_scanned_total",
               {{"side", health::DoorName(side)}, {"outcome", kOutcomeNames[o]}},
               c.codes[SideIndex(side)][o]);
    }
  }
  w.Family("tarsel_passages_total", "counter",
           "Releases after a granted code, by side and whether the passage sensor confirmed "
           "a passage.");
  for (health::Door side : kSides) {
    // The loop value is both the array index that CountPassage used and the choice of label, so
    // the two can't drift apart.
    for (int confirmed : {1, 0}) {
      w.Sample("tarsel_passages_total",
               {{"side", health::DoorName(side)},
                {"outcome", confirmed ? "confirmed" : "not_confirmed"}},
               c.passages[SideIndex(side)][confirmed]);
    }
  }
}

void WriteEvents(TextWriter& w, const Counts& c) {
  w.Family("tarsel_events_exchange_duration_seconds", "histogram",
           "Duration of exchanges with the events service (access and status requests), "
           "failed ones included.");
  // The number passed is that of the bounds, while the bucket array has one element more.
  // Durations above the highest bound are included in exchange_count. The sum goes from
  // nanoseconds to seconds: 1500000000 becomes 1.5.
  w.Histogram("tarsel_events_exchange_duration_seconds", {}, kExchangeBuckets, c.exchange_buckets,
              kExchangeBucketCount, static_cast<double>(c.exchange_sum_ns) / 1e9, c.exchange_count);
  w.Family("tarsel_events_exchange_failures_total", "counter",
           "Failed exchanges with the events service, by cause.");
  for (size_t i = 0; i < kCauses; ++i) {
    w.Sample("tarsel_events_exchange_failures_total", {{"cause", kCauseNames[i]}},
             c.exchange_failures[i]);
  }
  w.Family("tarsel_events_access_requests_total", "counter",
           "Access requests by the connection they were sent on: the prepared one, a new one "
           "after the prepared one closed before its answer, or a new one.");
  for (size_t i = 0; i < kUses; ++i) {
    w.Sample("tarsel_events_access_requests_total", {{"connection", kUseNames[i]}},
             c.prepared_uses[i]);
  }
  w.Family("tarsel_heartbeats_total", "counter", "Status requests (heartbeats), by outcome.");
  w.Sample("tarsel_heartbeats_total", {{"outcome", "success"}}, c.heartbeats_ok);
  w.Sample("tarsel_heartbeats_total", {{"outcome", "failure"}}, c.heartbeats_failed);
  w.Family("tarsel_heartbeat_last_success_timestamp_seconds", "gauge",
           "When a heartbeat last succeeded, in seconds since the Unix epoch; 0 before the "
           "first.");
  w.Sample("tarsel_heartbeat_last_success_timestamp_seconds", {},
           static_cast<double>(c.last_heartbeat_ok_ms) / 1e3);
}

// Whether codes are decided on the terminal while the events service cannot
// be reached (with tarsel_events_reachable: the terminal's offline state).
void WriteOffline(TextWriter& w, const health::Snapshot& h) {
  w.Family("tarsel_offline_decisions_enabled", "gauge",
           "1 when codes are decided on the terminal while the events service cannot be "
           "reached (offline.policy \"recent\" and a working store), else 0.");
  // Both conditions are needed: with the policy "recent" but an error from the store the value is
  // 0. The 1u and 0u are unsigned because an int chosen at run time would be a narrowing
  // conversion inside the braces and not compile.
  w.Sample("tarsel_offline_decisions_enabled", {},
           uint64_t{h.offline_policy == "recent" && h.offline_error.empty() ? 1u : 0u});
}

void WriteDoors(TextWriter& w, const Counts& c, const health::Snapshot& h) {
  w.Family("tarsel_reader_online", "gauge",
           "1 when the side's code reader is present, open and served by its loop, else 0.");
  for (health::Door side : kSides) {
    w.Sample("tarsel_reader_online", {{"side", health::DoorName(side)}},
             uint64_t{h.ReaderOf(side).online ? 1u : 0u});
  }
  w.Family("tarsel_reader_disconnects_total", "counter",
           "Times the side's code reader went from online to offline.");
  for (health::Door side : kSides) {
    w.Sample("tarsel_reader_disconnects_total", {{"side", health::DoorName(side)}},
             c.reader_disconnects[SideIndex(side)]);
  }
  w.Family("tarsel_door_ok", "gauge",
           "1 when the door can work (GPIO chip open, its outputs held, its reader online, "
           "its housing closed), else 0; for the doors the board has.");
  // Loops over the board's doors and not over kSides, so a side without a door has no sample here
  // instead of a 0 that would look like a broken door.
  for (health::Door side : h.doors) {
    w.Sample("tarsel_door_ok", {{"side", health::DoorName(side)}},
             uint64_t{h.DoorWorks(side) ? 1u : 0u});
  }
  w.Family("tarsel_passages_without_grant_total", "counter",
           "Times the passage sensor became active with no release on and outside the grace "
           "after one.");
  w.Sample("tarsel_passages_without_grant_total", {}, c.passages_without_grant);
  w.Family("tarsel_exit_button_presses_total", "counter",
           "Exit button presses that released the side.");
  for (health::Door side : kSides) {
    w.Sample("tarsel_exit_button_presses_total", {{"side", health::DoorName(side)}},
             c.exit_button_presses[SideIndex(side)]);
  }
  w.Family("tarsel_lockdown", "gauge",
           "1 while the lockdown is on (the entry side lets nobody in), else 0.");
  w.Sample("tarsel_lockdown", {}, uint64_t{h.lockdown ? 1u : 0u});
  w.Family("tarsel_relay_pulses_total", "counter", "Pulses switched on, by output.");
  // The index i is the Output value that CountPulse stored under, and kOutputNames gives its
  // label.
  for (size_t i = 0; i < kOutputs; ++i) {
    w.Sample("tarsel_relay_pulses_total", {{"output", kOutputNames[i]}}, c.pulses[i]);
  }
  w.Family("tarsel_relay_off_switch_failures_total", "counter",
           "Failed attempts to switch an output off at the end of a pulse, by output.");
  for (size_t i = 0; i < kOutputs; ++i) {
    w.Sample("tarsel_relay_off_switch_failures_total", {{"output", kOutputNames[i]}},
             c.off_switch_failures[i]);
  }
}

void WriteJournal(TextWriter& w, const health::Snapshot& h) {
  const auto& j = h.journal;
  w.Family("tarsel_journal_events_total", "counter",
           "Events recorded in the journal since start, by type.");
  // Writes just the types found in the snapshot, so unlike the series with fixed labels, a type
  // that isn't in it has no sample rather than a 0.
  for (const auto& [type, n] : j.recorded) w.Sample("tarsel_journal_events_total", {{"type", type}}, n);
  w.Family("tarsel_journal_pending", "gauge",
           "Journal events not yet confirmed by the events service.");
  w.Sample("tarsel_journal_pending", {}, static_cast<uint64_t>(j.pending));
  w.Family("tarsel_journal_delivered_total", "counter",
           "Journal events confirmed by the events service since start.");
  w.Sample("tarsel_journal_delivered_total", {}, j.delivered);
  w.Family("tarsel_journal_dropped_total", "counter",
           "Undelivered journal events removed at the journal's capacity since start.");
  w.Sample("tarsel_journal_dropped_total", {}, j.dropped);
  w.Family("tarsel_journal_oldest_pending_seconds", "gauge",
           "Age of the oldest undelivered journal event in seconds; 0 when none waits.");
  // The age is measured against the snapshot's own time, so it fits the other values of that
  // snapshot however late it is written out.
  double age = j.oldest_pending
                   ? std::chrono::duration<double>(h.now - *j.oldest_pending).count()
                   : 0.0;
  // A clock set back can put the event after the snapshot: an event at 12:00:10 seen at 12:00:00
  // gives -10, written as 0.
  w.Sample("tarsel_journal_oldest_pending_seconds", {}, age > 0 ? age : 0.0);
}

void WriteLog(TextWriter& w, const Counts& c) {
  w.Family("tarsel_log_lines_written_total", "counter", "Log lines written, by writer.");
  // Both loops use the Sink value as index, the same one under which Read stored the counts.
  for (size_t i = 0; i < std::size(kSinkNames); ++i) {
    w.Sample("tarsel_log_lines_written_total", {{"writer", kSinkNames[i]}}, c.log_written[i]);
  }
  w.Family("tarsel_log_write_failures_total", "counter",
           "Log lines lost or cut short because writing failed, by writer.");
  for (size_t i = 0; i < std::size(kSinkNames); ++i) {
    w.Sample("tarsel_log_write_failures_total", {{"writer", kSinkNames[i]}}, c.log_failed[i]);
  }
}

// Whether the events service answers now, and when it last did.
void WriteReachability(TextWriter& w, const health::Snapshot& h) {
  const health::Reachability& r = h.events;
  w.Family("tarsel_events_reachable", "gauge",
           "1 while the latest exchange with the events service (any request, or the prepared "
           "connection's handshake) succeeded, else 0; 0 before the first.");
  // Before the first exchange known is false, which keeps reachable from being reported whatever
  // it holds.
  w.Sample("tarsel_events_reachable", {}, uint64_t{r.known && r.reachable ? 1u : 0u});
  w.Family("tarsel_events_last_success_timestamp_seconds", "gauge",
           "When an exchange with the events service last succeeded, in seconds since the Unix "
           "epoch; 0 before the first.");
  w.Sample("tarsel_events_last_success_timestamp_seconds", {},
           r.last_success ? Seconds(*r.last_success) : 0.0);
}

}  // namespace

// Takes its counts and health as arguments, so a given pair can be rendered without touching the
// registry. The writer is shared by all groups, and the order of the calls is the order of the
// metrics in the text.
std::string Exposition(const Counts& counts, const health::Snapshot& health) {
  TextWriter w;
  WriteBuild(w, health);
  WriteCodes(w, counts);
  WriteEvents(w, counts);
  WriteOffline(w, health);
  WriteDoors(w, counts, health);
  WriteJournal(w, health);
  WriteLog(w, counts);
  WriteReachability(w, health);
  return w.Take();
}

// The two arguments are taken one after the other, in an order C++ leaves open, so an event
// between them may show in one and not in the other.
std::string Exposition() { return Exposition(Read(), health::Get()); }

}  // namespace tarsel::metrics
