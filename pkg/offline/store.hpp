// The offline store: what the terminal remembers of the events service's
// answers, the passage counts of the decisions it takes by itself and the
// journal of those decisions. Codes never reach it: holders are keyed hashes
// (holder.hpp).
//
//   auto store = offline::OpenStore("sqlite:/var/lib/Orbin/oxa/offline.db");
//   if (!store) log::Error().Err(store.error()).Msg("offline decisions disabled");
//
// Backends: "sqlite:<file>" (the real one: WAL, schema versioned through
// PRAGMA user_version, defensive mode, integrity checked at open) and
// "memory" (the same behaviour, nothing kept; for tests and tools).
//
// A store may be used from several threads at once. Every write is one
// transaction: after a call has returned without error its change survives a
// crash of the process (SIGKILL included). The SQLite store does not wait for
// the disk on a write (WAL with synchronous=NORMAL): what a power cut or a
// crash of the system can lose is what was written since the last
// Checkpoint, which its user runs off the path to the door.
//
// Every file of the SQLite store (the database, its -wal and -shm) is made
// with mode 0600 whatever the umask; Close folds the WAL back into the
// database and removes it.
//
// Errors: "can't open the offline database %s: %w" (missing folder, not a
// database, corrupt, schema newer than this program), "can't write the offline
// database: %w" (full disk and the like), "can't read the offline database: %w".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/errors.hpp"

namespace tarsel::offline {

using TimePoint = std::chrono::system_clock::time_point;

// A grant of the events service, as remembered.
struct Grant {
  std::string holder{};  // the keyed hash of the code (64 hex digits)
  TimePoint at{};        // when the service granted it
  int side = 1;          // the reader that asked: 1 entry, 2 exit
  std::string output{};  // the answer's action output ("1" or "2")
  // The answer's holder record, reduced to what the validity check reads
  // (id, enabled, start and end dates, admin level): no photo, no credentials.
  std::optional<helvox::model::User> user{};
  friend bool operator==(const Grant&, const Grant&) = default;
};

// One holder's passage count on one local day.
struct Count {
  std::string holder{};
  std::string day{};  // local date, 2026-01-02
  int64_t entries = 0;
  int32_t inout = 0;  // last passage: 0 none, 1 entry, 2 exit
  friend bool operator==(const Count&, const Count&) = default;
};

// One decision the terminal took by itself.
struct JournalEntry {
  int64_t id = 0;  // given by the store, rising
  TimePoint at{};
  int side = 1;
  std::string holder{};
  bool granted = false;
  std::string reason{};
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// Bounds of what the store keeps; Prune applies them.
struct Limits {
  std::chrono::seconds grant_age{72 * 3600};  // older grants are useless
  std::chrono::seconds journal_age{90 * 86400};
  int64_t journal_entries = 100000;
};

struct Size {
  int64_t grants = 0;
  int64_t journal = 0;
  int64_t bytes = 0;  // the database's files together (0 in memory)
};

class Store {
 public:
  virtual ~Store() = default;

  // Remembers a grant, replacing an earlier one of the same holder.
  virtual helvox::Error Remember(const Grant& grant) = 0;
  // Forgets the holder's grant (no error when there was none).
  virtual helvox::Error Forget(std::string_view holder) = 0;
  virtual helvox::Result<std::optional<Grant>> FindGrant(std::string_view holder) = 0;

  // The holder's count on `day`; nothing when it has none.
  virtual helvox::Result<std::optional<Count>> FindCount(std::string_view holder,
                                                         std::string_view day) = 0;
  // Appends `entry` (its id is ignored) and, when given, saves `count`, in one
  // transaction; returns the entry's id.
  virtual helvox::Result<int64_t> Record(const JournalEntry& entry,
                                         const std::optional<Count>& count) = 0;
  // The journal, oldest first.
  virtual helvox::Result<std::vector<JournalEntry>> Journal() = 0;

  // Drops grants older than the limit, counts of days before `today`, and
  // journal entries beyond the age and number limits (oldest first).
  virtual helvox::Error Prune(TimePoint now, std::string_view today, const Limits& limits) = 0;
  virtual helvox::Result<Size> Measure() = 0;

  // The wall clock's high-water mark as last saved (nothing before the first
  // save), and the latest time of any grant or journal entry (nothing in an
  // empty store).
  virtual helvox::Result<std::optional<TimePoint>> HighWater() = 0;
  virtual helvox::Error SaveHighWater(TimePoint at) = 0;
  virtual helvox::Result<std::optional<TimePoint>> Latest() = 0;

  // Makes every write so far durable (syncs the WAL; once the WAL is long,
  // copies it into the database and starts it again), without holding up
  // writers meanwhile. Takes as long as the disk needs: not for the path to
  // the door.
  virtual helvox::Error Checkpoint() { return {}; }
  // Checkpoints and closes the store; every later call fails ("can't ... the
  // offline database: closed"). Harmless when called again.
  virtual helvox::Error Close() { return {}; }
};

// Opens the store that `setting` names: "sqlite:<file>" or "memory". The
// SQLite file and its folder must be writable unless `read_only`; a missing
// file is created then (read-only: an error).
helvox::Result<std::shared_ptr<Store>> OpenStore(std::string_view setting, bool read_only = false);

std::shared_ptr<Store> NewMemoryStore();
helvox::Result<std::shared_ptr<Store>> OpenSqliteStore(const std::string& file, bool read_only);

}  // namespace tarsel::offline
