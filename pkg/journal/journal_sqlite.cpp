// The journal on an SQLite file.
//
// Schema version 1 (PRAGMA user_version):
//   events(id INTEGER PRIMARY KEY AUTOINCREMENT, time_ms, utc_offset, type, door, members, late)
//   meta(key TEXT PRIMARY KEY, value): "journal" (the UUID), "delivered_up_to"
// AUTOINCREMENT: an id is never given twice, even after the newest events
// were removed. One connection, guarded by a mutex; WAL with
// synchronous=FULL. The file is made with mode 0600 before SQLite opens it;
// SQLite gives its -wal and -shm files the mode of the database file.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "helvox/pkg/core/finally.hpp"
#include "helvox/pkg/core/uuid.hpp"
#include "pkg/journal/journal.hpp"
#include "pkg/sqlite/statement.hpp"

namespace tarsel::journal {

const helvox::Error ErrDamaged = sqlite::ErrDamaged;

namespace {

using helvox::Error;
using helvox::Errorf;
using helvox::Result;
using sqlite::Exec;
using sqlite::QueryInt;
using sqlite::Statement;

constexpr int kSchemaVersion = 1;

constexpr const char* kSchema = R"sql(
CREATE TABLE events(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time_ms INTEGER NOT NULL,
  utc_offset INTEGER NOT NULL,
  type TEXT NOT NULL,
  door TEXT NOT NULL,
  members TEXT NOT NULL,
  late INTEGER NOT NULL
);
CREATE TABLE meta(
  key TEXT PRIMARY KEY NOT NULL,
  value
) WITHOUT ROWID;
)sql";

int64_t Millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint FromMillis(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

std::string NewUuid() { return helvox::UUIDv4(); }

class SqliteJournal : public Store {
 public:
  SqliteJournal(sqlite3* db, std::string journal, int64_t delivered)
      : db_(db), journal_(std::move(journal)), delivered_(delivered) {}
  ~SqliteJournal() override { sqlite3_close_v2(db_); }

  const std::string& Journal() const override { return journal_; }

  Result<Appended> Append(const Entry& e, int64_t capacity) override {
    std::lock_guard lock(mu_);
    if (Error err = Exec(db_, "BEGIN IMMEDIATE")) return Written(err);
    bool committed = false;
    helvox::Finally rollback([&] {
      if (!committed) (void)Exec(db_, "ROLLBACK");
    });
    Appended out;
    auto dropped = MakeRoom(capacity);
    if (!dropped.ok()) return Written(dropped.error());
    out.dropped = *dropped;
    auto id = Insert(e);
    if (!id.ok()) return Written(id.error());
    out.id = *id;
    if (out.dropped > 0) {
      Entry note{.time = e.time,
                 .utc_offset = e.utc_offset,
                 .type = "events_dropped",
                 .members = "\"count\":" + std::to_string(out.dropped),
                 .late = e.late};
      if (auto noted = Insert(note); !noted.ok()) return Written(noted.error());
    }
    if (Error err = Exec(db_, "COMMIT")) return Written(err);
    committed = true;
    return out;
  }

  Result<std::vector<Entry>> After(int64_t after, int64_t limit) override {
    std::lock_guard lock(mu_);
    Statement s(db_,
                "SELECT id, time_ms, utc_offset, type, door, members, late FROM events "
                "WHERE id > ? ORDER BY id LIMIT ?");
    s.Bind(1, after).Bind(2, limit);
    std::vector<Entry> out;
    for (;;) {
      auto row = s.Step();
      if (!row.ok()) return Read(row.error());
      if (!*row) return out;
      out.push_back(Entry{.id = s.Int(0),
                          .time = FromMillis(s.Int(1)),
                          .utc_offset = static_cast<int32_t>(s.Int(2)),
                          .type = s.Text(3),
                          .door = s.Text(4),
                          .members = s.Text(5),
                          .late = s.Int(6) != 0});
    }
  }

  Error Confirm(int64_t id) override {
    std::lock_guard lock(mu_);
    if (id <= delivered_) return {};
    Statement s(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES('delivered_up_to', ?)");
    s.Bind(1, id);
    if (Error err = s.Run()) return Written(err);
    delivered_ = id;
    return {};
  }

  Result<Summary> Summarize() override {
    std::lock_guard lock(mu_);
    auto bounds = Bounds();
    if (!bounds.ok()) return Read(bounds.error());
    auto [first, last] = *bounds;
    Summary out{.journal = journal_, .delivered_up_to = delivered_};
    out.last_id = std::max(last, LastGiven());
    if (last == 0) return out;
    out.kept = last - first + 1;
    int64_t oldest = std::max(first, delivered_ + 1);
    out.pending = oldest <= last ? last - oldest + 1 : 0;
    if (out.pending > 0) {
      Statement s(db_, "SELECT time_ms FROM events WHERE id = ?");
      s.Bind(1, oldest);
      auto row = s.Step();
      if (!row.ok()) return Read(row.error());
      if (*row) out.oldest_pending = FromMillis(s.Int(0));
    }
    return out;
  }

 private:
  // The lowest and highest kept ids (0, 0 when empty). With mu_ held.
  Result<std::pair<int64_t, int64_t>> Bounds() {
    Statement s(db_, "SELECT MIN(id), MAX(id) FROM events");
    auto row = s.Step();
    if (!row.ok()) return row.error();
    if (!*row || s.Null(0)) return std::pair<int64_t, int64_t>{0, 0};
    return std::pair<int64_t, int64_t>{s.Int(0), s.Int(1)};
  }

  // The highest id ever given (kept by AUTOINCREMENT). With mu_ held.
  int64_t LastGiven() {
    auto seq = QueryInt(db_, "SELECT seq FROM sqlite_sequence WHERE name = 'events'");
    return seq.ok() ? *seq : 0;
  }

  // Removes events until one more fits (two when pending ones must go, for
  // the events_dropped note); returns how many pending ones went.
  Result<int64_t> MakeRoom(int64_t capacity) {
    auto bounds = Bounds();
    if (!bounds.ok()) return bounds.error();
    auto [first, last] = *bounds;
    int64_t kept = last == 0 ? 0 : last - first + 1;
    int64_t need = kept + 1 - capacity;
    if (need <= 0) return int64_t{0};
    // Delivered ones go first, a hundredth of the capacity at a time, so that
    // a full journal does not delete on every append.
    int64_t delivered = std::clamp(delivered_ - first + 1, int64_t{0}, kept);
    int64_t freed = std::min(delivered, std::max(need, capacity / 100));
    int64_t dropped = 0;
    if (freed < need) dropped = std::min(need - freed + 1, kept - freed);
    Statement s(db_, "DELETE FROM events WHERE id < ?");
    s.Bind(1, first + freed + dropped);
    if (Error err = s.Run()) return err;
    return dropped;
  }

  Result<int64_t> Insert(const Entry& e) {
    Statement s(db_,
                "INSERT INTO events(time_ms, utc_offset, type, door, members, late) "
                "VALUES(?, ?, ?, ?, ?, ?)");
    s.Bind(1, Millis(e.time)).Bind(2, e.utc_offset).Bind(3, e.type).Bind(4, e.door);
    s.Bind(5, e.members).Bind(6, e.late ? 1 : 0);
    if (Error err = s.Run()) return err;
    return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
  }

  static Error Written(const Error& err) { return Errorf("can't write the journal: %w", err); }
  static Error Read(const Error& err) { return Errorf("can't read the journal: %w", err); }

  std::mutex mu_;
  sqlite3* db_;
  std::string journal_;
  int64_t delivered_;  // guarded by mu_
};

Result<std::string> MetaText(sqlite3* db, const char* key) {
  Statement s(db, "SELECT value FROM meta WHERE key = ?");
  s.Bind(1, std::string_view(key));
  auto row = s.Step();
  if (!row.ok()) return row.error();
  return *row ? s.Text(0) : std::string();
}

// Creates the tables of a new journal, or checks an old one.
Error Migrate(sqlite3* db, bool read_only) {
  auto version = QueryInt(db, "PRAGMA user_version");
  if (!version.ok()) return version.error();
  if (*version > kSchemaVersion) {
    return Errorf("schema version %d is newer than this program's (%d)", static_cast<int>(*version),
                  kSchemaVersion);
  }
  if (*version == kSchemaVersion) return {};
  auto tables = QueryInt(db, "SELECT COUNT(*) FROM sqlite_master");
  if (!tables.ok()) return tables.error();
  // Version 0 with tables: somebody else's database, not an empty file.
  if (*tables > 0) return Errorf("%w: tables without a journal schema", ErrDamaged);
  if (read_only) return Error::New("no journal yet");
  if (Error err = Exec(db, "BEGIN IMMEDIATE")) return err;
  Error err = Exec(db, kSchema);
  if (!err) {
    Statement s(db, "INSERT INTO meta(key, value) VALUES('journal', ?), ('delivered_up_to', 0)");
    s.Bind(1, NewUuid());
    err = s.Run();
  }
  if (!err) err = Exec(db, "PRAGMA user_version = 1");
  if (!err) err = Exec(db, "COMMIT");
  if (err) (void)Exec(db, "ROLLBACK");
  return err;
}

Error Configure(sqlite3* db, bool read_only) {
  int defensive = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &defensive);
  sqlite3_busy_timeout(db, 2000);  // `tarsel journal` reads beside the service
  if (!read_only) {
    auto mode = QueryInt(db, "PRAGMA journal_mode=WAL");
    if (!mode.ok()) return mode.error();
    if (Error err = Exec(db, "PRAGMA synchronous=FULL")) return err;
  }
  Statement check(db, "PRAGMA quick_check");
  auto row = check.Step();
  if (!row.ok()) return row.error();
  if (!*row || check.Text(0) != "ok") {
    return Errorf("%w: integrity check: %s", ErrDamaged, check.Text(0));
  }
  return Migrate(db, read_only);
}

// Makes the file with mode 0600 when it is missing, so that neither it nor
// the side files SQLite derives from it are ever readable by others.
Error PreCreate(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("%s", std::strerror(errno));
  ::close(fd);
  return {};
}

}  // namespace

Result<std::shared_ptr<Store>> OpenSqliteJournal(const std::string& file, bool read_only) {
  auto fail = [&](const Error& err) -> Result<std::shared_ptr<Store>> {
    return Errorf("can't open the journal %s: %w", file, err);
  };
  if (!read_only) {
    if (Error err = PreCreate(file)) return fail(err);
  }
  sqlite3* db = nullptr;
  int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Error err = rc == SQLITE_OK ? Configure(db, read_only) : sqlite::ErrorOf(db, rc);
  std::string journal;
  int64_t delivered = 0;
  if (!err) {
    auto uuid = MetaText(db, "journal");
    auto up_to = MetaText(db, "delivered_up_to");
    if (!uuid.ok() || !up_to.ok()) {
      err = uuid.ok() ? up_to.error() : uuid.error();
    } else if (uuid->size() != 36) {
      err = Errorf("%w: no journal UUID", ErrDamaged);
    } else {
      journal = *uuid;
      delivered = std::strtoll(up_to->c_str(), nullptr, 10);
    }
  }
  if (err) {
    sqlite3_close_v2(db);
    return fail(err);
  }
  return std::shared_ptr<Store>(std::make_shared<SqliteJournal>(db, journal, delivered));
}

Result<std::shared_ptr<Store>> OpenJournal(std::string_view setting, bool read_only) {
  if (setting == "memory") return NewMemoryJournal();
  constexpr std::string_view kSqlite = "sqlite:";
  if (setting.starts_with(kSqlite) && setting.size() > kSqlite.size()) {
    return OpenSqliteJournal(std::string(setting.substr(kSqlite.size())), read_only);
  }
  return Errorf("can't open the journal %s: want \"sqlite:<file>\" or \"memory\"",
                std::string(setting));
}

}  // namespace tarsel::journal
