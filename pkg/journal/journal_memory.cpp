// The journal in memory: the same ids, capacity and confirmation rules as the
// SQLite file, nothing kept. For tests and tools.

#include <algorithm>
#include <deque>
#include <mutex>

#include "helvox/pkg/core/uuid.hpp"
#include "pkg/journal/journal.hpp"

namespace tarsel::journal {
namespace {

class MemoryJournal : public Store {
 public:
  MemoryJournal() : journal_(helvox::UUIDv4()) {}

  const std::string& Journal() const override { return journal_; }

  // Room is made before the push. At capacity 1000 with 1000 kept, need is 1. If 300 of them are
  // delivered, 10 leave (a hundredth of the capacity), which spares the next appends the removal.
  // If none is delivered, 2 pending ones leave: one for the new event, one for the events_dropped
  // event.
  helvox::Result<Appended> Append(const Entry& e, int64_t capacity) override {
    std::lock_guard lock(mu_);
    Appended out;
    int64_t kept = static_cast<int64_t>(events_.size());
    int64_t need = kept + 1 - capacity;
    if (need > 0) {
      int64_t first = events_.front().id;
      // Ids have no gaps, so a subtraction counts: first 11 and delivered_ 20 give 10 events. The
      // clamp gives 0 when the confirmed ids have all left already.
      int64_t delivered = std::clamp(delivered_ - first + 1, int64_t{0}, kept);
      int64_t freed = std::min(delivered, std::max(need, capacity / 100));
      if (freed < need) out.dropped = std::min(need - freed + 1, kept - freed);
      events_.erase(events_.begin(), events_.begin() + freed + out.dropped);
    }
    // Pushed before the events_dropped event, so the returned id is the caller's own event.
    out.id = Push(e);
    if (out.dropped > 0) {
      Push(Entry{.time = e.time,
                 .utc_offset = e.utc_offset,
                 .type = "events_dropped",
                 .members = "\"count\":" + std::to_string(out.dropped),
                 .late = e.late});
    }
    return out;
  }

  helvox::Result<std::vector<Entry>> After(int64_t after, int64_t limit) override {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    for (const auto& e : events_) {
      if (static_cast<int64_t>(out.size()) >= limit) break;
      if (e.id > after) out.push_back(e);
    }
    return out;
  }

  helvox::Error Confirm(int64_t id) override {
    std::lock_guard lock(mu_);
    // A late, smaller id cannot turn delivered events back into pending ones. Nothing is removed
    // here; Append does that when it needs room.
    delivered_ = std::max(delivered_, id);
    return {};
  }

  helvox::Result<Summary> Summarize() override {
    std::lock_guard lock(mu_);
    Summary out{.journal = journal_, .delivered_up_to = delivered_, .last_id = next_id_ - 1};
    out.kept = static_cast<int64_t>(events_.size());
    for (const auto& e : events_) {
      if (e.id <= delivered_) continue;
      // The first pending event in id order, even if a later one carries an earlier time.
      if (!out.oldest_pending) out.oldest_pending = e.time;
      ++out.pending;
    }
    return out;
  }

 private:
  int64_t Push(Entry e) {
    e.id = next_id_++;
    events_.push_back(std::move(e));
    return events_.back().id;
  }

  std::mutex mu_;
  std::string journal_;
  std::deque<Entry> events_;
  int64_t next_id_ = 1;
  int64_t delivered_ = 0;
};

}  // namespace

std::shared_ptr<Store> NewMemoryJournal() { return std::make_shared<MemoryJournal>(); }

}  // namespace tarsel::journal
