#include "pkg/offline/offline.hpp"

#include "helvox/pkg/core/json_text.hpp"
#include "helvox/pkg/core/thread.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/client/client.hpp"
#include "pkg/config/config.hpp"
#include "pkg/config/files.hpp"
#include "pkg/health/backoff.hpp"
#include "pkg/health/health.hpp"
#include "pkg/journal/journal.hpp"

namespace tarsel::offline {
namespace log = helvox::log;
using helvox::Error;
using helvox::Errorf;
using std::chrono::seconds;

namespace {

// Writes between two prunings of the store.
constexpr uint64_t kPruneEvery = 256;
// How long after a write its checkpoint (the wait for the disk) follows at
// the latest: what a power cut can lose.
constexpr std::chrono::milliseconds kCheckpointAfter{1000};
// How often the clock's high-water mark is saved (and at Close), jittered.
constexpr std::chrono::milliseconds kSaveEvery{120000};
// Changes waiting for the worker; beyond it a change is written by its caller.
constexpr size_t kMaxPending = 1024;

// What a remembered grant keeps of the holder record: what RecordUser reads.
helvox::model::User Reduced(const helvox::model::User& user) {
  // Fields not copied here keep their defaults and never reach the disk. If RecordUser comes to
  // read another field, it must be copied too, or offline decisions will judge the default value.
  helvox::model::User out;
  out.id = user.id;
  out.enabled = user.enabled;
  out.date_start = user.date_start;
  out.date_end = user.date_end;
  out.admin_level = user.admin_level;
  return out;
}

// An answer without an Action is no grant, so Remember makes the terminal forget that code.
bool IsGrant(const model::AccessResponse& answer) {
  return answer.Action && (answer.Action->Output == "1" || answer.Action->Output == "2");
}

// Side 2 is the exit and any other number counts as the entry, the same split that CountPassage
// makes.
std::string_view DoorName(int side) { return side == 2 ? "exit" : "entry"; }

// Uses the largest unit that divides the value without a rest: 259200 seconds gives "72h", 5400
// gives "90m" and 45 gives "45s". Days are not used, so 90 days reads "2160h".
std::string DurationText(seconds d) {
  auto n = d.count();
  if (n % 3600 == 0) return std::to_string(n / 3600) + "h";
  if (n % 60 == 0) return std::to_string(n / 60) + "m";
  return std::to_string(n) + "s";
}

}  // namespace

std::string_view PolicyName(Policy policy) { return policy == Policy::Recent ? "recent" : "deny"; }

Settings ReadSettings(const config::Settings& from, const std::string& data_folder) {
  Settings s;
  auto warn = [](std::string_view key, const Error& err) {
    log::Warn().Err(err).Str("setting", key).Msg("setting ignored, default kept");
  };
  if (auto v = from.GetString("offline.policy"); v.ok()) {
    if (*v == "recent") {
      s.policy = Policy::Recent;
    } else if (*v != "deny") {
      warn("offline.policy", Errorf("want \"deny\" or \"recent\", got %s", helvox::QuoteJSON(*v)));
    }
  }
  auto duration = [&](std::string_view key, seconds* out) {
    auto d = from.GetDuration(key);
    if (d.ok()) {
      *out = *d;
    } else if (!helvox::Is(d.error(), config::ErrNoSetting)) {
      warn(key, d.error());
    }
  };
  auto count = [&](std::string_view key, int64_t* out) {
    auto n = from.GetInt(key);
    if (n.ok() && *n > 0) {
      *out = *n;
    } else if (n.ok() || !helvox::Is(n.error(), config::ErrNoSetting)) {
      warn(key, n.ok() ? Error::New("want a number above 0") : n.error());
    }
  };
  duration("offline.window", &s.window);
  duration("offline.journal_age", &s.journal_age);
  duration("offline.unreachable_for", &s.unreachable_for);
  count("offline.max_entries", &s.max_entries);
  count("offline.journal_entries", &s.journal_entries);
  std::string file = config::JoinPath(data_folder, "offline.db");
  if (auto v = from.GetString("offline.database"); v.ok() && !v->empty()) file = *v;
  s.store = "sqlite:" + file;
  auto slash = file.rfind('/');
  s.key_file =
      config::JoinPath(slash == std::string::npos ? "." : file.substr(0, slash), "offline.key");
  return s;
}

// ---- the decider

Decider::Decider() = default;

Decider::Decider(Settings settings, Parts parts)
    : settings_(std::move(settings)),
      enabled_(settings_.policy == Policy::Recent && parts.store != nullptr),
      store_(std::move(parts.store)),
      key_(std::move(parts.key)),
      clock_(parts.clock ? std::move(parts.clock) : access::SystemClock()),
      probe_(parts.probe ? std::move(parts.probe) : [] { (void)client::RequestStatus(); }),
      steady_(parts.steady ? std::move(parts.steady) : [] { return std::chrono::steady_clock::now(); }) {
  if (!enabled_) return;
  StartHighWater();
  (void)Reference(clock_->Now().instant);  // says at once when the clock went back
  Prune();
  auto worker = helvox::StartThread("offline-store", [this] { Work(); });
  auto prober = worker ? helvox::StartThread("offline-probe", [this] { Probe(); })
                       : helvox::Result<std::thread>(worker.error());
  if (worker) worker_ = std::move(*worker);
  if (prober) prober_ = std::move(*prober);
  if (!prober) {
    start_error_ = prober.error();
    Join();
    enabled_ = false;
  }
}

Decider::~Decider() { (void)Close(); }

// ---- the clock's high-water mark

namespace {
std::string TimeText(TimePoint t) { return access::FormatTime(access::Local(t)); }
}  // namespace

void Decider::StartHighWater() {
  TimePoint wall = clock_->Now().instant;
  auto saved = store_->HighWater();
  std::optional<TimePoint> base;
  if (saved.ok()) base = *saved;
  if (!base) {
    // A store from before the mark was kept: its latest entry stands in.
    if (auto latest = store_->Latest(); latest.ok()) base = *latest;
  }
  TimePoint mark = wall;
  if (base) {
    mark = std::max(*base, std::min(wall, *base + settings_.window));
    if (wall > *base + settings_.window) {
      log::Warn()
          .Str("clock", TimeText(wall))
          .Str("high_water", TimeText(*base))
          .Str("follows_to", TimeText(mark))
          .Msg("clock ahead of its high-water mark by more than the window");
    }
  }
  std::lock_guard lock(clock_mu_);
  high_water_ = mark;
  steady_at_ = steady_();
}

TimePoint Decider::HighWater() const {
  std::lock_guard lock(clock_mu_);
  return high_water_ +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(steady_() - steady_at_);
}

TimePoint Decider::Reference(TimePoint wall) {
  TimePoint mark = HighWater();
  bool back = wall + kClockTolerance < mark;
  bool changed = false;
  {
    std::lock_guard lock(clock_mu_);
    changed = back != clock_back_;
    clock_back_ = back;
  }
  if (changed) {
    health::SetClockBack(back);
    auto entry = back ? log::Error() : log::Info();
    entry.Str("clock", TimeText(wall))
        .Str("high_water", TimeText(mark))
        .Msg(back ? "clock went back" : "clock has reached its high-water mark again");
  }
  return std::max(wall, mark);
}

void Decider::SaveHighWater() {
  (void)Reference(clock_->Now().instant);
  if (Error err = store_->SaveHighWater(HighWater())) {
    log::Error().Err(err).Msg("can't save the clock's high-water mark");
  }
}

bool Decider::Close(std::chrono::milliseconds drain) {
  if (!enabled_) return true;
  bool drained = Flush(drain);
  Join();
  size_t left = 0;
  std::vector<journal::Event> events;
  {
    std::lock_guard lock(mu_);
    if (closed_) return true;
    closed_ = true;
    left = pending_.size();
    events.swap(events_);
  }
  for (auto& e : events) journal::Record(std::move(e));  // the events journal closes later
  if (!drained) {
    log::Error()
        .Int("left", static_cast<int64_t>(left))
        .Int("waited_ms", drain.count())
        .Msg("can't write every queued grant before the stop");
  }
  SaveHighWater();
  if (Error err = store_->Close()) log::Error().Err(err).Msg("can't close the offline database");
  return drained;
}

void Decider::Join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (prober_.joinable()) prober_.join();
}

// With the default of 30 seconds, a failure 29 seconds ago gives true and one 30 seconds ago gives
// false, so the caller asks the service again and can notice that it is back.
bool Decider::KnownUnreachable() const {
  if (!enabled_) return false;
  auto outage = health::EventsOutage();
  return outage.since &&
         std::chrono::system_clock::now() - outage.last_failure < settings_.unreachable_for;
}

bool Decider::Remembers(std::string_view code) {
  if (!enabled_) return false;
  auto found = FindGrant(HolderOf(key_, code));
  if (!found.ok() || !found->has_value()) return false;
  return GrantRefusal(**found, Reference(clock_->Now().instant)).empty();
}

Error Decider::NotAsked() const {
  auto outage = health::EventsOutage();
  // The outage may have ended since the caller checked KnownUnreachable; the current time then
  // stands in for the missing start.
  access::Time since = access::Local(outage.since.value_or(std::chrono::system_clock::now()));
  return Errorf("events service unreachable since %s: not asked", access::FormatTime(since));
}

Decision Decider::Decide(int side, std::string_view code) {
  if (!enabled_) return {.reason = "offline decisions are off"};
  std::string holder = HolderOf(key_, code);
  Decision decision;
  {
    std::lock_guard lock(decide_mu_);
    access::Time now = clock_->Now();
    std::optional<Count> count;
    decision = Judge(side, holder, now, &count);
    decision.holder = holder.substr(0, 16);
    Journal(side, holder, now, decision, count);
    // The events journal writes to its disk as it records: that happens on
    // the worker, beside the door rather than before it. The decision itself
    // is committed to this store's journal already.
    std::lock_guard queue(mu_);
    events_.push_back({"offline_decision", journal::DoorName(side),
                       {{"granted", decision.granted}, {"reason", decision.reason},
                        {"holder", decision.holder}},
                       now.instant, std::string(code)});
  }
  health::CountOfflineDecision();
  {
    std::lock_guard lock(mu_);
    probe_wanted_ = true;
  }
  changed_.notify_all();
  return decision;
}

Decision Decider::Judge(int side, const std::string& holder, const access::Time& now,
                        std::optional<Count>* count) {
  auto found = FindGrant(holder);
  if (!found.ok()) return {.reason = found.error().Message()};
  if (!found->has_value()) return {.reason = "not remembered"};
  const Grant& grant = **found;
  if (std::string why = GrantRefusal(grant, Reference(now.instant)); !why.empty()) {
    return {.reason = why};
  }
  if (grant.user) {
    if (Error err = access::RecordUser(*grant.user, *clock_)) return {.reason = err.Message()};
  }
  if (Error err = CountPassage(side, holder, now, count)) return {.reason = err.Message()};
  return {.granted = true, .output = grant.output};
}

// Why a remembered grant is not usable at `reference` (the later of the
// clock and its high-water mark); "" when it is.
std::string Decider::GrantRefusal(const Grant& grant, TimePoint reference) const {
  if (grant.at > reference + kClockTolerance) return "remembered grant is newer than the clock";
  if (reference - grant.at >= settings_.window) {
    return "remembered grant older than " + DurationText(settings_.window);
  }
  return "";
}

// The queue holds newer news than the store. A queued forget has an empty grant and is returned as
// "not remembered", even while the store still has the old row.
helvox::Result<std::optional<Grant>> Decider::FindGrant(const std::string& holder) {
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(holder); it != pending_.end()) return it->second.grant;
  }
  return store_->FindGrant(holder);
}

// Offline entries are counted per holder and local day on their own: an exit
// is recorded as the last passage but gives no entry back, so that
// `max_entries` bounds the day's entries whatever happens at the exit. The
// store keeps the counts across restarts; `counts_` holds today's counts as
// decided, also those a failed write could not keep.
Error Decider::CountPassage(int side, const std::string& holder, const access::Time& now,
                            std::optional<Count>* count) {
  std::string day = access::DateText(now);
  if (day != counts_day_) {
    counts_.clear();
    counts_day_ = day;
  }
  auto it = counts_.find(holder);
  if (it == counts_.end()) {
    auto saved = store_->FindCount(holder, day);
    if (!saved.ok()) return saved.error();
    Count fresh{.holder = holder, .day = day};
    it = counts_.emplace(holder, saved->value_or(fresh)).first;
  }
  Count next = it->second;
  if (side == 2) {
    next.inout = access::INOUT_EXIT;
  } else {
    if (next.entries >= settings_.max_entries) return access::ErrMaxEntriesReached;
    ++next.entries;
    next.inout = access::INOUT_ENTRY;
  }
  it->second = next;
  *count = next;
  return {};
}

void Decider::Journal(int side, const std::string& holder, const access::Time& now,
                      const Decision& decision, const std::optional<Count>& count) {
  JournalEntry entry{.at = now.instant,
                     .side = side,
                     .holder = holder,
                     .granted = decision.granted,
                     .reason = decision.reason};
  auto id = store_->Record(entry, count);
  log::Warn()
      .Str("door", DoorName(side))
      .Str("holder", holder.substr(0, 16))
      .Str("granted", decision.granted ? "true" : "false")
      .Str("reason", decision.reason)
      .Int("journal_id", id.ok() ? *id : 0)
      .Msg("offline decision");
  if (!id.ok()) log::Error().Err(id.error()).Msg("can't write the offline journal");
  {
    std::lock_guard lock(mu_);
    Written();
  }
  changed_.notify_all();
}

// After a write (mu_ held): a checkpoint within kCheckpointAfter, and a
// pruning every kPruneEvery writes, both on the worker.
void Decider::Written() {
  if (!checkpoint_due_) checkpoint_due_ = std::chrono::steady_clock::now() + kCheckpointAfter;
  if (++writes_ % kPruneEvery == 0) prune_wanted_ = true;
}

void Decider::Remember(int side, std::string_view code, const model::AccessResponse& answer) {
  if (!enabled_) return;
  std::string holder = HolderOf(key_, code);
  std::optional<Grant> grant;
  if (IsGrant(answer)) {
    grant = Grant{.holder = holder,
                  .at = Reference(clock_->Now().instant),
                  .side = side,
                  .output = answer.Action->Output};
    if (answer.User) grant->user = Reduced(*answer.User);
  }
  Enqueue(holder, std::move(grant));
}

void Decider::Enqueue(const std::string& holder, std::optional<Grant> grant) {
  {
    std::unique_lock lock(mu_);
    // A holder already queued is replaced even when the queue is full, as that doesn't make it
    // longer. It also means the direct write below happens only for a holder with no queued change
    // that could later overwrite it.
    if (pending_.size() < kMaxPending || pending_.count(holder)) {
      pending_[holder] = Pending{++seq_, std::move(grant)};
      lock.unlock();
      changed_.notify_all();
      return;
    }
  }
  // The worker is far behind (a stuck disk): nothing is dropped.
  Apply(holder, grant);
}

void Decider::Apply(const std::string& holder, const std::optional<Grant>& grant) {
  Error err = grant ? store_->Remember(*grant) : store_->Forget(holder);
  if (err) {
    log::Error()
        .Err(err)
        .Str("holder", holder.substr(0, 16))
        .Msg(grant ? "can't remember a grant" : "can't forget a refused code");
  }
}

// The worker: queued changes first, then a pruning when one is due, then
// the checkpoint that makes the writes so far durable. At the stop it ends
// after the change in hand (Close has waited for the queue to drain).
void Decider::Work() {
  using Steady = std::chrono::steady_clock;
  Steady::time_point next_save = Steady::now() + health::Jittered(kSaveEvery);
  std::unique_lock lock(mu_);
  auto ready = [&] {
    auto now = Steady::now();
    return stopping_ || !events_.empty() || !pending_.empty() || prune_wanted_ ||
           now >= next_save || (checkpoint_due_ && now >= *checkpoint_due_);
  };
  for (;;) {
    changed_.wait_until(lock, checkpoint_due_ ? std::min(next_save, *checkpoint_due_) : next_save,
                        ready);
    if (stopping_) return;
    if (!events_.empty()) {
      RecordEvents(lock);
    } else if (!pending_.empty()) {
      WriteOne(lock);
    } else if (prune_wanted_) {
      prune_wanted_ = false;
      lock.unlock();
      Prune();
      lock.lock();
    } else if (Steady::now() >= next_save) {
      next_save = Steady::now() + health::Jittered(kSaveEvery);
      lock.unlock();
      SaveHighWater();
      lock.lock();
      Written();
    } else if (checkpoint_due_ && std::chrono::steady_clock::now() >= *checkpoint_due_) {
      checkpoint_due_.reset();
      lock.unlock();
      if (Error err = store_->Checkpoint()) {
        log::Error().Err(err).Msg("can't checkpoint the offline database");
      }
      lock.lock();
    }
  }
}

void Decider::RecordEvents(std::unique_lock<std::mutex>& lock) {
  std::vector<journal::Event> events;
  events.swap(events_);
  busy_ = true;
  lock.unlock();
  for (auto& e : events) journal::Record(std::move(e));
  lock.lock();
  busy_ = false;
  changed_.notify_all();
}

void Decider::WriteOne(std::unique_lock<std::mutex>& lock) {
  auto it = pending_.begin();
  std::string holder = it->first;
  Pending change = it->second;
  busy_ = true;
  lock.unlock();
  Apply(holder, change.grant);
  lock.lock();
  Written();
  // A newer change of the same holder stays for the next round.
  if (auto now = pending_.find(holder); now != pending_.end() && now->second.seq == change.seq) {
    pending_.erase(now);
  }
  busy_ = false;
  changed_.notify_all();
}

bool Decider::Flush(std::chrono::milliseconds timeout) {
  if (!enabled_) return true;
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout,
                           [&] { return pending_.empty() && events_.empty() && !busy_; });
}

void Decider::Probe() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || probe_wanted_; });
    if (stopping_) return;
    // Cleared before the request, so a decision taken during a probe leads to one more, and
    // several such decisions share it.
    probe_wanted_ = false;
    lock.unlock();
    probe_();
    lock.lock();
  }
}

// Grants and journal entries by their age at the high-water mark, not at the
// wall clock: a clock far ahead prunes no more than the mark allows (and the
// mark follows such a clock by at most the window at each start). Counts
// are kept for the wall clock's local day, which is what they are counted by.
void Decider::Prune() {
  access::Time now = clock_->Now();
  Limits limits{.grant_age = settings_.window,
                .journal_age = settings_.journal_age,
                .journal_entries = settings_.journal_entries};
  if (Error err = store_->Prune(HighWater(), access::DateText(now), limits)) {
    log::Error().Err(err).Msg("can't prune the offline database");
  }
}

// ---- the process-wide decider

namespace {

struct Slot {
  std::mutex mu;
  Settings settings;
  // Starts as an inert decider, so Current has something to return before Start has run.
  std::shared_ptr<Decider> decider = std::make_shared<Decider>();
};

Slot& TheSlot() {
  static auto* slot = new Slot;  // lives until the process ends
  return *slot;
}

}  // namespace

void SetSettings(Settings settings) {
  std::lock_guard lock(TheSlot().mu);
  TheSlot().settings = std::move(settings);
}

Settings CurrentSettings() {
  std::lock_guard lock(TheSlot().mu);
  return TheSlot().settings;
}

void Start() {
  Settings s = CurrentSettings();
  std::string policy(PolicyName(s.policy));
  if (s.policy == Policy::Deny) {
    health::SetOffline(policy, "");
    Install(std::make_shared<Decider>(s, Decider::Parts{}));
    return;
  }
  Decider::Parts parts;
  // The data folder is made by its first writer, which is this store.
  auto slash = s.key_file.rfind('/');
  helvox::Result<std::string> folder =
      slash == std::string::npos ? std::string(".") : config::createPath(s.key_file.substr(0, slash));
  auto key = folder.ok() ? LoadOrMakeKey(s.key_file)
                         : helvox::Result<HolderKey>(folder.error());
  auto store = key.ok() ? OpenStore(s.store) : helvox::Result<std::shared_ptr<Store>>(key.error());
  if (!store.ok()) {
    log::Error().Err(store.error()).Msg("offline decisions disabled");
    journal::Record({"offline_store_disabled", "", {{"error", store.error().Message()}}});
    health::SetOffline(policy, store.error().Message());
    Install(std::make_shared<Decider>(s, Decider::Parts{}));
    return;
  }
  parts.store = *store;
  parts.key = *key;
  auto decider = std::make_shared<Decider>(s, std::move(parts));
  if (Error err = decider->StartError()) {
    log::Error().Err(err).Msg("offline decisions disabled");
    health::SetOffline(policy, err.Message());
  } else {
    health::SetOffline(policy, "");
  }
  Install(std::move(decider));
}

std::shared_ptr<Decider> Current() {
  std::lock_guard lock(TheSlot().mu);
  return TheSlot().decider;
}

void Install(std::shared_ptr<Decider> decider) {
  // Declared outside the locked block because letting go of the last reference runs ~Decider,
  // which flushes and joins two threads. Under the lock, every call of Current would wait for
  // that.
  std::shared_ptr<Decider> old;
  {
    std::lock_guard lock(TheSlot().mu);
    old = std::move(TheSlot().decider);
    TheSlot().decider = decider ? std::move(decider) : std::make_shared<Decider>();
  }
  // `old` ends here, outside the lock, once its last user lets go.
}

void Stop(std::chrono::milliseconds drain) {
  std::shared_ptr<Decider> old;
  {
    std::lock_guard lock(TheSlot().mu);
    old = std::exchange(TheSlot().decider, std::make_shared<Decider>());
  }
  (void)old->Close(drain);
}

}  // namespace tarsel::offline
