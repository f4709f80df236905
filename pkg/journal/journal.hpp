// The events journal: what the terminal did on its own (offline decisions,
// faults, readers and chips coming and going, starts and stops, a wrong
// clock, alarms), kept on the terminal so that the site can learn it later.
//
// Every facility that has something to report calls Record(event) and goes
// on: recording never touches a door and never fails its caller. Whatever
// goes wrong inside the journal is the journal's to log and report.
//
// This header is the seam. The process-wide journal is installed with
// Install(); until one is installed (and in programs that never install one,
// such as most tests) Record hands events to nobody. Record may be called
// from any thread.
//
//   journal::Record({"reader_lost", "entry", {}});
//   journal::Record({"offline_decision", "exit",
//                    {{"granted", true}, {"reason", ""}, {"holder", "5bdc0e1f2a3b4c5d"}},
//                    {}, code});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::journal {

// A member's value on the wire: null, a boolean, an integer or a text.
using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::string>;

struct Member {
  std::string name;
  Value value;

  Member(std::string n, std::nullptr_t) : name(std::move(n)), value(nullptr) {}
  Member(std::string n, bool v) : name(std::move(n)), value(v) {}
  template <typename Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
  Member(std::string n, Int v) : name(std::move(n)), value(static_cast<std::int64_t>(v)) {}
  Member(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Member(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
};

struct Event {
  std::string type;                // "offline_decision", "reader_lost", ...
  std::string door;                // "entry", "exit", or empty: the whole terminal or the shared sensor
  std::vector<Member> members{};   // the type's own members, in wire order
  // When it happened; Record stamps the wall clock when it is not set.
  std::optional<std::chrono::system_clock::time_point> time{};
  // A scanned code for the site only: the journal seals it to the site's
  // certificate as the member "sealedCode", or drops it when no certificate
  // is set. It is never stored or sent in clear.
  std::string seal{};
};

// Where recorded events go. Implementations are thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Record(Event event) = 0;
};

// Makes `sink` the process-wide journal (null: none). Returns the previous one.
std::shared_ptr<Sink> Install(std::shared_ptr<Sink> sink);
// The process-wide journal, or null.
std::shared_ptr<Sink> Installed();

// Hands `event` to the process-wide journal, stamped with the wall clock when
// it carries no time. Without an installed journal the event goes nowhere.
void Record(Event event);

// The text of a side's number (1 entry, 2 exit) as an event's `door`.
inline const char* DoorName(int number) { return number == 2 ? "exit" : "entry"; }

// ---- The store behind the installed journal -------------------------------
//
// Events are kept with ids 1, 2, 3, ... without gaps within one journal (a
// store, named by a UUID made when it was created). The kept ids always form
// one run: events leave from the oldest end only. Delivery confirms a prefix:
// every event up to `delivered_up_to` is delivered, every later one pending.
//
// Appending at the capacity first removes delivered events (oldest first);
// when none is left it removes the oldest pending ones and appends, after the
// new event, one `events_dropped` event with their `count`, all in the same
// transaction.
//
// Backends: "sqlite:<file>" (journal_sqlite.cpp: WAL, synchronous=FULL, so a
// returned Append survives a crash and a power cut; the file and its side
// files are 0600 from their creation) and "memory" (the same behaviour,
// nothing kept). A store may be used from several threads at once.
//
// Errors: "can't open the journal %s: %w", "can't write the journal: %w",
// "can't read the journal: %w". An open that fails because the file is
// damaged carries ErrDamaged in its chain.

using TimePoint = std::chrono::system_clock::time_point;

// One event as the store keeps it.
struct Entry {
  int64_t id = 0;               // given by the store
  TimePoint time{};             // when it happened (milliseconds are kept)
  int32_t utc_offset = 0;       // the local offset then, in seconds east of UTC
  std::string type{};
  std::string door{};           // "entry", "exit" or ""
  std::string members{};        // the type's members as JSON object members: "granted":true,...
  bool late = false;            // recorded while the events service could not be reached
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Appended {
  int64_t id = 0;       // the new event's
  int64_t dropped = 0;  // pending events removed to make room (an events_dropped event follows)
};

struct Summary {
  std::string journal{};            // the store's UUID
  int64_t kept = 0;                 // events kept, delivered or not
  int64_t pending = 0;
  std::optional<TimePoint> oldest_pending{};
  int64_t delivered_up_to = 0;
  int64_t last_id = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // The UUID made when the store was created.
  virtual const std::string& Journal() const = 0;
  // Appends `entry` (its id is ignored), keeping at most `capacity` events.
  virtual helvox::Result<Appended> Append(const Entry& entry, int64_t capacity) = 0;
  // Up to `limit` kept events with ids above `after`, in id order.
  virtual helvox::Result<std::vector<Entry>> After(int64_t after, int64_t limit) = 0;
  // Marks every event up to `id` delivered (never goes back).
  virtual helvox::Error Confirm(int64_t id) = 0;
  virtual helvox::Result<Summary> Summarize() = 0;
};

// The open failed because the file is not a sound journal.
extern const helvox::Error ErrDamaged;

// Opens the store that `setting` names: "sqlite:<file>" or "memory"; a
// missing file is created (read-only: an error).
helvox::Result<std::shared_ptr<Store>> OpenJournal(std::string_view setting, bool read_only = false);
std::shared_ptr<Store> NewMemoryJournal();
helvox::Result<std::shared_ptr<Store>> OpenSqliteJournal(const std::string& file, bool read_only);

}  // namespace tarsel::journal
