// The installed journal: turns each recorded event into a kept entry (its
// members as JSON, a code sealed or dropped), appends it to the store at once
// and keeps the health report and the counters up to date.
//
// Record returns once the entry is written (for the SQLite store: synced), so
// a caller that logs after it never logs an event that a crash can lose. A
// write that fails is logged as the error entry "can't record the event" and
// the event is lost; the caller never hears of it.
//
// At 90 % of the capacity pending the recorder logs the warn entry "journal
// nearly full" and records one journal_nearly_full event, once per crossing.
// Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/journal/journal.hpp"
#include "pkg/journal/seal.hpp"

namespace tarsel::journal {

inline constexpr int64_t kDefaultCapacity = 200000;
inline constexpr int64_t kLeastCapacity = 100;

class Recorder : public Sink {
 public:
  struct Parts {
    std::shared_ptr<Store> store{};          // never null
    int64_t capacity = kDefaultCapacity;     // at least kLeastCapacity
    std::shared_ptr<const Sealer> sealer{};  // null: codes are dropped
    // Whether the events service can be reached now; null: it can.
    std::function<bool()> reachable{};
    // Called after each event was written (wakes the delivery).
    std::function<void()> recorded{};
  };

  explicit Recorder(Parts parts);

  void Record(Event event) override;
  // The delivery confirmed `count` more events.
  void Delivered(int64_t count);
  const std::shared_ptr<Store>& store() const { return parts_.store; }
  int64_t capacity() const { return parts_.capacity; }

 private:
  void Append(const Entry& entry);
  void Publish();  // with mu_ held

  Parts parts_;
  std::mutex mu_;  // one event at a time; guards what follows
  bool nearly_full_ = false;
  std::map<std::string, uint64_t> recorded_;
  uint64_t delivered_ = 0, dropped_ = 0;
};

}  // namespace tarsel::journal
