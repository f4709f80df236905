// Local access rules: decisions the terminal can take by itself, without the
// events service. A per-holder passage count with a daily validity and a
// limit, a check that a token is a QR code, and a check of a registered
// user's validity period.
//
// The events service decides every code; these rules are consulted only for
// the decisions the terminal takes by itself while that service cannot be
// reached and offline decisions are on (pkg/offline).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/errors.hpp"

namespace tarsel::access {

// A point in time together with the zone offset it is written in, so that
// its calendar date is the one of its own zone.
// The instant counts nanoseconds since 1970: years 1678 to 2261.
struct Time {
  std::chrono::system_clock::time_point instant{};
  std::chrono::seconds offset{0};  // east of UTC
};

// `instant` as written in the zone `offset` east of UTC.
Time In(std::chrono::system_clock::time_point instant, std::chrono::seconds offset);
// `instant` as written in the local zone of the process (TZ).
Time Local(std::chrono::system_clock::time_point instant);
// Year-month-day in the time's own zone: 2024-02-22.
std::string DateText(const Time& t);
// RFC 3339 to the second in the time's own zone: 2024-02-22T10:11:12+01:00
// (Z for offset 0).
std::string FormatTime(const Time& t);

// Where "now" and "today" come from. The production clock reads the system
// clock and the local zone; tests fix both.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current time in the local zone.
  virtual Time Now() const = 0;
};

// The system clock in the process's local zone.
std::shared_ptr<const Clock> SystemClock();

// The holder's last recorded passage.
enum InOut : int32_t {
  INOUT_NONE = 0,
  INOUT_ENTRY = 1,
  INOUT_EXIT = 2,
};

// One holder's record: made on first use of its identifier, never removed.
struct Access {
  std::string Uid{};
  int64_t TotalEntries = 0;  // the limit of the count
  int64_t Entries = 0;       // the current count
  Time Date{};               // the date given when the record was made
  bool isAdmin = false;      // the admin flag given when the record was made
  ::tarsel::access::InOut InOut = INOUT_NONE;
};

inline const helvox::Error ErrDateOutOfRange = helvox::Error::New("date out of range");
inline const helvox::Error ErrMaxEntriesReached =
    helvox::Error::New("reached the maximum number of entries");

// The interface under which the rules object is handed out.
class Accesser {
 public:
  virtual ~Accesser() = default;
  // Counts an entry (when `record`) if today is `date` and the limit allows it.
  virtual helvox::Error Enter(const std::string& uid, const Time& date, int64_t total,
                              bool isAdmin, bool record) = 0;
  // Counts an exit (when `record`) if today is `date`. Exits have no limit.
  virtual helvox::Error Exit(const std::string& uid, const Time& date, int64_t total,
                             bool isAdmin, bool record) = 0;
  // Counts one registration if today is `date` and the count is below the limit.
  virtual helvox::Error Register(const std::string& uid, const Time& date, int64_t total,
                                 bool isAdmin) = 0;
};

// The rules object: one record per holder identifier in a map that is safe
// for concurrent use. Calls for one identifier are serialised on its record;
// calls for different identifiers run side by side.
class access : public Accesser {
 public:
  // A null clock means the system clock.
  explicit access(std::shared_ptr<const Clock> clock = nullptr);

  helvox::Error Enter(const std::string& uid, const Time& date, int64_t total, bool isAdmin,
                      bool record) override;
  helvox::Error Exit(const std::string& uid, const Time& date, int64_t total, bool isAdmin,
                     bool record) override;
  helvox::Error Register(const std::string& uid, const Time& date, int64_t total,
                         bool isAdmin) override;

  // A copy of the holder's record, taken under its lock; empty when the
  // identifier was never used.
  std::optional<Access> Find(const std::string& uid) const;
  // Puts back a holder's record as an earlier run left it (for a store that
  // keeps counts across restarts), replacing any record of that identifier.
  void Restore(const Access& record);

 private:
  struct Holder {
    std::mutex mu;  // serialises read-test-update of `record`
    Access record;
  };

  std::shared_ptr<Holder> lookup(const std::string& uid, const Time& date, int64_t total,
                                 bool isAdmin);
  // Empty when `date` is today; otherwise the reason, "date is not valid ...".
  std::string dateProblem(const Time& date) const;

  mutable std::shared_mutex mu_;  // guards the map, not the records
  std::unordered_map<std::string, std::shared_ptr<Holder>> m;
  std::shared_ptr<const Clock> clock_;
};

// A new rules object on the system clock (or the given one).
std::shared_ptr<Accesser> New(std::shared_ptr<const Clock> clock = nullptr);

// No error when the token is a QR code; otherwise "not smart qr".
helvox::Error CheckSmartQR(const helvox::model::Tag& tag);

// Identification from credentials is not done locally: always an empty text
// and no error.
helvox::Result<std::string> Identify(const helvox::model::Credentials& credentials);

// Whether a registered user may pass now: enabled, already active, not yet
// expired. Start and end dates that are absent or out of the Timestamp range
// are ignored.
helvox::Error RecordUser(const helvox::model::User& user, const Clock& clock = *SystemClock());

// Looks the user up in the user store and applies RecordUser.
helvox::Error RecordUid(const std::string& uid, const Clock& clock = *SystemClock());

// ---- the user store

// The query that lists every user: nothing set but the largest signed 32-bit limit.
inline constexpr uint32_t kAllUsersLimit = 2147483647;

// A store of registered users. The service has none; without one every
// listing fails with ErrNoDatabase.
class UserStore {
 public:
  virtual ~UserStore() = default;
  virtual helvox::Result<std::vector<helvox::model::User>> List(
      const helvox::model::Query& query) = 0;
};

inline const helvox::Error ErrNoDatabase =
    helvox::Error::New("database has not been instanciated");

// Installs (or, with null, removes) the process-wide user store. Users are
// matched to an identifier by their `code`.
void SetUserStore(std::shared_ptr<UserStore> store);

}  // namespace tarsel::access
