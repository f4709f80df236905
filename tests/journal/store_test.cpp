// The journal store's contract, over the in-memory and the SQLite backend:
// gapless ids, confirmation of a prefix, the capacity's order of removal and
// the events_dropped note; then what only the file has: reopening, its
// modes, and a damaged file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "pkg/journal/journal.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::journal {
namespace {

// The members are already JSON text without the outer braces, the form in which the store keeps
// them. The offset, door and members are all filled so that a field lost on the way back shows up
// in a comparison.
Entry Event(const std::string& type, int64_t ms = 1000) {
  return Entry{.time = TimePoint(std::chrono::milliseconds(ms)),
               .utc_offset = 3600,
               .type = type,
               .door = "entry",
               .members = "\"n\":1"};
}

// Each TEST_P below runs once per backend on a fresh store, so ids start at 1 in every test.
class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto opened = OpenJournal(GetParam() == "memory" ? "memory" : "sqlite:" + dir_.Path("j.db"));
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    store_ = *opened;
  }
  std::vector<int64_t> Ids(int64_t after = 0) {
    std::vector<int64_t> ids;
    auto kept = store_->After(after, 1000);
    for (const auto& e : *kept) ids.push_back(e.id);
    return ids;
  }
  void AppendN(int n, int64_t capacity) {
    // A failed ASSERT leaves only this helper, not the calling test, which would go on with fewer
    // events than it expects.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(store_->Append(Event("t"), capacity).ok());
  }

  // Declared before the store on purpose: members are destroyed in reverse order, so the database
  // closes before its folder goes.
  testsupport::ScratchDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_P(StoreContract, IdsRiseWithoutGapsAndEntriesComeBackAsWritten) {
  // 36 characters is the length of a UUID in its usual text form with hyphens.
  EXPECT_EQ(store_->Journal().size(), 36u);
  Entry e = Event("offline_decision", 1767535171250);
  e.late = true;
  auto first = store_->Append(e, 100);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->id, 1);
  EXPECT_EQ(store_->Append(Event("b"), 100)->id, 2);
  auto back = store_->After(0, 10);
  ASSERT_EQ(back->size(), 2u);
  // The store gives out the id, so the expected entry takes it over before the whole entries are
  // compared, late flag included.
  e.id = 1;
  EXPECT_EQ((*back)[0], e);
  // The first argument is exclusive: after 1 comes 2. The second one limits the number of entries.
  EXPECT_EQ(store_->After(1, 10)->front().id, 2);
  EXPECT_EQ(store_->After(0, 1)->size(), 1u);
}

TEST_P(StoreContract, ConfirmingAPrefixLeavesTheRestPendingAndNeverGoesBack) {
  AppendN(5, 100);
  // Confirm returns an error or nothing, so false means success.
  ASSERT_FALSE(store_->Confirm(3));
  ASSERT_FALSE(store_->Confirm(2));  // an older answer changes nothing
  auto s = store_->Summarize();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->delivered_up_to, 3);
  EXPECT_EQ(s->pending, 2);
  // Confirming does not remove anything: all five are still kept, and only the pending count
  // falls, from 5 to 2.
  EXPECT_EQ(s->kept, 5);
  EXPECT_EQ(s->last_id, 5);
  EXPECT_TRUE(s->oldest_pending.has_value());
  ASSERT_FALSE(store_->Confirm(5));
  s = store_->Summarize();
  EXPECT_EQ(s->pending, 0);
  EXPECT_FALSE(s->oldest_pending.has_value());
}

TEST_P(StoreContract, AtTheCapacityDeliveredEventsGoFirst) {
  AppendN(100, 100);
  ASSERT_FALSE(store_->Confirm(10));
  // The journal is exactly full, and ids 1 to 10 are delivered. Event 101 takes the place of id 1
  // alone; that is not a loss, so dropped stays 0 and no note is written.
  auto a = store_->Append(Event("t"), 100);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->dropped, 0);
  EXPECT_EQ(a->id, 101);
  auto ids = Ids();
  EXPECT_EQ(ids.front(), 2) << "the oldest delivered one went";
  EXPECT_EQ(ids.size(), 100u);
}

TEST_P(StoreContract, AtTheCapacityWithNothingDeliveredTheOldestPendingGoAndANoteFollows) {
  AppendN(100, 100);
  // Nothing is delivered here, so ids 1 and 2 are lost. The event becomes 101 and the note 102,
  // which leaves 3 to 102, again 100 entries.
  auto a = store_->Append(Event("t", 5000), 100);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->id, 101);
  EXPECT_EQ(a->dropped, 2) << "room for the event and its note";
  auto kept = *store_->After(0, 1000);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front().id, 3);
  EXPECT_EQ(kept.back().id, 102);
  EXPECT_EQ(kept.back().type, "events_dropped");
  EXPECT_EQ(kept.back().members, "\"count\":2");
  auto s = store_->Summarize();
  EXPECT_EQ(s->pending, 100);
  EXPECT_EQ(s->last_id, 102);
}

// The parameter doubles as the test's name suffix, so a new backend name may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::Values("memory", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST(SqliteJournal, ReopenedItKeepsItsUuidIdsAndConfirmation) {
  testsupport::ScratchDir dir;
  std::string setting = "sqlite:" + dir.Path("j.db");
  std::string uuid;
  {
    auto store = OpenJournal(setting);
    ASSERT_TRUE(store.ok());
    uuid = (*store)->Journal();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*store)->Append(Event("t"), 100).ok());
    ASSERT_FALSE((*store)->Confirm(2));
  }
  auto store = OpenJournal(setting);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->Journal(), uuid);
  EXPECT_EQ((*store)->Summarize()->delivered_up_to, 2);
  // The numbering goes on after the three events of the first opening; a restart at 1 would reuse
  // ids already confirmed.
  EXPECT_EQ((*store)->Append(Event("t"), 100)->id, 4);
  auto other = OpenJournal("sqlite:" + dir.Path("other.db"));
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->Journal(), uuid) << "a new store, a new journal";
}

TEST(SqliteJournal, EveryFileIsReadableByItsOwnerOnly) {
  testsupport::ScratchDir dir;
  // With nothing masked, the 0600 below must come from the store itself. The old mask is put back
  // before the first assertion, so a failure can't leave it open for other tests.
  mode_t old = ::umask(0);  // the most open umask there is
  auto store = OpenJournal("sqlite:" + dir.Path("j.db"));
  ::umask(old);
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->Append(Event("t"), 100).ok());
  // Checked while the store is still open, because SQLite normally deletes the -wal and -shm files
  // when the last connection closes.
  for (const char* name : {"j.db", "j.db-wal", "j.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.Path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(SqliteJournal, ADamagedFileSaysSo) {
  testsupport::ScratchDir dir;
  // Two full pages' worth of bytes without SQLite's file header.
  dir.Write("bad.db", std::string(8192, 'x'));
  auto bad = OpenJournal("sqlite:" + dir.Path("bad.db"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(helvox::Is(bad.error(), ErrDamaged)) << bad.error().Message();
  // A path that can't be opened is an error too, but must not be taken for damage.
  auto missing = OpenJournal("sqlite:" + dir.Path("no/such/folder/j.db"));
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(helvox::Is(missing.error(), ErrDamaged)) << missing.error().Message();
  // Here the folder exists, so an ordinary open would create the file; a read-only one must fail
  // instead.
  EXPECT_FALSE(OpenJournal("sqlite:" + dir.Path("absent.db"), /*read_only=*/true).ok());
}

}  // namespace
}  // namespace tarsel::journal
