// The offline store in memory: the behaviour of the SQLite store, nothing kept.
#include <map>
#include <mutex>

#include "pkg/offline/store.hpp"

namespace tarsel::offline {
namespace {

using helvox::Error;
using helvox::Result;

// Keeps grants, counts, journal and the clock mark in plain containers behind one mutex, which
// each method holds for its whole body, so a decision's journal entry and count appear to other
// threads together. Lookups hand back copies, so a later write can't alter what a caller already
// holds. Nothing is dropped until Prune runs.
class MemoryStore : public Store {
 public:
  Error Remember(const Grant& grant) override {
    std::lock_guard lock(mu_);
    grants_[grant.holder] = grant;
    return {};
  }

  Error Forget(std::string_view holder) override {
    std::lock_guard lock(mu_);
    grants_.erase(std::string(holder));
    return {};
  }

  Result<std::optional<Grant>> FindGrant(std::string_view holder) override {
    std::lock_guard lock(mu_);
    auto it = grants_.find(std::string(holder));
    if (it == grants_.end()) return std::optional<Grant>();
    return std::optional<Grant>(it->second);
  }

  Result<std::optional<Count>> FindCount(std::string_view holder, std::string_view day) override {
    std::lock_guard lock(mu_);
    auto it = counts_.find({std::string(holder), std::string(day)});
    if (it == counts_.end()) return std::optional<Count>();
    return std::optional<Count>(it->second);
  }

  Result<int64_t> Record(const JournalEntry& entry, const std::optional<Count>& count) override {
    std::lock_guard lock(mu_);
    JournalEntry e = entry;
    // Ids start at 1 and are not reused after pruning; the number limit in Prune relies on this.
    e.id = ++last_id_;
    journal_.push_back(e);
    // The count replaces the stored one rather than adding to it, so the caller passes the new
    // total.
    if (count) counts_[{count->holder, count->day}] = *count;
    return e.id;
  }

  Result<std::vector<JournalEntry>> Journal() override {
    std::lock_guard lock(mu_);
    return journal_;
  }

  Error Prune(TimePoint now, std::string_view today, const Limits& limits) override {
    std::lock_guard lock(mu_);
    std::erase_if(grants_, [&](const auto& g) { return g.second.at < now - limits.grant_age; });
    // Dates written as 2026-01-02 sort as text in calendar order; days after `today` stay.
    std::erase_if(counts_, [&](const auto& c) { return c.second.day < today; });
    std::erase_if(journal_, [&](const auto& e) {
      // With last_id_ 100005 and a limit of 100000, ids up to 5 go and at most 100000 entries
      // remain.
      return e.at < now - limits.journal_age || e.id <= last_id_ - limits.journal_entries;
    });
    return {};
  }

  Result<std::optional<TimePoint>> HighWater() override {
    std::lock_guard lock(mu_);
    return high_water_;
  }

  Error SaveHighWater(TimePoint at) override {
    std::lock_guard lock(mu_);
    // Overwrites even with an earlier time; keeping the mark rising is up to the caller.
    high_water_ = at;
    return {};
  }

  Result<std::optional<TimePoint>> Latest() override {
    std::lock_guard lock(mu_);
    std::optional<TimePoint> latest;
    auto later = [&](TimePoint t) {
      if (!latest || t > *latest) latest = t;
    };
    for (const auto& [holder, g] : grants_) later(g.at);
    // Scans every entry, since a clock set back can leave the newest entry with an earlier time.
    for (const auto& e : journal_) later(e.at);
    return latest;
  }

  Result<Size> Measure() override {
    std::lock_guard lock(mu_);
    return Size{.grants = static_cast<int64_t>(grants_.size()),
                .journal = static_cast<int64_t>(journal_.size()),
                .bytes = 0};
  }

 private:
  std::mutex mu_;
  std::map<std::string, Grant> grants_;
  std::map<std::pair<std::string, std::string>, Count> counts_;
  std::vector<JournalEntry> journal_;
  int64_t last_id_ = 0;
  std::optional<TimePoint> high_water_;
};

}  // namespace

std::shared_ptr<Store> NewMemoryStore() { return std::make_shared<MemoryStore>(); }

}  // namespace tarsel::offline
