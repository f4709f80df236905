// Offline decisions: doors that keep serving known holders while the events
// service cannot be reached. Off unless a site sets offline.policy = "recent".
//
// The reader loop uses the process-wide decider (Current) in three places:
//   - before asking the service: KnownUnreachable() says the last exchange
//     failed less than `unreachable_for` ago, so the loop decides at once
//     (NotAsked() is the error it logs) instead of waiting for a time-out;
//   - when no answer could be obtained: Decide(side, code);
//   - after every answer: Remember(side, code, answer) - a grant is
//     remembered, anything else forgets the code. This only queues the change:
//     a worker thread writes it, off the path to the release.
//
// Time: a board without a real-time clock may come up in the past (or, set
// wrongly, in the future). The decider keeps a high-water mark of the wall
// clock, saved in the store every few minutes and at Close, that moves on
// with the monotonic clock while the service runs; at start it takes the
// saved mark (or the latest time in the store), moved on to the wall clock
// by at most `window`. Ages are measured from the later of the wall clock
// and the mark; a remembered grant stamped more than kClockTolerance after
// that is not usable. A wall clock more than kClockTolerance behind the mark
// is logged once ("clock went back") and shown in the health report. The
// store is pruned by the mark, not by the wall clock, so that a clock far
// ahead drops no more than a `window` of its journal at each start.
//
// Decide grants when the code's remembered grant is younger than `window`,
// the holder record of that answer (when it had one) is valid now
// (access::RecordUser) and, at the entry reader, the holder has had fewer than
// `max_entries` offline entries this local day (counted on their own: an exit
// is never limited and gives no entry back; counts are kept in the store
// across restarts). A refusal's reason is the exact text of its cause, e.g.
// "reached the maximum number of entries".
// Every decision is written to the journal before Decide returns and logged
// as one warn entry "offline decision"; a write that fails (a full disk) is
// logged as an error and the decision stands. Each decision also starts one
// status request in the background (the probe), so that the first successful
// exchange ends the outage.
//
// With policy "deny", or when the store could not be opened (an error entry
// "offline decisions disabled", and the health report says why), every call
// is inert: KnownUnreachable is false, Decide refuses without a journal entry
// and Remember does nothing. Every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helvox/pkg/core/errors.hpp"
#include "pkg/access/access.hpp"
#include "pkg/config/settings.hpp"
#include "pkg/journal/journal.hpp"
#include "pkg/model/records.hpp"
#include "pkg/offline/holder.hpp"
#include "pkg/offline/store.hpp"

namespace tarsel::offline {

enum class Policy { Deny, Recent };

// How far a remembered grant may lie after the clock (and the clock behind
// its high-water mark) before it counts as set back.
inline constexpr std::chrono::minutes kClockTolerance{5};
std::string_view PolicyName(Policy policy);  // "deny", "recent"

// The settings of the table "offline" (docs/offline.md).
struct Settings {
  Policy policy = Policy::Deny;                  // offline.policy
  std::chrono::seconds window{72 * 3600};        // offline.window
  int64_t max_entries = 1;                       // offline.max_entries
  std::chrono::seconds journal_age{90 * 86400};  // offline.journal_age
  int64_t journal_entries = 100000;              // offline.journal_entries
  std::chrono::seconds unreachable_for{30};      // offline.unreachable_for
  std::string
      store{};  // offline.database as "sqlite:<file>"; default "sqlite:<data folder>/offline.db"
  std::string key_file{};  // the key beside the database: <folder>/offline.key
};

// The settings from the configuration; a malformed value keeps its default
// and is logged as a warning.
Settings ReadSettings(const config::Settings& from, const std::string& data_folder);

struct Decision {
  bool granted = false;
  std::string output{};  // the remembered output when granted
  std::string reason{};  // why it was refused ("" when granted)
  std::string holder{};  // as the "offline decision" line names it (16 hex digits)
};

class Decider {
 public:
  struct Parts {
    std::shared_ptr<Store> store{};  // null: offline decisions disabled
    HolderKey key{};
    std::shared_ptr<const access::Clock> clock{};  // null: the system clock
    std::function<void()> probe{};                 // null: a status request
    // The monotonic clock beside `clock`; null: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> steady{};
  };

  // An inert decider (policy "deny").
  Decider();
  Decider(Settings settings, Parts parts);
  // Close with the default bound.
  ~Decider();
  Decider(const Decider&) = delete;
  Decider& operator=(const Decider&) = delete;

  bool Enabled() const { return enabled_; }
  // Why a decider made with policy "recent" and a store is inert all the same:
  // its threads could not be started ("can't start thread ...").
  helvox::Error StartError() const { return start_error_; }
  const Settings& settings() const { return settings_; }

  bool KnownUnreachable() const;
  // Whether `code` has a remembered grant usable by its time (what Decide
  // needs first: younger than the window, measured as Decide measures it);
  // nothing is counted or journalled.
  bool Remembers(std::string_view code);
  helvox::Error NotAsked() const;
  Decision Decide(int side, std::string_view code);
  void Remember(int side, std::string_view code, const model::AccessResponse& answer);
  // Waits until every queued change has been written (bounded by `timeout`).
  bool Flush(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The clean stop: waits up to `drain` for the queued changes to be
  // written, ends the worker (after the change in hand) and the probe thread
  // (after a probe in flight), then checkpoints and closes the store. False
  // when changes were left (logged: "can't write every queued grant before
  // the stop"). Later calls of the other methods find the store closed.
  bool Close(std::chrono::milliseconds drain = std::chrono::seconds(10));

 private:
  struct Pending {
    uint64_t seq = 0;
    std::optional<Grant> grant;  // empty: forget
  };

  Decision Judge(int side, const std::string& holder, const access::Time& now,
                 std::optional<Count>* count);
  helvox::Result<std::optional<Grant>> FindGrant(const std::string& holder);
  std::string GrantRefusal(const Grant& grant, TimePoint reference) const;
  helvox::Error CountPassage(int side, const std::string& holder, const access::Time& now,
                             std::optional<Count>* count);
  void Journal(int side, const std::string& holder, const access::Time& now,
               const Decision& decision, const std::optional<Count>& count);
  void Enqueue(const std::string& holder, std::optional<Grant> grant);
  void Apply(const std::string& holder, const std::optional<Grant>& grant);
  void Work();
  void WriteOne(std::unique_lock<std::mutex>& lock);
  void RecordEvents(std::unique_lock<std::mutex>& lock);
  void Written();
  void Probe();
  void Prune();
  void Join();
  void StartHighWater();
  TimePoint HighWater() const;
  TimePoint Reference(TimePoint wall);
  void SaveHighWater();

  Settings settings_;
  bool enabled_ = false;
  helvox::Error start_error_;
  std::shared_ptr<Store> store_;
  HolderKey key_;
  std::shared_ptr<const access::Clock> clock_;
  std::function<void()> probe_;
  std::function<std::chrono::steady_clock::time_point()> steady_;

  // The wall clock's high-water mark: `high_water_` at `steady_at_`, moving
  // on with the monotonic clock. Guarded by clock_mu_.
  mutable std::mutex clock_mu_;
  TimePoint high_water_{};
  std::chrono::steady_clock::time_point steady_at_{};
  bool clock_back_ = false;

  std::mutex decide_mu_;                 // one decision at a time: count read-test-update
  std::map<std::string, Count> counts_;  // today's, by holder; guarded by decide_mu_
  std::string counts_day_;

  std::mutex mu_;  // guards what follows
  std::condition_variable changed_;
  std::map<std::string, Pending> pending_;  // by holder, newest change only
  std::vector<journal::Event> events_;      // for the events journal, in order
  uint64_t seq_ = 0;
  bool busy_ = false;  // the worker is writing a change
  bool probe_wanted_ = false;
  uint64_t writes_ = 0;
  bool prune_wanted_ = false;
  std::optional<std::chrono::steady_clock::time_point> checkpoint_due_;
  bool stopping_ = false;
  bool closed_ = false;
  std::thread worker_, prober_;
};

// The process-wide decider.
// Keeps the settings for Start (ApplySettings calls it for every command).
void SetSettings(Settings settings);
Settings CurrentSettings();
// Opens the store the settings name and installs a decider for it (an inert
// one for "deny" or when the store cannot be opened). The run path calls it
// once, when the controller is made.
void Start();
// The decider in force (never null; inert until Start or Install).
std::shared_ptr<Decider> Current();
// Replaces the decider (tests).
void Install(std::shared_ptr<Decider> decider);
// The clean stop of the service: an inert decider takes over, and the one in
// force writes what is queued (waiting up to `drain`), then closes its store.
void Stop(std::chrono::milliseconds drain = std::chrono::seconds(1));

}  // namespace tarsel::offline
