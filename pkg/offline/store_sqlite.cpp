// The offline store on an SQLite file.
//
// Schema version 2 (PRAGMA user_version):
//   grants(holder BLOB PRIMARY KEY, at_ms, side, output, user_json)
//   counts(holder BLOB, day TEXT, entries, inout, PRIMARY KEY(holder, day))
//   journal(id INTEGER PRIMARY KEY AUTOINCREMENT, at_ms, side, holder BLOB, granted, reason)
//   meta(key TEXT PRIMARY KEY, value INTEGER): "high_water_ms" (added in 2)
// Holders are stored as their 32 hash bytes. One connection for reading and
// writing, guarded by a mutex: WAL with synchronous=NORMAL, so a returned
// write is in the WAL (it survives a crash of the process) without waiting
// for the disk, and no automatic checkpoint, which would wait for the disk in
// the middle of a write.
//
// Checkpoint makes the writes so far durable by syncing the WAL through a
// descriptor of its own, which holds no lock of SQLite or of this store: a
// write goes on meanwhile. Only once the WAL holds kCheckpointFrames frames is
// it copied into the database (a second connection: sync the WAL, copy, sync
// the database) and started again. The first write into a WAL started again
// syncs its header and so waits for the disk; Checkpoint makes that write
// itself at once (it counts the checkpoint in `meta`), so that it is not the
// next decision's.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "helvox/model/json.hpp"
#include "helvox/pkg/core/finally.hpp"
#include "pkg/offline/holder.hpp"
#include "pkg/offline/store.hpp"
#include "pkg/sqlite/statement.hpp"

namespace tarsel::offline {
namespace {

using helvox::Error;
using helvox::Errorf;
using helvox::Result;
using sqlite::Exec;
using sqlite::QueryInt;
using sqlite::Statement;

constexpr int kSchemaVersion = 2;

// The WAL's length (in pages) from which Checkpoint copies it into the
// database and starts it again: about 4 MiB, some 250 decisions.
constexpr int kCheckpointFrames = 1000;

// Runs inside the transaction that Migrate opens, so it must hold no BEGIN or COMMIT. The journal
// keeps its rowid because AUTOINCREMENT needs one, which also keeps deleted ids from being used
// again. A NULL user_json marks a grant whose answer had no holder record.
constexpr const char* kSchema = R"sql(
CREATE TABLE grants(
  holder BLOB PRIMARY KEY NOT NULL,
  at_ms INTEGER NOT NULL,
  side INTEGER NOT NULL,
  output TEXT NOT NULL,
  user_json TEXT
) WITHOUT ROWID;
CREATE TABLE counts(
  holder BLOB NOT NULL,
  day TEXT NOT NULL,
  entries INTEGER NOT NULL,
  inout INTEGER NOT NULL,
  PRIMARY KEY(holder, day)
) WITHOUT ROWID;
CREATE TABLE journal(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at_ms INTEGER NOT NULL,
  side INTEGER NOT NULL,
  holder BLOB NOT NULL,
  granted INTEGER NOT NULL,
  reason TEXT NOT NULL
);
CREATE INDEX journal_at ON journal(at_ms);
)sql";

// What version 2 adds to version 1.
constexpr const char* kSchema2 = R"sql(
CREATE TABLE meta(
  key TEXT PRIMARY KEY NOT NULL,
  value INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

// Cuts off what is below a millisecond, so a time read back may be slightly earlier than the one
// saved and need not compare equal to it.
int64_t Millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint FromMillis(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

std::string UserJSON(const helvox::model::User& user) { return helvox::model::ToJSON(user); }

int64_t FileBytes(const std::string& path) {
  struct stat st {};
  // A file that isn't there counts as 0 bytes, which is normal for the -wal and -shm files when no
  // connection is using them.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

class SqliteStore : public Store {
 public:
  SqliteStore(sqlite3* db, sqlite3* checkpointer, std::string file, bool has_meta)
      : db_(db), checkpointer_(checkpointer), file_(std::move(file)), has_meta_(has_meta) {
    if (!checkpointer_) return;
    sqlite3_wal_hook(db_, &SqliteStore::Committed, this);
    wal_fd_ = ::open((file_ + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~SqliteStore() override { (void)Close(); }

  Error Checkpoint() override {
    {
      std::lock_guard lock(checkpoint_mu_);
      if (!checkpointer_) return {};
      if (wal_fd_ >= 0 && ::fdatasync(wal_fd_) != 0) {
        return Written(Errorf("can't sync the WAL: %s", std::strerror(errno)));
      }
      if (wal_fd_ >= 0 && wal_frames_.load() < kCheckpointFrames) return {};
      int log = 0, copied = 0;
      int rc = sqlite3_wal_checkpoint_v2(checkpointer_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log,
                                         &copied);
      if (rc == SQLITE_BUSY) return {};  // the next one catches up
      if (rc != SQLITE_OK) return Written(sqlite::ErrorOf(checkpointer_, rc));
      if (log <= 0 || copied != log) return {};  // a reader still needs the WAL
    }
    return RestartWal();
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (!db_) return {};
    {
      std::lock_guard ckpt(checkpoint_mu_);
      sqlite3_close_v2(checkpointer_);
      checkpointer_ = nullptr;
      if (wal_fd_ >= 0) ::close(wal_fd_);
      wal_fd_ = -1;
    }
    // The last connection to close folds the WAL into the database and
    // removes it (and the -shm) when no other process has the file open.
    Error err = Exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
    int rc = sqlite3_close_v2(db_);
    db_ = nullptr;
    if (!err && rc != SQLITE_OK) err = Error::New(sqlite3_errstr(rc));
    return err ? Errorf("can't close the offline database: %w", err) : Error();
  }

  Error Remember(const Grant& g) override {
    std::lock_guard lock(mu_);
    if (!db_) return Written(kClosed);
    Statement s(db_,
                "INSERT OR REPLACE INTO grants(holder, at_ms, side, output, user_json) "
                "VALUES(?, ?, ?, ?, ?)");
    s.BindBlob(1, FromHex(g.holder)).Bind(2, Millis(g.at)).Bind(3, g.side).Bind(4, g.output);
    if (g.user) {
      s.Bind(5, UserJSON(*g.user));
    } else {
      s.BindNull(5);
    }
    return Written(s.Run());
  }

  Error Forget(std::string_view holder) override {
    std::lock_guard lock(mu_);
    if (!db_) return Written(kClosed);
    Statement s(db_, "DELETE FROM grants WHERE holder = ?");
    s.BindBlob(1, FromHex(holder));
    return Written(s.Run());
  }

  Result<std::optional<Grant>> FindGrant(std::string_view holder) override {
    std::lock_guard lock(mu_);
    if (!db_) return Read(kClosed);
    Statement s(db_, "SELECT at_ms, side, output, user_json FROM grants WHERE holder = ?");
    s.BindBlob(1, FromHex(holder));
    auto row = s.Step();
    if (!row.ok()) return Read(row.error());
    if (!*row) return std::optional<Grant>();
    Grant g{.holder = std::string(holder),
            .at = FromMillis(s.Int(0)),
            .side = static_cast<int>(s.Int(1)),
            .output = s.Text(2)};
    if (!s.Null(3)) {
      helvox::model::User user;
      if (Error err = helvox::model::FromJSON(s.Text(3), &user)) {
        return Read(Errorf("holder record: %w", err));
      }
      g.user = std::move(user);
    }
    return std::optional<Grant>(std::move(g));
  }

  Result<std::optional<Count>> FindCount(std::string_view holder, std::string_view day) override {
    std::lock_guard lock(mu_);
    if (!db_) return Read(kClosed);
    Statement s(db_, "SELECT entries, inout FROM counts WHERE holder = ? AND day = ?");
    s.BindBlob(1, FromHex(holder)).Bind(2, day);
    auto row = s.Step();
    if (!row.ok()) return Read(row.error());
    if (!*row) return std::optional<Count>();
    return std::optional<Count>(Count{.holder = std::string(holder),
                                      .day = std::string(day),
                                      .entries = s.Int(0),
                                      .inout = static_cast<int32_t>(s.Int(1))});
  }

  Result<int64_t> Record(const JournalEntry& e, const std::optional<Count>& count) override {
    std::lock_guard lock(mu_);
    if (!db_) return Written(kClosed);
    if (Error err = Exec(db_, "BEGIN IMMEDIATE")) return Written(err);
    bool committed = false;
    helvox::Finally rollback([&] {
      if (!committed) (void)Exec(db_, "ROLLBACK");
    });
    Statement s(db_,
                "INSERT INTO journal(at_ms, side, holder, granted, reason) VALUES(?, ?, ?, ?, ?)");
    s.Bind(1, Millis(e.at)).Bind(2, e.side).BindBlob(3, FromHex(e.holder));
    s.Bind(4, e.granted ? 1 : 0).Bind(5, e.reason);
    if (Error err = s.Run()) return Written(err);
    int64_t id = sqlite3_last_insert_rowid(db_);
    if (count) {
      Statement c(db_,
                  "INSERT OR REPLACE INTO counts(holder, day, entries, inout) VALUES(?, ?, ?, ?)");
      c.BindBlob(1, FromHex(count->holder)).Bind(2, count->day);
      c.Bind(3, count->entries).Bind(4, count->inout);
      if (Error err = c.Run()) return Written(err);
    }
    if (Error err = Exec(db_, "COMMIT")) return Written(err);
    committed = true;
    return id;
  }

  Result<std::vector<JournalEntry>> Journal() override {
    std::lock_guard lock(mu_);
    if (!db_) return Read(kClosed);
    Statement s(db_, "SELECT id, at_ms, side, holder, granted, reason FROM journal ORDER BY id");
    std::vector<JournalEntry> out;
    for (;;) {
      auto row = s.Step();
      if (!row.ok()) return Read(row.error());
      if (!*row) return out;
      out.push_back(JournalEntry{.id = s.Int(0),
                                 .at = FromMillis(s.Int(1)),
                                 .side = static_cast<int>(s.Int(2)),
                                 .holder = ToHex(s.Blob(3)),
                                 .granted = s.Int(4) != 0,
                                 .reason = s.Text(5)});
    }
  }

  Error Prune(TimePoint now, std::string_view today, const Limits& limits) override {
    std::lock_guard lock(mu_);
    if (!db_) return Written(kClosed);
    Statement grants(db_, "DELETE FROM grants WHERE at_ms < ?");
    grants.Bind(1, Millis(now - limits.grant_age));
    Statement counts(db_, "DELETE FROM counts WHERE day < ?");
    counts.Bind(1, today);
    Statement old(db_, "DELETE FROM journal WHERE at_ms < ?");
    old.Bind(1, Millis(now - limits.journal_age));
    Statement many(db_, "DELETE FROM journal WHERE id <= (SELECT MAX(id) FROM journal) - ?");
    many.Bind(1, limits.journal_entries);
    for (Statement* s : {&grants, &counts, &old, &many}) {
      if (Error err = s->Run()) return Written(err);
    }
    return {};
  }

  Result<std::optional<TimePoint>> HighWater() override {
    std::lock_guard lock(mu_);
    if (!db_) return Read(kClosed);
    if (!has_meta_) return std::optional<TimePoint>();
    Statement s(db_, "SELECT value FROM meta WHERE key = 'high_water_ms'");
    auto row = s.Step();
    if (!row.ok()) return Read(row.error());
    if (!*row) return std::optional<TimePoint>();
    return std::optional<TimePoint>(FromMillis(s.Int(0)));
  }

  Error SaveHighWater(TimePoint at) override {
    std::lock_guard lock(mu_);
    if (!db_) return Written(kClosed);
    Statement s(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES('high_water_ms', ?)");
    s.Bind(1, Millis(at));
    return Written(s.Run());
  }

  Result<std::optional<TimePoint>> Latest() override {
    std::lock_guard lock(mu_);
    if (!db_) return Read(kClosed);
    Statement s(db_,
                "SELECT MAX(m) FROM (SELECT MAX(at_ms) AS m FROM grants "
                "UNION ALL SELECT MAX(at_ms) FROM journal)");
    auto row = s.Step();
    if (!row.ok()) return Read(row.error());
    if (!*row || s.Null(0)) return std::optional<TimePoint>();
    return std::optional<TimePoint>(FromMillis(s.Int(0)));
  }

  Result<Size> Measure() override {
    std::lock_guard lock(mu_);
    if (!db_) return Read(kClosed);
    auto grants = QueryInt(db_, "SELECT COUNT(*) FROM grants");
    if (!grants.ok()) return Read(grants.error());
    auto journal = QueryInt(db_, "SELECT COUNT(*) FROM journal");
    if (!journal.ok()) return Read(journal.error());
    int64_t bytes = FileBytes(file_) + FileBytes(file_ + "-wal") + FileBytes(file_ + "-shm");
    return Size{.grants = *grants, .journal = *journal, .bytes = bytes};
  }

 private:
  // Passes success through unchanged, so the result of Run can be wrapped without a test. Read
  // always builds an error and is called only once something has failed.
  static Error Written(const Error& err) {
    return err ? Errorf("can't write the offline database: %w", err) : Error();
  }
  static Error Read(const Error& err) { return Errorf("can't read the offline database: %w", err); }

  inline static const Error kClosed = Error::New("closed");

  // After every commit of db_: the frames now in the WAL.
  static int Committed(void* self, sqlite3*, const char*, int frames) {
    static_cast<SqliteStore*>(self)->wal_frames_.store(frames);
    return SQLITE_OK;
  }

  // The WAL has been copied into the database: one small write starts it
  // again now and pays for the sync of its new header.
  Error RestartWal() {
    std::lock_guard lock(mu_);
    if (!db_) return Written(kClosed);
    return Written(Exec(db_,
                        "INSERT OR REPLACE INTO meta(key, value) VALUES('checkpoints', "
                        "COALESCE((SELECT value FROM meta WHERE key = 'checkpoints'), 0) + 1)"));
  }

  std::mutex mu_;  // guards db_
  sqlite3* db_;
  std::mutex checkpoint_mu_;  // guards checkpointer_ and wal_fd_
  sqlite3* checkpointer_;     // null for a read-only store
  int wal_fd_ = -1;           // the WAL, for syncing it; -1: checkpoint instead
  std::atomic<int> wal_frames_{0};
  std::string file_;
  bool has_meta_;  // false in a version 1 file opened read-only
};

// Creates the tables of a new database, or checks the version of an old one.
Error Migrate(sqlite3* db, bool read_only) {
  auto version = QueryInt(db, "PRAGMA user_version");
  if (!version.ok()) return version.error();
  if (*version == kSchemaVersion) return {};
  if (*version > kSchemaVersion) {
    return Errorf("schema version %d is newer than this program's (%d)", static_cast<int>(*version),
                  kSchemaVersion);
  }
  if (read_only) return *version == 1 ? Error() : Error::New("no offline tables yet");
  if (Error err = Exec(db, "BEGIN IMMEDIATE")) return err;
  Error err = *version == 0 ? Exec(db, kSchema) : Error();
  if (!err) err = Exec(db, kSchema2);
  if (!err) err = Exec(db, "PRAGMA user_version = 2");
  if (!err) err = Exec(db, "COMMIT");
  if (err) (void)Exec(db, "ROLLBACK");
  return err;
}

Error Configure(sqlite3* db, bool read_only) {
  // Defensive: no writes to the schema or the file's pages through SQL, so
  // nothing a statement does can corrupt the file.
  int defensive = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &defensive);
  // Memory to the store's size: a small look-aside pool (32 slots of 128
  // bytes, not 100 of 1200) before any statement runs, and a page cache of
  // 256 KiB (the file's pages stay in the kernel's cache beside it).
  sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 128, 32);
  sqlite3_busy_timeout(db, 2000);  // `tarsel offline` reads beside the service
  if (Error err = Exec(db, "PRAGMA cache_size = -256")) return err;
  if (!read_only) {
    auto mode = QueryInt(db, "PRAGMA journal_mode=WAL");
    if (!mode.ok()) return mode.error();
    if (Error err = Exec(db, "PRAGMA synchronous=NORMAL")) return err;
    if (Error err = Exec(db, "PRAGMA wal_autocheckpoint=0")) return err;
  }
  // Catches a damaged file at start rather than at the first decision.
  Statement check(db, "PRAGMA quick_check");
  auto row = check.Step();
  if (!row.ok()) return row.error();
  if (!*row || check.Text(0) != "ok") return Errorf("integrity check: %s", check.Text(0));
  return Migrate(db, read_only);
}

// The database file exists with mode 0600 before SQLite opens it: SQLite
// gives its -wal and -shm the mode of the database, so every file of the
// store is private from the start, whatever the umask (which is the
// process's, shared by its threads, and so not changed here). Files of an
// earlier run are made private too. A folder that does not exist is left
// for SQLite to report.
void MakePrivate(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  for (const char* suffix : {"-wal", "-shm"}) (void)::chmod((file + suffix).c_str(), 0600);
}

// The connection that runs the checkpoints.
Result<sqlite3*> OpenCheckpointer(const std::string& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Error err = rc == SQLITE_OK ? Exec(db, "PRAGMA synchronous=NORMAL") : sqlite::ErrorOf(db, rc);
  if (err) {
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_busy_timeout(db, 2000);
  return db;
}

}  // namespace

Result<std::shared_ptr<Store>> OpenSqliteStore(const std::string& file, bool read_only) {
  if (!read_only) MakePrivate(file);
  sqlite3* db = nullptr;
  int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Error err = rc == SQLITE_OK ? Configure(db, read_only) : sqlite::ErrorOf(db, rc);
  sqlite3* checkpointer = nullptr;
  if (!err && !read_only) {
    auto opened = OpenCheckpointer(file);
    if (opened.ok()) {
      checkpointer = *opened;
    } else {
      err = opened.error();
    }
  }
  if (err) {
    sqlite3_close_v2(db);
    return Errorf("can't open the offline database %s: %w", file, err);
  }
  auto version = QueryInt(db, "PRAGMA user_version");
  bool has_meta = version.ok() && *version >= 2;
  return std::shared_ptr<Store>(std::make_shared<SqliteStore>(db, checkpointer, file, has_meta));
}

Result<std::shared_ptr<Store>> OpenStore(std::string_view setting, bool read_only) {
  if (setting == "memory") return NewMemoryStore();
  constexpr std::string_view kSqlite = "sqlite:";
  // The size test refuses a bare "sqlite:", because SQLite would take an empty file name as a
  // temporary database and lose everything on closing. "sqlite:/a/b.db" opens "/a/b.db".
  if (setting.starts_with(kSqlite) && setting.size() > kSqlite.size()) {
    return OpenSqliteStore(std::string(setting.substr(kSqlite.size())), read_only);
  }
  return Errorf("can't open the offline database %s: want \"sqlite:<file>\" or \"memory\"",
                std::string(setting));
}

}  // namespace tarsel::offline
