/*
 * Drives a scan session through its states and compares the whole record that State returns after
 * each step. Start opens an enrollment, Continue adds captures to it, and one of
 * StopWithCredential, StopWithError or Stop ends it. The small builders at the top make captures
 * whose pixel texts show where each image ended up after merging. A table of idle states lets the
 * same checks run from several starting points, and the last test polls a session while two
 * threads write to it.
 */
#include "helvox/pkg/scan/scanning.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace helvox::scan {
namespace {

using model::Credentials;
using model::Data;
using model::DataDetail;
using model::Image;

// The width is the number of bytes and the height is 1, so the dimensions agree with the data for
// a text of any length, at one byte per pixel.
Image RawImage(const std::string& pixels) {
  Image img;
  img.format = model::IMAGE_FORMAT_RAW;
  img.data = pixels;
  img.width = static_cast<uint32_t>(pixels.size());
  img.height = 1;
  return img;
}

// One image with one quality value, the shape of a single capture. Tests that need the two lists
// to differ in length add to the result.
DataDetail Detail(const std::string& pixels, int32_t quality) {
  DataDetail d;
  d.image.push_back(RawImage(pixels));
  d.quality.push_back(quality);
  return d;
}

// Position in the list matters: the session merges fingerprint details that have the same index.
Data FingerprintData(std::vector<DataDetail> details) {
  Data data;
  for (auto& d : details) data.fingerprints.push_back(std::move(d));
  return data;
}

// The least that StopWithCredential accepts: a single fingerprint and no tag.
Credentials OneFingerprint() {
  Credentials c;
  model::Fingerprint fp;
  fp.finger = model::FINGER_RIGHT_INDEX;
  fp.template_ = "tmpl";
  c.fingerprints.push_back(fp);
  return c;
}

// The images' pixel texts of one merged detail, in order.
std::vector<std::string> PixelsOf(const DataDetail& d) {
  std::vector<std::string> out;
  // An image may be absent. It gets a visible marker here, so an unexpected one fails the
  // comparison instead of being dereferenced.
  for (const auto& img : d.image) out.push_back(img ? img->data : "<absent>");
  return out;
}

// A session that was never used differs from a stopped one: its status and error are INVALID,
// while Stop leaves STAND_BY and NONE.
TEST(Scanning, NewSessionHoldsTheEmptyRecord) {
  Scanning s;
  model::Scanning st = s.State();
  EXPECT_EQ(st, model::Scanning{});
  EXPECT_EQ(st.status, model::SCAN_STATUS_INVALID);
  EXPECT_EQ(st.error, model::SCAN_ERROR_INVALID);
  EXPECT_FALSE(st.result);
}

// Brings a session into one of the states in which no enrollment runs.
struct IdleState {
  const char* name;
  // Expects a new session. An ASSERT in it returns from this function only, so the calling test
  // goes on even if the state was not reached.
  std::function<void(Scanning&)> reach;
};

// The four states are new, stopped, ended with a credential and ended with an error. Building the
// list once is enough, because the entries hold no session of their own.
const std::vector<IdleState>& IdleStates() {
  static const std::vector<IdleState> states = {
      {"new", [](Scanning&) {}},
      {"stand-by", [](Scanning& s) { ASSERT_TRUE(s.Stop().ok()); }},
      {"success",
       [](Scanning& s) {
         ASSERT_TRUE(s.Start().ok());
         Data d = FingerprintData({Detail("ab", 40)});
         ASSERT_TRUE(s.Continue(&d).ok());
         Credentials c = OneFingerprint();
         ASSERT_TRUE(s.StopWithCredential(&c).ok());
       }},
      {"error",
       [](Scanning& s) {
         ASSERT_TRUE(s.Start().ok());
         ASSERT_TRUE(s.StopWithError(model::SCAN_ERROR_TIMEOUT, "too slow").ok());
       }},
  };
  return states;
}

// A refused call must leave no trace in any idle state, including the results kept after a
// success.
TEST(Scanning, OperationsNeedingAnEnrollmentAreRefusedWhenIdle) {
  for (const auto& state : IdleStates()) {
    SCOPED_TRACE(state.name);
    Scanning s;
    state.reach(s);
    const model::Scanning before = s.State();
    Data d = FingerprintData({Detail("x", 1)});
    Credentials c = OneFingerprint();

    // All five calls are made while the list is built, before the first check. Those with null
    // must report the missing start too, so the state is tested before the argument.
    for (const Error& err :
         {s.Continue(&d), s.Continue(nullptr), s.StopWithCredential(&c),
          s.StopWithCredential(nullptr), s.StopWithError(model::SCAN_ERROR_UNKNOWN, "boom")}) {
      EXPECT_TRUE(Is(err, ErrNotStarted));
      EXPECT_EQ(err.Message(), "scan has not been started");
    }
    EXPECT_EQ(s.State(), before);
  }
}

// What an earlier enrollment left, be it captures and credentials or an error code with its text,
// must be gone after Start. The result is present but empty, unlike in a new session, where it is
// absent.
TEST(Scanning, StartFromEveryIdleStateBeginsAFreshEnrollment) {
  for (const auto& state : IdleStates()) {
    SCOPED_TRACE(state.name);
    Scanning s;
    state.reach(s);
    ASSERT_TRUE(s.Start().ok());
    model::Scanning st = s.State();
    EXPECT_EQ(st.status, model::SCAN_STATUS_ENROLLING);
    EXPECT_EQ(st.mode, model::SCAN_MODE_ENROLL);
    EXPECT_EQ(st.enroll_count, 0u);
    EXPECT_EQ(st.error, model::SCAN_ERROR_NONE);
    EXPECT_EQ(st.error_detail, "");
    ASSERT_TRUE(st.result);
    EXPECT_EQ(st.result->data, Data{});
    EXPECT_EQ(st.result->credentials, Credentials{});
  }
}

// One capture is gathered first, so that a Start which wrongly cleared the session would show up
// as a difference in the record.
TEST(Scanning, SecondStartIsRefusedAndKeepsWhatWasCollected) {
  Scanning s;
  ASSERT_TRUE(s.Start().ok());
  Data d = FingerprintData({Detail("ab", 7)});
  ASSERT_TRUE(s.Continue(&d).ok());
  const model::Scanning before = s.State();

  Error err = s.Start();
  EXPECT_TRUE(Is(err, ErrAlreadyEnrolling));
  EXPECT_EQ(err.Message(), "scan is already enrolling");
  EXPECT_EQ(s.State(), before);
  EXPECT_EQ(before.enroll_count, 1u);
}

// The count is of calls, not of images: two calls without data give 2 and leave the data empty.
TEST(Scanning, ContinueWithoutDataStillCounts) {
  Scanning s;
  ASSERT_TRUE(s.Start().ok());
  ASSERT_TRUE(s.Continue(nullptr).ok());
  // An empty reference is treated like the plain null pointer above.
  ASSERT_TRUE(s.Continue(model::Ref<Data>{}).ok());
  model::Scanning st = s.State();
  EXPECT_EQ(st.enroll_count, 2u);
  EXPECT_EQ(st.result->data, Data{});
}

TEST(Scanning, CapturesOfOneFingerGatherInOneDetailInCallOrder) {
  Scanning s;
  ASSERT_TRUE(s.Start().ok());
  for (int i = 0; i < 4; ++i) {
    // The captures are "a" with quality 0, "b" with 10, "c" with 20 and "d" with 30, so both lists
    // reveal any change of order.
    Data d = FingerprintData({Detail(std::string(1, static_cast<char>('a' + i)), 10 * i)});
    ASSERT_TRUE(s.Continue(&d).ok());
  }
  model::Scanning st = s.State();
  EXPECT_EQ(st.enroll_count, 4u);
  ASSERT_EQ(st.result->data->fingerprints.size(), 1u);
  const DataDetail& merged = *st.result->data->fingerprints[0];
  EXPECT_EQ(PixelsOf(merged), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(merged.quality, (std::vector<int32_t>{0, 10, 20, 30}));
}

// Fingerprints and tags are gathered differently. Index 0 occurs in both calls and becomes A, B
// with qualities 1, 2; index 1 is new in the second call. Tags are never merged, so one and then
// two of them give three.
TEST(Scanning, FingerprintDetailsMergeByPositionAndTagsAppendWhole) {
  Scanning s;
  ASSERT_TRUE(s.Start().ok());
  Data first = FingerprintData({Detail("A", 1)});
  first.tags.push_back(Detail("T1", 11));
  Data second = FingerprintData({Detail("B", 2), Detail("C", 3)});
  // Now this detail has two images but one quality value. Each list is appended by itself, and the
  // missing value is not filled in.
  second.fingerprints[1]->image.push_back(RawImage("C2"));
  second.tags.push_back(Detail("T2", 12));
  second.tags.push_back(Detail("T3", 13));
  ASSERT_TRUE(s.Continue(&first).ok());
  ASSERT_TRUE(s.Continue(&second).ok());

  const model::Scanning st = s.State();
  const Data& data = *st.result->data;
  ASSERT_EQ(data.fingerprints.size(), 2u);
  EXPECT_EQ(PixelsOf(*data.fingerprints[0]), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(data.fingerprints[0]->quality, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(PixelsOf(*data.fingerprints[1]), (std::vector<std::string>{"C", "C2"}));
  EXPECT_EQ(data.fingerprints[1]->quality, (std::vector<int32_t>{3}));
  ASSERT_EQ(data.tags.size(), 3u);
  EXPECT_EQ(*data.tags[0], Detail("T1", 11));
  EXPECT_EQ(*data.tags[1], Detail("T2", 12));
  EXPECT_EQ(*data.tags[2], Detail("T3", 13));
}

// An absent fingerprint at index 0 becomes an empty detail, because dropping it would move "B" to
// index 0 and mix it with another finger in later merges. Absent images and tags have no position
// to protect and are left out.
TEST(Scanning, AbsentEntriesAreNotStoredButKeepPositions) {
  Scanning s;
  ASSERT_TRUE(s.Start().ok());
  Data d;
  d.fingerprints.push_back(std::nullopt);
  d.fingerprints.push_back(Detail("B", 2));
  d.fingerprints[1]->image.push_back(std::nullopt);
  d.tags.push_back(std::nullopt);
  ASSERT_TRUE(s.Continue(&d).ok());

  const model::Scanning st = s.State();
  const Data& data = *st.result->data;
  ASSERT_EQ(data.fingerprints.size(), 2u);
  ASSERT_TRUE(data.fingerprints[0]);
  EXPECT_EQ(*data.fingerprints[0], DataDetail{});
  EXPECT_EQ(PixelsOf(*data.fingerprints[1]), (std::vector<std::string>{"B"}));
  EXPECT_TRUE(data.tags.empty());
}

TEST(Scanning, SessionOwnsCopiesAndStateHandsOutCopies) {
  Scanning s;
  ASSERT_TRUE(s.Start().ok());
  Data d = FingerprintData({Detail("orig", 5)});
  d.tags.push_back(Detail("tag", 6));
  ASSERT_TRUE(s.Continue(&d).ok());
  Credentials c = OneFingerprint();
  ASSERT_TRUE(s.StopWithCredential(&c).ok());

  // Changing the caller's data and credentials after the calls must not reach the session, neither
  // through the outer lists nor through the nested images.
  d.fingerprints[0]->image[0]->data = "changed";
  d.fingerprints[0]->quality[0] = 99;
  d.tags[0]->image.clear();
  c.fingerprints[0]->template_ = "changed";

  model::Scanning st = s.State();
  EXPECT_EQ(PixelsOf(*st.result->data->fingerprints[0]), (std::vector<std::string>{"orig"}));
  EXPECT_EQ(st.result->data->fingerprints[0]->quality, (std::vector<int32_t>{5}));
  EXPECT_EQ(*st.result->data->tags[0], Detail("tag", 6));
  EXPECT_EQ(st.result->credentials->fingerprints[0]->template_, "tmpl");

  // The same in the other direction: a caller may alter the record it received without disturbing
  // the session.
  st.result->data->fingerprints.clear();
  st.enroll_count = 42;
  EXPECT_EQ(s.State().result->data->fingerprints.size(), 1u);
  EXPECT_EQ(s.State().enroll_count, 1u);
}

// A refusal for lack of a credential is not the end of the enrollment: the session stays ENROLLING
// with its captures, so the caller can try again.
TEST(Scanning, StopWithCredentialNeedsAFingerprintOrATag) {
  Credentials onlyPasswords;
  onlyPasswords.passwords.push_back(model::Password{"user", "dom", "secret", {}, {}, {}});
  Credentials onlyAbsent;
  // With one absent entry each, these lists are not empty. Looking at their size alone would
  // therefore accept them.
  onlyAbsent.fingerprints.push_back(std::nullopt);
  onlyAbsent.tags.push_back(std::nullopt);
  const Credentials empty;
  struct Case {
    const char* name;
    const Credentials* credentials;
    const char* text;
  } cases[] = {
      {"absent", nullptr, "can't stop without credential"},
      {"empty", &empty, "can't stop without at least one credential"},
      {"only passwords", &onlyPasswords, "can't stop without at least one credential"},
      {"only absent entries", &onlyAbsent, "can't stop without at least one credential"},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Scanning s;
    ASSERT_TRUE(s.Start().ok());
    // Raises the count to 1, so that a reset by the refused calls would be noticed.
    ASSERT_TRUE(s.Continue(nullptr).ok());
    const model::Scanning before = s.State();
    Error first = s.StopWithCredential(tc.credentials);
    Error again = s.StopWithCredential(tc.credentials);
    EXPECT_EQ(first.Message(), tc.text);
    // Two errors with equal text still compare as different here, so callers can't recognize this
    // one by comparing it, as they can with ErrNotStarted.
    EXPECT_FALSE(first == again) << "made afresh on each use";
    EXPECT_FALSE(Is(first, ErrNotStarted));
    EXPECT_EQ(s.State(), before);
    EXPECT_EQ(s.State().status, model::SCAN_STATUS_ENROLLING);
  }
}

// The same data is sent three times and kept three times, as repeated captures are not filtered
// out. The result stays readable after success, but nothing more can be added to it.
TEST(Scanning, SuccessKeepsTheCollectionUntilTheNextStart) {
  Scanning s;
  ASSERT_TRUE(s.Start().ok());
  Data d = FingerprintData({Detail("a", 1)});
  ASSERT_TRUE(s.Continue(&d).ok());
  ASSERT_TRUE(s.Continue(&d).ok());
  ASSERT_TRUE(s.Continue(&d).ok());

  Credentials c = OneFingerprint();
  model::Tag tag;
  tag.type = model::TAG_TYPE_BARCODE;
  tag.number = "1234";
  c.tags.push_back(tag);
  // The fingerprint and the tag satisfy the requirement, so the password causes no refusal. It is
  // left out of the stored credentials, as checked below.
  c.passwords.push_back(model::Password{"user", "", "pw", {}, {}, {}});
  ASSERT_TRUE(s.StopWithCredential(&c).ok());

  model::Scanning st = s.State();
  EXPECT_EQ(st.status, model::SCAN_STATUS_SUCCESS);
  EXPECT_EQ(st.mode, model::SCAN_MODE_INVALID);
  EXPECT_EQ(st.error, model::SCAN_ERROR_NONE);
  EXPECT_EQ(st.enroll_count, 3u);
  EXPECT_EQ(PixelsOf(*st.result->data->fingerprints[0]), (std::vector<std::string>{"a", "a", "a"}));
  EXPECT_EQ(st.result->credentials->fingerprints, c.fingerprints);
  EXPECT_EQ(st.result->credentials->tags, c.tags);
  EXPECT_TRUE(st.result->credentials->passwords.empty());

  EXPECT_TRUE(Is(s.Continue(&d), ErrNotStarted));
  EXPECT_EQ(s.State().enroll_count, 3u);

  ASSERT_TRUE(s.Start().ok());
  st = s.State();
  EXPECT_EQ(st.enroll_count, 0u);
  EXPECT_EQ(st.result->data, Data{});
  EXPECT_EQ(st.result->credentials, Credentials{});
}

// A capture comes first to show that it is discarded: the count returns to 0 and the result is
// absent.
TEST(Scanning, StopWithErrorKeepsOnlyCodeAndDetail) {
  Scanning s;
  ASSERT_TRUE(s.Start().ok());
  Data d = FingerprintData({Detail("a", 1)});
  ASSERT_TRUE(s.Continue(&d).ok());
  ASSERT_TRUE(s.StopWithError(model::SCAN_ERROR_UNKNOWN, "can't create fmd: 96: fail").ok());

  model::Scanning st = s.State();
  EXPECT_EQ(st.status, model::SCAN_STATUS_ERROR);
  EXPECT_EQ(st.mode, model::SCAN_MODE_INVALID);
  // Compares with the bare number, so renumbering SCAN_ERROR_UNKNOWN fails here even though the
  // name still compiles.
  EXPECT_EQ(st.error, 2);
  EXPECT_EQ(st.error_detail, "can't create fmd: 96: fail");
  EXPECT_EQ(st.enroll_count, 0u);
  EXPECT_FALSE(st.result);
}

TEST(Scanning, StopWorksInEveryState) {
  // A copy, since the shared list is constant and other tests rely on its holding idle states
  // only.
  std::vector<IdleState> states = IdleStates();
  states.push_back({"enrolling", [](Scanning& s) {
                      ASSERT_TRUE(s.Start().ok());
                      ASSERT_TRUE(s.Continue(nullptr).ok());
                    }});
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    Scanning s;
    state.reach(s);
    // Stop needs no enrollment and gives the same record from each state, dropping captures,
    // credentials and error text.
    ASSERT_TRUE(s.Stop().ok());
    model::Scanning st = s.State();
    EXPECT_EQ(st.status, model::SCAN_STATUS_STAND_BY);
    EXPECT_EQ(st.mode, model::SCAN_MODE_INVALID);
    EXPECT_EQ(st.enroll_count, 0u);
    EXPECT_EQ(st.error, model::SCAN_ERROR_NONE);
    EXPECT_EQ(st.error_detail, "");
    EXPECT_FALSE(st.result);
  }
}

// Writers add captures while a reader polls: every copy the reader gets must
// be a whole state, with as many gathered images as counted captures.
TEST(Scanning, PollingReaderSeesWholeTransitions) {
  Scanning s;
  ASSERT_TRUE(s.Start().ok());
  constexpr int kWriters = 2;
  constexpr int kCaptures = 200;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};

  // The reader counts mismatches instead of asserting, and the total is checked once the threads
  // have ended.
  std::thread reader([&] {
    while (!done.load()) {
      model::Scanning st = s.State();
      size_t images = 0;
      // Before the first capture there is no fingerprint yet; images stays 0 and must match a
      // count of 0.
      if (st.result && st.result->data && !st.result->data->fingerprints.empty()) {
        images = st.result->data->fingerprints[0]->image.size();
      }
      // If Continue raised the count before adding the image, and a reader could get in between,
      // it would see a count of 1 with 0 images.
      if (images != st.enroll_count) torn.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      // Each writer has its own data, so the session is the only object that the threads share,
      // apart from the two atomics.
      Data d = FingerprintData({Detail("px", 1)});
      for (int i = 0; i < kCaptures; ++i) EXPECT_TRUE(s.Continue(&d).ok());
    });
  }
  for (auto& t : writers) t.join();
  // Set after the writers are joined, so the reader may poll during all the captures. Joining the
  // reader first would never return.
  done = true;
  reader.join();

  EXPECT_EQ(torn.load(), 0);
  model::Scanning st = s.State();
  // Two writers with 200 captures each must give exactly 400; a lost update would leave fewer.
  EXPECT_EQ(st.enroll_count, static_cast<uint32_t>(kWriters * kCaptures));
  EXPECT_EQ(st.result->data->fingerprints[0]->image.size(), size_t{kWriters * kCaptures});
}

}  // namespace
}  // namespace helvox::scan
