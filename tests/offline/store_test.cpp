// The offline store: one contract over the in-memory and the SQLite backend,
// then what only the real SQLite file shows (reopening, schema version, WAL,
// a damaged file, a full file, the key file).
#include "pkg/offline/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <functional>

#include "pkg/offline/holder.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::offline {
namespace {

using namespace std::chrono_literals;
using testsupport::ScratchDir;

// Noon UTC on a fixed day. The tests give times as offsets from it, so ages and the day strings,
// such as "2026-03-10", agree whatever the real clock says.
const TimePoint kNoon = TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + 12h);
// Holders are 64 characters long here, the length that HolderOf gives further down, so these tests
// need no key and no hashing.
const std::string kAlice(64, 'a');
const std::string kBob(64, 'b');

// Sets a few fields to values other than their defaults. The grant test compares whole grants, so
// a backend that dropped or changed one of them while storing the nested user would fail.
helvox::model::User ValidUntil(int64_t seconds) {
  helvox::model::User u;
  u.id = 7;
  u.enabled = true;
  u.date_end = helvox::model::Timestamp{.seconds = seconds, .nanos = 0};
  return u;
}

// Each TEST_P below runs once for each backend. The framework builds a new fixture for each run,
// so a test starts with an empty store and a folder of its own, and nothing carries over between
// tests.
class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string setting = GetParam() == "memory" ? "memory" : "sqlite:" + dir_.Path("o.db");
    auto opened = OpenStore(setting);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    store_ = *opened;
  }
  // Members are destroyed in reverse order, so store_ gives up its reference before dir_, whose
  // folder holds the database file, goes away. Keep this order.
  ScratchDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_P(StoreContract, GrantsAreRememberedReplacedAndForgotten) {
  Grant g{.holder = kAlice, .at = kNoon, .side = 2, .output = "2", .user = ValidUntil(1900000000)};
  // An Error is true when it holds a failure, so ASSERT_FALSE around a write means that the write
  // succeeded.
  ASSERT_FALSE(store_->Remember(g));
  EXPECT_EQ(store_->FindGrant(kAlice)->value(), g);
  // Two layers are at work: the Result says whether the lookup itself worked, and the optional
  // inside it says whether there was a grant. An unknown holder is an empty optional, not an
  // error.
  EXPECT_FALSE(store_->FindGrant(kBob)->has_value());

  // Differs from the first grant in time, side and output and carries no user. The comparison
  // below therefore also fails if a backend merged the two and kept the old user.
  Grant later{.holder = kAlice, .at = kNoon + 1h, .side = 1, .output = "1"};
  ASSERT_FALSE(store_->Remember(later));
  EXPECT_EQ(store_->FindGrant(kAlice)->value(), later) << "the newest grant replaces, no user";

  ASSERT_FALSE(store_->Forget(kAlice));
  EXPECT_FALSE(store_->FindGrant(kAlice)->has_value());
  EXPECT_FALSE(store_->Forget(kBob)) << "forgetting an unknown holder is no error";
}

TEST_P(StoreContract, JournalEntryAndCountAreWrittenTogether) {
  Count c{.holder = kAlice, .day = "2026-03-10", .entries = 1, .inout = 1};
  auto first = store_->Record({.at = kNoon, .side = 1, .holder = kAlice, .granted = true}, c);
  auto second = store_->Record(
      {.at = kNoon + 1s, .side = 2, .holder = kBob, .granted = false, .reason = "not remembered"},
      std::nullopt);
  ASSERT_TRUE(first.ok() && second.ok());
  // The store assigns the ids and Record returns them. They rise in the order of writing, and the
  // journal below shows the same id that Record gave for the entry.
  EXPECT_LT(*first, *second);

  auto journal = store_->Journal();
  ASSERT_EQ(journal->size(), 2u);
  EXPECT_EQ(
      (*journal)[0],
      (JournalEntry{.id = *first, .at = kNoon, .side = 1, .holder = kAlice, .granted = true}));
  EXPECT_EQ((*journal)[1].reason, "not remembered");
  EXPECT_EQ(store_->FindCount(kAlice, "2026-03-10")->value(), c);
  // A count is found by holder and day together: the same holder on the next day has none, and
  // neither has kBob, whose entry was recorded with nullopt in place of a count.
  EXPECT_FALSE(store_->FindCount(kAlice, "2026-03-11")->has_value());
  EXPECT_FALSE(store_->FindCount(kBob, "2026-03-10")->has_value());
}

TEST_P(StoreContract, PruneKeepsWhatTheLimitsAllow) {
  // The two grants lie on either side of the 72-hour limit: 73 hours old goes, 71 hours old stays.
  const Limits limits{.grant_age = 72h, .journal_age = 48h, .journal_entries = 3};
  ASSERT_FALSE(store_->Remember({.holder = kAlice, .at = kNoon - 73h, .output = "1"}));
  ASSERT_FALSE(store_->Remember({.holder = kBob, .at = kNoon - 71h, .output = "1"}));
  // Falls to two rules at once: the entry is 49 hours old against a limit of 48, and its count
  // belongs to a day other than the one that Prune is told is today.
  ASSERT_FALSE(store_
                   ->Record({.at = kNoon - 49h, .holder = kAlice},
                            Count{.holder = kAlice, .day = "2026-03-09", .entries = 1})
                   .error());
  // Writes entries at 10, 9, 8 and 7 minutes before noon. All are young enough, so only the limit
  // of three entries can remove one: the entry at 10 minutes goes and the journal then starts at
  // 9. The four counts share holder and day.
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(store_
                     ->Record({.at = kNoon - std::chrono::minutes(10 - i), .holder = kBob},
                              Count{.holder = kBob, .day = "2026-03-10", .entries = i})
                     .error());
  }
  ASSERT_FALSE(store_->Prune(kNoon, "2026-03-10", limits));

  EXPECT_FALSE(store_->FindGrant(kAlice)->has_value()) << "older than the grant age";
  EXPECT_TRUE(store_->FindGrant(kBob)->has_value());
  EXPECT_FALSE(store_->FindCount(kAlice, "2026-03-09")->has_value()) << "a past day's count";
  EXPECT_TRUE(store_->FindCount(kBob, "2026-03-10")->has_value());
  auto journal = store_->Journal();
  ASSERT_EQ(journal->size(), 3u) << "the old entry and then the oldest beyond three go";
  EXPECT_EQ(journal->front().at, kNoon - 9min);
  auto size = store_->Measure();
  EXPECT_EQ(size->grants, 1);
  EXPECT_EQ(size->journal, 3);
}

TEST_P(StoreContract, KeepsTheClocksMarkAndFindsTheLatestTime) {
  EXPECT_FALSE(store_->HighWater()->has_value());
  EXPECT_FALSE(store_->Latest()->has_value()) << "an empty store";
  ASSERT_FALSE(store_->Remember({.holder = kAlice, .at = kNoon - 1h, .output = "1"}));
  ASSERT_TRUE(store_->Record({.at = kNoon, .holder = kBob}, std::nullopt).ok());
  // Written last but the oldest of the three times. Latest must therefore compare times over
  // grants and journal together: neither the last write nor the newest grant gives noon, which
  // comes from the journal entry.
  ASSERT_FALSE(store_->Remember({.holder = kBob, .at = kNoon - 2h, .output = "1"}));
  EXPECT_EQ(store_->Latest()->value(), kNoon);
  ASSERT_FALSE(store_->SaveHighWater(kNoon + 5min));
  ASSERT_FALSE(store_->SaveHighWater(kNoon + 7min));
  EXPECT_EQ(store_->HighWater()->value(), kNoon + 7min);
}

// SetUp compares these values with "memory" and turns "sqlite" into a setting with a path, so a
// new backend needs a name here and a setting there.
INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::Values("memory", "sqlite"));

// ---- the SQLite file itself

int64_t Pragma(const std::string& file, const char* pragma, std::string* text = nullptr) {
  // Reads through a connection of its own, so the answer comes from the database and not from what
  // the store remembers. The result stays -1 if the query fails or gives no row, which keeps
  // failure apart from a real 0.
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, pragma, -1, &s, nullptr);
  int64_t v = -1;
  if (sqlite3_step(s) == SQLITE_ROW) {
    v = sqlite3_column_int64(s, 0);
    // For a text value such as "wal" the number read above is 0, so callers that want text pass
    // `text` and ignore the returned number.
    if (text) text->assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // A file that does not exist yields 0, which cannot pass for the expected 0600.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Under a shell's umask every file of the store is private from the first
// write on, and a closed store leaves no WAL beside its database.
TEST(SqliteStore, KeepsItsDataVersionedInWalModeInPrivateFiles) {
  ScratchDir dir;
  std::string file = dir.Path("o.db");
  // With this mask a file created with the usual 0666 would end up as 0644. Finding 0600 below
  // thus shows that the store sets the mode itself. The mask belongs to the whole process, so it
  // is put back after the block.
  mode_t old_umask = ::umask(022);
  {
    auto store = OpenSqliteStore(file, false);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    ASSERT_FALSE((*store)->Remember({.holder = kAlice, .at = kNoon, .output = "1"}));
    // Checked while the store is open, because SQLite removes the -wal and -shm files when the
    // last connection closes.
    for (const char* f : {"o.db", "o.db-wal", "o.db-shm"}) {
      EXPECT_EQ(ModeOf(dir.Path(f)), 0600u) << f;
    }
    std::string mode;
    EXPECT_EQ(Pragma(file, "PRAGMA user_version"), 2);
    Pragma(file, "PRAGMA journal_mode", &mode);
    EXPECT_EQ(mode, "wal");
    ASSERT_FALSE((*store)->Close());
    EXPECT_FALSE(std::filesystem::exists(file + "-wal")) << "the WAL is folded in at the close";
    EXPECT_FALSE(std::filesystem::exists(file + "-shm"));
    auto closed = (*store)->FindGrant(kAlice);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().Message(), "can't read the offline database: closed");
  }
  ::umask(old_umask);
  EXPECT_EQ(ModeOf(file), 0600u);
  auto again = OpenSqliteStore(file, true);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE((*again)->FindGrant(kAlice)->has_value());

  // Files an earlier version left readable are made private at the open.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  dir.Write("o.db-wal", "");
  ASSERT_EQ(::chmod((file + "-wal").c_str(), 0644), 0);
  // Replacing the held store with an error drops the read-only store, so that the writable open
  // below starts without it.
  again = helvox::Error::New("closed by the test");
  auto writable = OpenSqliteStore(file, false);
  ASSERT_TRUE(writable.ok());
  // Goes through the whole folder while the writable store is open, so the database and whatever
  // lies beside it are held to the same mode.
  for (const auto& f : std::filesystem::directory_iterator(dir.Path(""))) {
    EXPECT_EQ(ModeOf(f.path()), 0600u) << f.path();
  }
}

// A file of schema version 1 (before the clock's high-water mark was kept)
// is read as it is and gains the mark's table at its first writable open.
// The frames in the WAL of `file`, as a checkpoint of another connection
// finds them.
int WalFrames(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  // A read first opens the WAL; a checkpoint before it finds none (-1).
  sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
  int frames = -1, copied = -1;
  // A passive checkpoint does not wait for other connections, so it cannot block on the store
  // under test. `frames` receives the total in the WAL, not just the frames copied by this call.
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  sqlite3_close(db);
  return frames;
}

// A checkpoint only syncs a short WAL; a long one it copies into the database
// and starts again with a write of its own, so that the first write into the
// new WAL (which waits for the disk) is not a decision's.
TEST(SqliteStore, ACheckpointStartsALongWalAgainItself) {
  ScratchDir dir;
  std::string file = dir.Path("o.db");
  auto store = OpenSqliteStore(file, false);
  ASSERT_TRUE(store.ok());
  auto record = [&] {
    return (*store)->Record({.at = kNoon, .holder = kAlice, .reason = "r"}, std::nullopt).ok();
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(record());
  ASSERT_FALSE((*store)->Checkpoint());
  // The short checkpoint must leave no trace in the table: the counter appears with the first
  // checkpoint that starts the WAL again, where it is 1.
  EXPECT_EQ(Pragma(file, "SELECT COUNT(*) FROM meta WHERE key = 'checkpoints'"), 0);

  int records = 20;
  // A WAL frame is a 4096-byte page plus a 24-byte header, so the loop writes until the file
  // reaches 1000 frames, or 4,120,000 bytes. The bound of 5000 records ends it if the WAL stops
  // growing.
  while (std::filesystem::file_size(file + "-wal") < 1000 * (4096 + 24) && records < 5000) {
    ASSERT_TRUE(record());
    ++records;
  }
  ASSERT_FALSE((*store)->Checkpoint());
  EXPECT_EQ(Pragma(file, "SELECT value FROM meta WHERE key = 'checkpoints'"), 1);
  int frames = WalFrames(file);
  EXPECT_GE(frames, 1) << "the WAL holds the checkpoint's own write";
  EXPECT_LE(frames, 4) << "the WAL was started again by the checkpoint";
  ASSERT_TRUE(record());
  // The 20 first records, those of the loop and the one after the checkpoint are all there, so
  // starting the WAL again lost none.
  EXPECT_EQ((*store)->Journal()->size(), static_cast<size_t>(records + 1));
}

TEST(SqliteStore, AVersionOneFileIsUpgradedKeepingItsData) {
  ScratchDir dir;
  std::string file = dir.Path("o.db");
  {
    auto store = OpenSqliteStore(file, false);
    ASSERT_TRUE(store.ok());
    ASSERT_FALSE((*store)->Remember({.holder = kAlice, .at = kNoon, .output = "1"}));
  }
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  // Turns a current file into one of version 1 by removing the table that version 2 added and
  // setting the number back. The grant written above stays, as the data that the upgrade must
  // keep.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE meta; PRAGMA user_version = 1", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  {
    // A read-only open cannot add the table, so HighWater has to answer "no mark" instead of
    // failing on it.
    auto old = OpenSqliteStore(file, true);
    ASSERT_TRUE(old.ok()) << old.error().Message();
    EXPECT_FALSE((*old)->HighWater()->has_value());
    EXPECT_EQ((*old)->Latest()->value(), kNoon) << "what stands in for the mark";
  }
  auto store = OpenSqliteStore(file, false);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  EXPECT_EQ(Pragma(file, "PRAGMA user_version"), 2);
  EXPECT_TRUE((*store)->FindGrant(kAlice)->has_value());
  ASSERT_FALSE((*store)->SaveHighWater(kNoon + 1h));
  EXPECT_EQ((*store)->HighWater()->value(), kNoon + 1h);
}

TEST(SqliteStore, RefusesWhatItCannotUseWithAClearError) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::function<std::string()> make;  // returns the file to open
    const char* cause;
  };
  const Case cases[] = {
      {"garbage", [&] { return dir.Write("garbage.db", std::string(8192, 'x')); },
       "file is not a database"},
      {"newer schema",
       [&] {
         std::string f = dir.Path("newer.db");
         sqlite3* db = nullptr;
         // SQLite creates the database when something is first written, and setting user_version
         // is such a write. The result is a valid file whose version, 9, is the one thing wrong
         // with it.
         sqlite3_open(f.c_str(), &db);
         sqlite3_exec(db, "PRAGMA user_version = 9", nullptr, nullptr, nullptr);
         sqlite3_close(db);
         return f;
       },
       "schema version 9 is newer than this program's (2)"},
      {"missing folder", [&] { return dir.Path("no/such/folder/o.db"); }, "unable to open"},
  };
  for (const auto& c : cases) {
    std::string file = c.make();
    auto store = OpenSqliteStore(file, false);
    ASSERT_FALSE(store.ok()) << c.name;
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the prefix and names the file. The cause may stand anywhere after it.
    EXPECT_EQ(store.error().Message().rfind("can't open the offline database " + file + ": ", 0),
              0u)
        << store.error().Message();
    EXPECT_NE(store.error().Message().find(c.cause), std::string::npos)
        << c.name << ": " << store.error().Message();
  }
}

TEST(SqliteStore, DamagedPagesAreFoundAtOpen) {
  ScratchDir dir;
  std::string file = dir.Path("o.db");
  {
    auto store = OpenSqliteStore(file, false);
    ASSERT_TRUE(store.ok());
    // The reasons alone make 200 times 100, or 20,000 bytes, almost five pages of 4096, so the
    // file reaches past the place that is overwritten below.
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE((*store)
                      ->Record({.at = kNoon, .holder = kAlice, .reason = std::string(100, 'r')},
                               std::nullopt)
                      .ok());
    }
  }
  sqlite3* db = nullptr;  // fold the WAL into the file, then damage a table page
  sqlite3_open(file.c_str(), &db);
  // While a page still has a copy in the WAL, SQLite reads that copy, and damage in the main file
  // would stay hidden. Folding the WAL in and leaving WAL mode makes the file the one source.
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE", nullptr, nullptr,
               nullptr);
  sqlite3_close(db);
  {
    // Opening for both reading and writing keeps the existing contents; writing alone would empty
    // the file. Offset 12,288 is the start of the fourth page.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 3);  // the header of a b-tree page
    f << std::string(2000, '\xa5');
  }
  auto store = OpenSqliteStore(file, false);
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().Message().find("can't open the offline database"), std::string::npos)
      << store.error().Message();
}

TEST(SqliteStore, AFullDiskIsAWriteErrorNotACrash) {
  ScratchDir dir;
  std::string file = dir.Path("o.db");
  auto store = OpenSqliteStore(file, false);
  ASSERT_TRUE(store.ok());
  // The process may not grow a file beyond 256 KiB, as on a full disk (the
  // write fails with EFBIG instead of ENOSPC).
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process. With the signal ignored, the write that crosses the limit
  // returns an error that SQLite can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit capped = old;
  // Lowers the soft limit alone, so an unprivileged process may raise it again afterwards.
  capped.rlim_cur = 256 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
  helvox::Error err;
  int written = 0;
  // The count also goes up after the attempt that fails. If 300 entries fit, the 301st fails and
  // `written` ends at 301; the entry recorded after the limit is lifted makes the journal 301 long
  // too, which is what the last line expects.
  for (; written < 5000 && !err; ++written) {
    err =
        (*store)
            ->Record({.at = kNoon, .holder = kAlice, .reason = std::string(500, 'r')}, std::nullopt)
            .error();
  }
  // Put back before the assertions, since a failed ASSERT returns at once and would leave the
  // limit on the whole test process.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(err) << "5000 entries fitted into 256 KiB";
  EXPECT_EQ(err.Message().rfind("can't write the offline database: ", 0), 0u) << err.Message();
  // Once there is room again the store goes on, with every entry it confirmed.
  auto more = (*store)->Record({.at = kNoon, .holder = kBob}, std::nullopt);
  ASSERT_TRUE(more.ok()) << more.error().Message();
  EXPECT_EQ((*store)->Journal()->size(), static_cast<size_t>(written));
}

TEST(HolderKey, MadeOnceWithMode0600AndKeyingTheHash) {
  ScratchDir dir;
  std::string file = dir.Path("offline.key");
  auto key = LoadOrMakeKey(file);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kKeyBytes));
  EXPECT_EQ(LoadOrMakeKey(file)->bytes, key->bytes) << "the key is read, not made again";

  std::string h = HolderOf(*key, "OK-123");
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(HolderOf(*key, "OK-123"), h);
  EXPECT_NE(HolderOf(*key, "OK-124"), h);
  EXPECT_NE(HolderOf(HolderKey{std::string(kKeyBytes, 'k')}, "OK-123"), h) << "keyed";
  // RFC 4231 test case 2.
  EXPECT_EQ(HolderOf(HolderKey{"Jefe"}, "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  // Contents of 0, 3 and 33 bytes. A wrong length has to be an error and not a reason to make a
  // new key: under another key the same code hashes differently, and the holders already stored
  // would no longer be found.
  for (const char* content : {"", "abc", "0123456789abcdef0123456789abcdef!"}) {
    dir.Write("bad.key", content);
    auto bad = LoadOrMakeKey(dir.Path("bad.key"));
    ASSERT_FALSE(bad.ok()) << "a key file of " << std::strlen(content) << " bytes";
    EXPECT_NE(bad.error().Message().find("can't read the offline key"), std::string::npos);
  }
}

// Processes that start at once (the service and `tarsel offline`) agree on one
// key, and no temporary file is left behind.
TEST(HolderKey, ProcessesMakingItAtOnceAgreeOnOneKey) {
  ScratchDir dir;
  std::string file = dir.Path("offline.key");
  constexpr int kProcesses = 8;
  int fds[kProcesses][2];
  for (auto& fd : fds) {
    ASSERT_EQ(pipe(fd), 0);
    if (fork() == 0) {
      auto key = LoadOrMakeKey(file);
      // An error goes down the pipe as text too, so a child that fails adds a value of its own to
      // the set and shows up in the failure message.
      std::string out = key.ok() ? ToHex(key->bytes) : "error " + key.error().Message();
      (void)!write(fd[1], out.data(), out.size());
      // Leaves without running destructors or exit handlers, which belong to the test process that
      // was copied by fork.
      _exit(0);
    }
    // With the parent's write end closed, a child that dies silently gives end of file instead of
    // a read that blocks for good. Later children do not inherit this end either.
    close(fd[1]);
  }
  std::set<std::string> keys;
  for (auto& fd : fds) {
    std::string out(200, '\0');
    ssize_t n = read(fd[0], out.data(), out.size());
    close(fd[0]);
    // Equal keys collapse into one element, so agreement means a set of size one. A failed or
    // empty read goes in as an empty string and breaks it.
    keys.insert(out.substr(0, n > 0 ? n : 0));
  }
  // Waits until no child is left, so the count of files below is taken after each has finished its
  // work in the folder.
  while (wait(nullptr) > 0) {
  }
  std::string seen;
  for (const auto& k : keys) seen += "[" + k + "] ";
  ASSERT_EQ(keys.size(), 1u) << seen;
  // Rules out that all eight agreed on the same error text or on nothing: a key in hex has two
  // characters for each byte.
  EXPECT_EQ(keys.begin()->size(), 2 * kKeyBytes) << *keys.begin();
  EXPECT_EQ(ToHex(LoadOrMakeKey(file)->bytes), *keys.begin());
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path(""))) ++files;
  EXPECT_EQ(files, 1u) << "a temporary key file was left";
}

}  // namespace
}  // namespace tarsel::offline
