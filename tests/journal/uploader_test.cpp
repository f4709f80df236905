// Delivery against a real TLS test server that implements the route: failed
// answers back off and confirm nothing, a lost answer sends the same ids
// again, the return after an outage delivers at once, batches keep their
// bounds; and the acceptance rule of the answer, case by case.
#include "pkg/journal/uploader.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>

#include "pkg/client/settings.hpp"
#include "pkg/journal/recorder.hpp"
#include "pkg/journal/wire.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/journal_receiver.hpp"

namespace tarsel::journal {
namespace {

using namespace std::chrono_literals;
using testsupport::Reply;
using testsupport::Request;
using Clock = std::chrono::steady_clock;

// The ids of a batch body.
std::vector<int64_t> IdsOf(const std::string& body) {
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  std::vector<int64_t> ids;
  // A body that is not a JSON object, or has no events, counts as an empty batch rather than
  // stopping the test.
  if (!doc.IsObject() || !doc.HasMember("events")) return ids;
  for (const auto& e : doc["events"].GetArray()) ids.push_back(e["id"].GetInt64());
  return ids;
}

// Polls every 5 ms and tests the condition before the deadline, so something already true succeeds
// at once. False means the time ran out; callers assert on the result.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  auto until = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Tests record into the store first and then start an uploader, which works in the background.
// They end it with reset() before reading the results, so no request can arrive in between.
class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server must be running before Configure, which needs its URL and CA file. The client
    // settings are process-wide, so TearDown puts the defaults back.
    ASSERT_FALSE(server_.Start());
    ASSERT_FALSE(client::Configure(
        {.events_url = server_.url() + "/events", .ca_file = server_.ca_file(), .prepare = false}));
  }
  void TearDown() override { EXPECT_FALSE(client::Configure(client::Settings{})); }

  // A recorder over the store whose events are late while `reachable_` is false.
  void Record(int n, const std::string& type = "reader_lost") {
    // The recorder lives only for this call; the events stay in the store, where an uploader finds
    // them.
    Recorder recorder({.store = store_, .reachable = [this] { return reachable_.load(); }});
    for (int i = 0; i < n; ++i) recorder.Record({type, "entry", {{"n", i}}});
  }
  std::unique_ptr<Uploader> StartUploader(std::chrono::milliseconds first_pause = 50ms) {
    // The uploader keeps a lambda that reads this fixture, so it must end before the fixture does.
    // A test that holds it in a local variable ensures that.
    return std::make_unique<Uploader>(Uploader::Parts{
        .store = store_,
        .reachable = [this] { return reachable_.load(); },
        .serial = [] { return std::string("33794101-ec13-57bd-99dd-05f58c18518d"); },
        .first_pause = first_pause,
    });
  }
  int64_t DeliveredUpTo() { return store_->Summarize()->delivered_up_to; }

  testsupport::HttpsServer server_;
  testsupport::JournalReceiver receiver_;
  std::shared_ptr<Store> store_ = NewMemoryJournal();
  // Atomic because a test changes it while the uploader is running.
  std::atomic<bool> reachable_{true};
};

TEST_F(Delivery, FailedAnswersBackOffAndWhatWasConfirmedIsNeverSentAgain) {
  std::atomic<int> calls{0};
  server_.SetHandler("/events/events", [&](const Request& r) {
    switch (++calls) {
      case 1: return Reply{.status = 503, .body = "busy"};
      case 2: return Reply{.body = "{}"};
      case 3: return Reply{.body = R"({"accepted":1})"};  // the batch's first id
      default: return receiver_.Handle(r);
    }
  });
  // All three events are stored before the uploader starts, so the first batch already holds the
  // ids 1 to 3.
  Record(3);
  auto uploader = StartUploader();
  ASSERT_TRUE(WaitUntil([&] { return DeliveredUpTo() == 3; }));
  uploader.reset();
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // The 503 and the answer without "accepted" confirm nothing, so the same batch goes out three
  // times. The third answer confirms id 1, and the fourth request starts at 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(IdsOf(requests[i].body), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(IdsOf(requests[3].body), (std::vector<int64_t>{2, 3})) << "1 was confirmed";
  // 50 ms, then 80 ms, each at least 20 % less.
  EXPECT_GE(requests[1].received - requests[0].received, 40ms);
  EXPECT_GE(requests[2].received - requests[1].received, 64ms);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].method, "POST");
  auto kept = receiver_.Kept();
  // The receiver saw only the fourth request, so it never got id 1.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, 2);
}

TEST_F(Delivery, AnAnswerLostAfterTheServiceStoredTheBatchSendsTheSameIdsAgain) {
  std::atomic<int> calls{0};
  server_.SetHandler("/events/events", [&](const Request& r) {
    // The receiver stores the batch before the connection is closed, so the service has the events
    // while the uploader must assume it does not.
    Reply answer = receiver_.Handle(r);  // stored either way
    if (++calls == 1) return Reply{.kind = Reply::Kind::Close};
    return answer;
  });
  Record(2);
  auto uploader = StartUploader();
  ASSERT_TRUE(WaitUntil([&] { return DeliveredUpTo() == 2; }));
  uploader.reset();
  auto arrived = receiver_.Arrived();
  // Two ids in two attempts arrive as 1, 2, 1, 2, which is what i % 2 + 1 gives. The receiver
  // keeps each id once, so Kept has two.
  ASSERT_EQ(arrived.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(arrived[i].id, static_cast<int64_t>(i % 2 + 1));
  EXPECT_EQ(arrived[0].json, arrived[2].json) << "the same event, not a new one";
  EXPECT_EQ(receiver_.Kept().size(), 2u);
  EXPECT_EQ(store_->Summarize()->last_id, 2) << "no new id";
}

TEST_F(Delivery, TheReturnOfTheServiceDeliversTheBacklogAtOnceLateAndInOrder) {
  std::atomic<bool> cut{true};
  server_.SetHandler("/events/events", [&](const Request& r) {
    if (cut) return Reply{.kind = Reply::Kind::Close};
    return receiver_.Handle(r);
  });
  // Set before recording, because an event is marked late according to the state at the time it is
  // recorded.
  reachable_ = false;
  Record(5, "offline_decision");
  auto recorded = store_->After(0, 10);
  // The first attempt fails; the next would be half a minute away.
  auto uploader = StartUploader(30s);
  ASSERT_TRUE(server_.WaitForRequests(1, 10s));
  // Time for the uploader to see the closed connection and enter its long pause; otherwise the
  // return could fall into the first attempt.
  std::this_thread::sleep_for(100ms);
  // The service answers again before reachable_ turns true, so the attempt which that change sets
  // off already succeeds. Nothing here calls Wake: the change itself must end the pause.
  cut = false;
  auto back = Clock::now();
  reachable_ = true;
  // Five seconds is far below the 30 s pause even after its reduction of up to a fifth, so waiting
  // out the backoff can't pass.
  ASSERT_TRUE(WaitUntil([&] { return receiver_.Kept().size() == 5; }, 5s));
  EXPECT_LT(Clock::now() - back, 2s);
  uploader.reset();
  auto kept = receiver_.Kept();
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].id, static_cast<int64_t>(i + 1));
    EXPECT_TRUE(kept[i].late);
    const Entry& e = (*recorded)[i];
    EXPECT_EQ(kept[i].time, FormatTime(e.time, e.utc_offset)) << "its own time";
  }
}

TEST_F(Delivery, ABatchHoldsAtMostAHundredEventsAnd64KiB) {
  server_.SetHandler("/events/events", [&](const Request& r) { return receiver_.Handle(r); });
  Record(250);
  Recorder big({.store = store_});
  // Forty texts of 4000 bytes make 160,000 bytes, more than two batches of 65,536 can hold, so
  // here the byte limit cuts the batches, not the count.
  for (int i = 0; i < 40; ++i) big.Record({"big", "", {{"text", std::string(4000, 'a' + i % 26)}}});
  auto uploader = StartUploader();
  ASSERT_TRUE(WaitUntil([&] { return DeliveredUpTo() == 290; }));
  uploader.reset();
  std::vector<size_t> sizes;
  for (const auto& r : server_.Requests()) {
    EXPECT_LE(r.body.size(), kBatchBytes);
    sizes.push_back(IdsOf(r.body).size());
  }
  // The 250 small events fill two batches of 100. The remaining 50 share a batch with big events,
  // whose number depends on the encoded size, so only a lower bound is checked for the rest.
  ASSERT_GE(sizes.size(), 4u);
  EXPECT_EQ(sizes[0], 100u);
  EXPECT_EQ(sizes[1], 100u);
  EXPECT_EQ(receiver_.Kept().size(), 290u);
}

TEST_F(Delivery, EndingTheUploaderAbandonsAnUploadTheServiceNeverAnswers) {
  // The server takes the request and never replies, so the uploader is in the middle of an
  // exchange when it is ended.
  server_.SetReply("/events/events", {.kind = Reply::Kind::Hang});
  Record(1);
  auto uploader = StartUploader();
  ASSERT_TRUE(server_.WaitForRequests(1, 10s));
  auto t0 = Clock::now();
  uploader.reset();
  EXPECT_LT(Clock::now() - t0, 2s) << "not the exchange's 10 s";
  EXPECT_EQ(DeliveredUpTo(), 0);
}

// One delivery of the batch 1..3 with a scripted answer: what is confirmed.
TEST(Acceptance, TheAnswerConfirmsAPrefixOrNothing) {
  // `confirmed` is the delivered_up_to expected at the end, with 0 for an answer that must not
  // confirm anything. An answer above the batch is cut to its last id: 99 counts as 3.
  struct Case {
    const char* name;
    int status;
    std::string body;
    int64_t confirmed;
  } cases[] = {
      {"all", 200, R"({"accepted":3})", 3},
      {"some", 200, R"({"accepted":2,"note":"x"})", 2},
      {"more than sent", 200, R"({"accepted":99})", 3},
      {"none", 200, R"({"accepted":0})", 0},
      {"below the batch", 200, R"({"accepted":-4})", 0},
      {"another status", 201, R"({"accepted":3})", 0},
      {"no member", 200, R"({})", 0},
      {"not an object", 200, R"([3])", 0},
      {"a text", 200, R"({"accepted":"3"})", 0},
  };
  for (const auto& c : cases) {
    auto store = NewMemoryJournal();
    Recorder recorder({.store = store});
    for (int i = 0; i < 3; ++i) recorder.Record({"t", "", {}});
    std::atomic<int> posts{0};
    {
      Uploader uploader(
          {.store = store,
           .post =
               [&](const std::string&) {
                 // Stands in for the network and gives the same scripted answer to each post. In
                 // the case "some" the first post confirms 1 and 2; the second holds only id 3,
                 // for which an accepted 2 confirms nothing.
                 ++posts;
                 return helvox::Result<client::Answer>(client::Answer{c.status, c.body});
               },
           .serial = [] { return std::string("s"); },
           .first_pause = 60s});
      // After a partial confirmation the rest goes out at once (and fails here).
      int expected = c.confirmed > 0 && c.confirmed < 3 ? 2 : 1;
      ASSERT_TRUE(WaitUntil([&] { return posts >= expected; })) << c.name;
      // Lets the last answer be processed and gives an unwanted extra post a chance to show. With
      // a first pause of 60 s, no regular retry can fall into this time.
      std::this_thread::sleep_for(20ms);
    }
    // Read after the block has ended the uploader, so the value can't change any more.
    EXPECT_EQ(store->Summarize()->delivered_up_to, c.confirmed) << c.name;
    // The count below fits only answers that leave something pending; after a full confirmation
    // there is nothing to retry.
    if (c.confirmed == 3) continue;
    EXPECT_EQ(posts.load(), c.confirmed == 0 ? 1 : 2)
        << c.name << ": a failure waits for its backoff";
  }
}

}  // namespace
}  // namespace tarsel::journal
