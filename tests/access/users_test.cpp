// Token and user checks: the QR-code test, a registered user's validity
// period and the user look-up behind RecordUid.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/access/access.hpp"
#include "tests/access/fixture.hpp"

namespace tarsel::access::test {
namespace {

using helvox::Error;
using helvox::Result;
using helvox::model::Query;
using helvox::model::Timestamp;
using helvox::model::User;

// Now: 10 March 2026, 14:00:00.5 UTC.
const Time kNow = In(Wall(2026, 3, 10, 14, 0, 0, 0h).instant + std::chrono::milliseconds(500), 0s);
// Rounded down to whole seconds; the half second left over is kHalf. So At(kNowSec, kHalf) is
// exactly now, and At(kNowSec) is half a second ago.
const int64_t kNowSec = std::chrono::floor<std::chrono::seconds>(kNow.instant)
                            .time_since_epoch()
                            .count();
constexpr int32_t kHalf = 500000000;
constexpr int64_t kMinSec = -62135596800;  // 0001-01-01T00:00:00Z
// The first second past the range; one second less is still a usable date.
constexpr int64_t kEndSec = 253402300800;  // 10000-01-01T00:00:00Z, out of range
// A system clock that counts nanoseconds in 64 bits ends in the year 2262. A date this far off
// would overflow if it were converted to such a clock's type before the comparison.
constexpr int64_t kYear9000 = 221845392000;

// Gives a date that is set, so At(0) means the epoch and not "no date".
std::optional<Timestamp> At(int64_t seconds, int32_t nanos = 0) { return Timestamp{seconds, nanos}; }

User Enabled(std::optional<Timestamp> start, std::optional<Timestamp> end) {
  User u;
  u.enabled = true;
  u.date_start = start;
  u.date_end = end;
  return u;
}

// Changes only the flag of its copy, so the dates stay and a row can break two rules at once.
User Disabled(User u) {
  u.enabled = false;
  return u;
}

// Rows that break two rules show which error comes first. Both ends of the period belong to it:
// starting or ending exactly now passes, while a start one nanosecond later fails. A timestamp
// outside the valid range counts as not set, so an end 60 seconds ago with 1000000000 nanoseconds
// does not expire the user.
TEST(Users, RecordUserChecksEnabledThenStartThenEnd) {
  const std::nullopt_t none = std::nullopt;
  struct {
    const char* name;
    User user;
    const char* want;  // empty: no error
  } cases[] = {
      {"enabled, no dates", Enabled(none, none), ""},
      {"disabled", User{}, "user is not enabled"},
      {"disabled and expired", Disabled(Enabled(none, At(1))), "user is not enabled"},
      {"ended a second ago", Enabled(none, At(kNowSec - 1, kHalf)), "user is expired"},
      {"ends a second from now", Enabled(none, At(kNowSec + 1, kHalf)), ""},
      {"ended half a second ago", Enabled(none, At(kNowSec)), "user is expired"},
      {"ends exactly now", Enabled(none, At(kNowSec, kHalf)), ""},
      {"starts a second from now", Enabled(At(kNowSec + 1, kHalf), none), "user is not active"},
      {"starts exactly now", Enabled(At(kNowSec, kHalf), none), ""},
      {"starts a nanosecond from now", Enabled(At(kNowSec, kHalf + 1), none),
       "user is not active"},
      {"not yet active and already expired", Enabled(At(kNowSec + 60), At(kNowSec - 60)),
       "user is not active"},
      {"start at the epoch is applied", Enabled(At(0), At(kNowSec + 60)), ""},
      {"starts in the year 9000", Enabled(At(kYear9000), none), "user is not active"},
      {"ends in the year 9000", Enabled(none, At(kYear9000)), ""},
      {"ended in the year 1", Enabled(none, At(kMinSec)), "user is expired"},
      {"start beyond the year 9999 is ignored", Enabled(At(kEndSec), none), ""},
      {"end before the year 1 is ignored", Enabled(none, At(kMinSec - 1)), ""},
      {"end with nanoseconds out of range is ignored", Enabled(none, At(kNowSec - 60, 1000000000)),
       ""},
      {"start with negative nanoseconds is ignored", Enabled(At(kNowSec + 60, -1), none), ""},
  };
  FixedClock clock(kNow);
  for (const auto& c : cases) {
    EXPECT_EQ(RecordUser(c.user, clock).Message(), c.want) << c.name;
  }
}

// Leaves out the clock argument to reach the default one. Rounding down and then taking off a
// second puts the date safely in the past, and the hour ahead leaves room for a slow run.
TEST(Users, RecordUserOnTheSystemClock) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
                 .time_since_epoch()
                 .count();
  EXPECT_EQ(RecordUser(Enabled(std::nullopt, At(now - 1))).Message(), "user is expired");
  EXPECT_FALSE(RecordUser(Enabled(At(now - 1), At(now + 3600))));
}

// Needs the process to have no user store, which WithStore restores after each of its tests. Each
// Unwrap takes off one prefix, and the second must arrive at the fixed error itself.
TEST(Users, RecordUidWithoutAStore) {
  Error err = RecordUid("anyone");
  EXPECT_EQ(err.Message(),
            "error searching user: error getting users: database has not been instanciated");
  EXPECT_EQ(err.Unwrap().Message(), "error getting users: database has not been instanciated");
  EXPECT_EQ(err.Unwrap().Unwrap(), ErrNoDatabase);
}

// A user store that records the queries it gets.
class FakeStore : public UserStore {
 public:
  // The query is noted before the failure is returned, so failed look-ups are counted as well.
  Result<std::vector<User>> List(const Query& query) override {
    std::lock_guard lock(mu);
    queries.push_back(query);
    if (failure) return failure;
    return users;
  }
  // Held only inside List; the tests fill `users` and `failure` before they call and read
  // `queries` afterwards.
  std::mutex mu;
  std::vector<Query> queries;
  std::vector<User> users;
  Error failure;
};

class WithStore : public ::testing::Test {
 protected:
  void SetUp() override { SetUserStore(store); }
  // The store is shared by the whole process, so it has to be taken out again or later tests would
  // still find this one.
  void TearDown() override { SetUserStore(nullptr); }
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
};

TEST_F(WithStore, RecordUidListsAllUsersAndChecksTheOneWithThatCode) {
  User expired = Enabled(std::nullopt, At(kNowSec - 1));
  expired.code = "E-1";
  User valid = Enabled(std::nullopt, std::nullopt);
  valid.code = "V-2";
  store->users = {expired, valid};
  FixedClock clock(kNow);

  EXPECT_EQ(RecordUid("E-1", clock).Message(), "user is expired");
  EXPECT_FALSE(RecordUid("V-2", clock));
  Error missing = RecordUid("X-3", clock);
  // Only a failed look-up gets the "error searching user" prefix; the expired user above was
  // found, and its error comes back bare.
  EXPECT_EQ(missing.Message(), "error searching user: user not registered");

  Query all;
  // The largest signed 32-bit value, so that the limit does not cut the list short. Three queries
  // for three calls show that the users are listed anew each time, and that the code is matched
  // after listing.
  all.limit = 2147483647;
  ASSERT_EQ(store->queries.size(), 3u);
  for (const auto& q : store->queries) EXPECT_EQ(q, all);
}

TEST_F(WithStore, StoreFailureIsWrappedTwice) {
  const Error broken = Error::New("disk on fire");
  store->failure = broken;
  Error err = RecordUid("E-1");
  EXPECT_EQ(err.Message(), "error searching user: error getting users: disk on fire");
  // Finds the store's own error below both prefixes, so callers can still tell the cause.
  EXPECT_TRUE(helvox::Is(err, broken));
}

TEST(Tokens, OnlyAQRCodeIsASmartQR) {
  using namespace helvox::model;
  for (auto type : {TAG_TYPE_BARCODE, TAG_TYPE_INVALID, TAG_TYPE_BARCODE_DATA_MATRIX,
                    TAG_TYPE_CARD, static_cast<TagType>(5)}) {
    Tag tag;
    tag.type = type;
    EXPECT_EQ(CheckSmartQR(tag).Message(), "not smart qr") << type;
  }
  // Only the type is set, as in the loop above, so nothing else can account for the different
  // result.
  Tag qr;
  qr.type = TAG_TYPE_BARCODE_QR_CODE;
  EXPECT_FALSE(CheckSmartQR(qr));

  Credentials credentials;
  credentials.tags.push_back(qr);
  auto id = Identify(credentials);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "");
}

}  // namespace
}  // namespace tarsel::access::test
