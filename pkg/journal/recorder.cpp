/*
 * Builds the entry outside the lock, then writes and counts it under mu_ and refreshes the health
 * report from the store's summary. Record leads to Append and Append to Publish; Publish calls
 * Append again when the journal becomes nearly full, so both rely on their caller holding mu_. The
 * counters begin at zero with each Recorder, while the pending count comes from the store.
 */
#include "pkg/journal/recorder.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "helvox/pkg/log/log.hpp"
#include "pkg/health/health.hpp"
#include "pkg/journal/wire.hpp"

namespace tarsel::journal {
namespace log = helvox::log;

// The types this program records, counted from 0 so that their series exist
// from the start; types added later appear once first recorded.
constexpr const char* kKnownTypes[] = {
    "offline_decision",    "output_fault",   "output_recovered", "reader_lost",
    "reader_back",         "chip_lost",      "chip_back",        "service_start",
    "service_stop",        "clock_not_set",  "clock_went_back",  "offline_store_disabled",
    "journal_nearly_full", "events_dropped", "journal_replaced",
};

// A capacity of 20 is raised to 100 here, so neither Publish nor the store works with less than
// kLeastCapacity.
Recorder::Recorder(Parts parts) : parts_(std::move(parts)) {
  parts_.capacity = std::max(parts_.capacity, kLeastCapacity);
  for (const char* type : kKnownTypes) recorded_[type] = 0;
  std::lock_guard lock(mu_);
  Publish();
}

void Recorder::Record(Event event) {
  TimePoint time = event.time.value_or(std::chrono::system_clock::now());
  Entry entry{.time = time,
              .utc_offset = LocalOffset(time),
              .type = std::move(event.type),
              .door = std::move(event.door),
              .members = MembersJSON(event.members),
              .late = parts_.reachable && !parts_.reachable()};
  if (!event.seal.empty()) {
    if (parts_.sealer) {
      auto sealed = parts_.sealer->Seal(event.seal);
      if (sealed.ok()) {
        // Members are a list without braces, so a comma is needed only after an earlier member.
        // Base64 text needs no JSON escaping.
        entry.members += entry.members.empty() ? "" : ",";
        entry.members += "\"sealedCode\":\"" + *sealed + "\"";
      } else {
        log::Error()
            .Err(sealed.error())
            .Str("type", entry.type)
            .Msg("event recorded without its code");
      }
    }
    // The clear code is wiped whether it was sealed, failed to seal or had no sealer.
    OPENSSL_cleanse(event.seal.data(), event.seal.size());
  }
  {
    std::lock_guard lock(mu_);
    Append(entry);
  }
  // Called after mu_ is released, so the callback can call back into the recorder without a
  // deadlock.
  if (parts_.recorded) parts_.recorded();
}

void Recorder::Append(const Entry& entry) {
  auto appended = parts_.store->Append(entry, parts_.capacity);
  if (!appended.ok()) {
    log::Error().Err(appended.error()).Str("type", entry.type).Msg("can't record the event");
    return;
  }
  ++recorded_[entry.type];
  log::Debug().Int("journal_id", appended->id).Str("type", entry.type).Msg("event recorded");
  if (appended->dropped > 0) {
    // The SQLite store adds this note itself in the entry's transaction, so here it is only
    // counted.
    ++recorded_["events_dropped"];
    dropped_ += static_cast<uint64_t>(appended->dropped);
    log::Warn()
        .Int("count", appended->dropped)
        .Int("capacity", parts_.capacity)
        .Msg("journal full: undelivered events dropped");
  }
  Publish();
}

void Recorder::Delivered(int64_t count) {
  std::lock_guard lock(mu_);
  delivered_ += static_cast<uint64_t>(count);
  Publish();
}

void Recorder::Publish() {
  health::Journal report{.enabled = true,
                         .capacity = parts_.capacity,
                         .recorded = recorded_,
                         .delivered = delivered_,
                         .dropped = dropped_};
  auto summary = parts_.store->Summarize();
  if (summary.ok()) {
    report.pending = summary->pending;
    report.oldest_pending = summary->oldest_pending;
  }
  // Nine tenths in integers: with a capacity of 100, 90 pending give 900 >= 900, 89 only 890.
  bool full = report.pending * 10 >= parts_.capacity * 9;
  report.nearly_full = full;
  health::SetJournal(std::move(report));
  if (full == nearly_full_) return;
  // Set before the Append below, whose own Publish then finds the crossing already noted;
  // otherwise the two would keep calling each other.
  nearly_full_ = full;
  if (!full) return;
  log::Warn()
      .Int("pending", summary->pending)
      .Int("capacity", parts_.capacity)
      .Msg("journal nearly full");
  TimePoint now = std::chrono::system_clock::now();
  Append(
      Entry{.time = now,
            .utc_offset = LocalOffset(now),
            .type = "journal_nearly_full",
            .members = MembersJSON({{"pending", summary->pending}, {"capacity", parts_.capacity}}),
            .late = parts_.reachable && !parts_.reachable()});
}

}  // namespace tarsel::journal
