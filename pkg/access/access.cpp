/*
 * Decides passages from counts kept in memory and checks users against their own validity dates.
 * Enter, Exit and Register each get the identifier's holder from lookup, lock it, then test and
 * change its record under that lock. The map lock is released before a record lock is taken, so
 * waiting for one holder does not block the map. RecordUid works apart from the counts: it lists
 * the users of the installed store, picks one by code and hands it to RecordUser.
 */
#include "pkg/access/access.hpp"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <ctime>
#include <utility>

#include "helvox/pkg/core/once.hpp"
#include "helvox/pkg/log/log.hpp"

namespace tarsel::access {
namespace log = helvox::log;
using helvox::Error;
using helvox::Errorf;
using helvox::Result;
using helvox::model::User;
using std::chrono::system_clock;

// ---- time

Time In(system_clock::time_point instant, std::chrono::seconds offset) { return {instant, offset}; }

// The offset is taken for this very instant, so in a zone with summer time a January and a July
// date get different offsets.
Time Local(system_clock::time_point instant) {
  time_t secs = std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
  struct tm tm {};
  localtime_r(&secs, &tm);
  return {instant, std::chrono::seconds(tm.tm_gmtoff)};
}

namespace {

// The wall-clock reading of `t` in its own zone, as if it were UTC.
std::chrono::sys_seconds WallClock(const Time& t) {
  // Rounds down, not towards zero: half a second before 1970 becomes -1 and so still falls in
  // 1969.
  return std::chrono::floor<std::chrono::seconds>(t.instant) + t.offset;
}

// Splits the absolute value so that the sign is written once: -12600 gives 3 hours and 1800 / 60 =
// 30 minutes, "-03:30".
std::string ZoneText(std::chrono::seconds offset) {
  long s = static_cast<long>(offset.count());
  if (s == 0) return "Z";
  long a = s < 0 ? -s : s;
  return fmt::format("{}{:02}:{:02}", s < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

class SystemClockImpl : public Clock {
 public:
  Time Now() const override { return Local(system_clock::now()); }
};

}  // namespace

std::string DateText(const Time& t) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(WallClock(t))};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string FormatTime(const Time& t) {
  auto wall = WallClock(t);
  auto day = std::chrono::floor<std::chrono::days>(wall);
  std::chrono::hh_mm_ss tod{wall - day};
  return fmt::format("{}T{:02}:{:02}:{:02}{}", DateText(t), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), ZoneText(t.offset));
}

std::shared_ptr<const Clock> SystemClock() {
  // Allocated once and never deleted, so the clock stays usable while other statics are destroyed
  // at exit.
  static const auto* clock = new std::shared_ptr<const Clock>(std::make_shared<SystemClockImpl>());
  return *clock;
}

// ---- passage counts

namespace {

// The info entry every Enter and Exit starts with, from the stored record.
log::Event StartEntry(const Access& a) {
  auto entry = log::Info();
  entry.Str("Uid", a.Uid)
      .Int("TotalEntries", a.TotalEntries)
      .Str("Date", FormatTime(a.Date))
      .Str("isAdmin", a.isAdmin ? "true" : "false");
  return entry;
}

void Finish(log::Event& entry, const Access& a, std::string_view message) {
  entry.Int("Entries", a.Entries).Int("InOut", a.InOut).Msg(message);
}

Error DateOutOfRange(log::Event& entry, const std::string& why) {
  entry.Str("error", why).Msg("date out of range");
  return ErrDateOutOfRange;
}

}  // namespace

access::access(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()) {}

// Date, total and isAdmin only fill a new record. For a known identifier they are ignored here, so
// the first limit stays in force until Restore replaces the record.
std::shared_ptr<access::Holder> access::lookup(const std::string& uid, const Time& date,
                                               int64_t total, bool isAdmin) {
  {
    std::shared_lock lock(mu_);
    if (auto it = m.find(uid); it != m.end()) return it->second;
  }
  auto fresh = std::make_shared<Holder>();
  fresh->record = Access{uid, total, 0, date, isAdmin, INOUT_NONE};
  std::unique_lock lock(mu_);
  // A racing first call may have stored its record meanwhile: that one stays.
  return m.try_emplace(uid, std::move(fresh)).first->second;
}

// Each date is read in its own zone, so equal instants can differ: 23:30Z on 22 February is
// already the 23rd for a clock at +01:00.
std::string access::dateProblem(const Time& date) const {
  std::string today = DateText(clock_->Now());
  std::string given = DateText(date);
  if (today == given) return "";
  return fmt::sprintf("date is not valid should be %s, not %s", today, given);
}

Error access::Enter(const std::string& uid, const Time& date, int64_t total, bool isAdmin,
                    bool record) {
  auto holder = lookup(uid, date, total, isAdmin);
  std::lock_guard lock(holder->mu);
  Access& a = holder->record;
  auto entry = StartEntry(a);
  // The flag of this call decides, not the stored one. An admin is counted whatever the date, the
  // limit and `record` say.
  if (isAdmin) {
    ++a.Entries;
    a.InOut = INOUT_ENTRY;
    Finish(entry, a, "Admin entered");
    return {};
  }
  if (auto why = dateProblem(date); !why.empty()) return DateOutOfRange(entry, why);
  // With a limit of 2, two entries in a row bring the count to 2 and the third is refused; an exit
  // lowers it to 1 and the next entry passes.
  if (a.InOut == INOUT_ENTRY && a.Entries >= a.TotalEntries) {
    entry.Str("error", fmt::sprintf("user has reached the maximum number of entries: %d",
                                    a.TotalEntries))
        .Msg("reached the maximum number of entries");
    return ErrMaxEntriesReached;
  }
  if (record) {
    ++a.Entries;
    a.InOut = INOUT_ENTRY;
    Finish(entry, a, "User entered");
  }
  return {};
}

Error access::Exit(const std::string& uid, const Time& date, int64_t total, bool isAdmin,
                   bool record) {
  auto holder = lookup(uid, date, total, isAdmin);
  std::lock_guard lock(holder->mu);
  Access& a = holder->record;
  auto entry = StartEntry(a);
  if (isAdmin) {
    --a.Entries;  // an admin's count may go below zero
    a.InOut = INOUT_EXIT;
    Finish(entry, a, "Admin exited");
    return {};
  }
  if (auto why = dateProblem(date); !why.empty()) return DateOutOfRange(entry, why);
  if (record) {
    // An exit without a counted entry leaves 0, not -1, which would allow an extra entry later.
    if (--a.Entries < 0) a.Entries = 0;
    a.InOut = INOUT_EXIT;
    Finish(entry, a, "User exited");
  }
  return {};
}

// Shares the count with Enter and Exit but leaves InOut alone. Admins skip both checks; for others
// the limit is tested whatever the last passage was.
Error access::Register(const std::string& uid, const Time& date, int64_t total, bool isAdmin) {
  auto holder = lookup(uid, date, total, isAdmin);
  std::lock_guard lock(holder->mu);
  Access& a = holder->record;
  if (!isAdmin) {
    if (auto why = dateProblem(date); !why.empty()) return Error::New(why);
    if (a.Entries >= a.TotalEntries) {
      return Error::New("user has reached the maximum number of entries");
    }
  }
  ++a.Entries;
  return {};
}

std::optional<Access> access::Find(const std::string& uid) const {
  std::shared_ptr<Holder> holder;
  {
    std::shared_lock lock(mu_);
    auto it = m.find(uid);
    if (it == m.end()) return std::nullopt;
    holder = it->second;
  }
  std::lock_guard lock(holder->mu);
  return holder->record;
}

// Swaps in a new holder instead of writing into the old one; a call still working on the old
// holder finishes on that one.
void access::Restore(const Access& record) {
  auto fresh = std::make_shared<Holder>();
  fresh->record = record;
  std::unique_lock lock(mu_);
  m.insert_or_assign(record.Uid, std::move(fresh));
}

std::shared_ptr<Accesser> New(std::shared_ptr<const Clock> clock) {
  return std::make_shared<access>(std::move(clock));
}

// ---- tokens and users

Error CheckSmartQR(const helvox::model::Tag& tag) {
  if (tag.type == helvox::model::TAG_TYPE_BARCODE_QR_CODE) return {};
  return Error::New("not smart qr");
}

Result<std::string> Identify(const helvox::model::Credentials&) { return std::string(); }

namespace {

// Orders a Timestamp against an instant without converting it to
// nanoseconds, which would overflow for dates beyond the years 1678-2262.
int Compare(const helvox::model::Timestamp& ts, system_clock::time_point t) {
  // Rounding down keeps the nanoseconds between 0 and 999999999, also before 1970: -0.25 s becomes
  // -1 s and 750000000 ns, so seconds can be compared first and nanoseconds only on a tie.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t s = secs.time_since_epoch().count();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  if (ts.seconds != s) return ts.seconds < s ? -1 : 1;
  if (ts.nanos != ns) return ts.nanos < ns ? -1 : 1;
  return 0;
}

// Must be tested before a date is dereferenced, since the reference may be null.
bool Applies(const helvox::model::Ref<helvox::model::Timestamp>& ts) {
  return ts && helvox::model::IsValid(*ts);
}

struct UserStoreSlot {
  std::mutex mu;
  std::shared_ptr<UserStore> store;
};

UserStoreSlot& Slot() { return helvox::Singleton<UserStoreSlot>(); }

Result<std::vector<User>> getUsers() {
  std::shared_ptr<UserStore> store;
  {
    std::lock_guard lock(Slot().mu);
    // The copy keeps the store alive after the lock is released, so List runs unlocked and
    // SetUserStore can swap the store meanwhile.
    store = Slot().store;
  }
  if (!store) return ErrNoDatabase;
  helvox::model::Query query;
  query.limit = kAllUsersLimit;
  return store->List(query);
}

Result<User> getUser(const std::string& uid) {
  auto users = getUsers();
  if (!users) return Errorf("error getting users: %w", users.error());
  for (auto& user : *users) {
    // The first user with this code wins. Moving it out is fine because the list is local and ends
    // here.
    if (user.code == uid) return std::move(user);
  }
  return Error::New("user not registered");
}

}  // namespace

Error RecordUser(const User& user, const Clock& clock) {
  if (!user.enabled) return Error::New("user is not enabled");
  auto now = clock.Now().instant;
  // Both bounds are inclusive: a start or end equal to now compares as 0 and passes.
  if (Applies(user.date_start) && Compare(*user.date_start, now) > 0) {
    return Error::New("user is not active");
  }
  if (Applies(user.date_end) && Compare(*user.date_end, now) < 0) {
    return Error::New("user is expired");
  }
  return {};
}

Error RecordUid(const std::string& uid, const Clock& clock) {
  auto user = getUser(uid);
  if (!user) return Errorf("error searching user: %w", user.error());
  return RecordUser(*user, clock);
}

void SetUserStore(std::shared_ptr<UserStore> store) {
  // A replaced store that nobody else holds is destroyed under this lock, so its destructor must
  // not call back into SetUserStore or the look-ups.
  std::lock_guard lock(Slot().mu);
  Slot().store = std::move(store);
}

}  // namespace tarsel::access
