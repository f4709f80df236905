// The API stays responsive while many connections sit idle or send slowly,
// and such connections are closed once their time-outs pass.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/server/server_fixture.hpp"

namespace tarsel::server::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Sends `text` one byte every `interval` until the server closes the
// connection or the text runs out; true when the server closed it.
bool TrickleUntilClosed(RawConnection& c, std::string_view text,
                        std::chrono::milliseconds interval) {
  for (char byte : text) {
    if (!c.Send(std::string_view(&byte, 1))) return true;
    if (c.WaitClosed(interval)) return true;
  }
  return false;
}

TEST_F(ServerTest, PingAnswersWithinASecondBesideIdleAndTricklingConnections) {
  Options options;
  options.max_connections = 512;  // far more than the 200 idle ones: none is evicted
  Start(options);
  std::vector<RawConnection> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(RawConnection::Dial(port_));
    ASSERT_TRUE(idle.back().connected()) << i;
  }
  // Heads sent one byte a second, and bodies that stall after 10 of 100 bytes.
  std::vector<RawConnection> slow;
  for (int i = 0; i < 5; ++i) {
    slow.push_back(RawConnection::Dial(port_));
    ASSERT_TRUE(slow.back().connected());
  }
  std::vector<RawConnection> stalled;
  for (int i = 0; i < 5; ++i) {
    stalled.push_back(RawConnection::Dial(port_));
    ASSERT_TRUE(stalled.back().Send(
        MakeRequest("POST", "/api/config/network", {"Content-Length: 100"}) + "{\"ip\":\"10."));
  }
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    const std::string head = MakeRequest("GET", "/api/status/ping");
    for (size_t i = 0; i < head.size() && !done; ++i) {
      for (auto& c : slow) c.Send(std::string_view(&head[i], 1));
      for (int t = 0; t < 10 && !done; ++t) std::this_thread::sleep_for(100ms);
    }
  });

  Clock::duration slowest{};
  for (int i = 0; i < 8; ++i) {
    auto start = Clock::now();
    auto r = Exchange(port_, MakeRequest("GET", "/api/status/ping"), 1s);
    slowest = std::max(slowest, Clock::now() - start);
    ASSERT_TRUE(r) << "no answer within a second, attempt " << i;
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(400ms);
  }
  done = true;
  trickler.join();
  EXPECT_LT(slowest, 1s);
  EXPECT_TRUE(store_->Received().empty());
  // The idle connections are still open: nothing closed them early.
  std::string received;
  EXPECT_FALSE(idle.front().WaitClosed(0ms, &received));
}

TEST_F(ServerTest, HeadThatTakesTooLongIsCutOff) {
  Options options;
  options.header_timeout = 300ms;
  Start(options);
  RawConnection c = RawConnection::Dial(port_);
  ASSERT_TRUE(c.RoundTrip(MakeRequest("GET", "/api/status/ping")));  // the idle wait is separate
  // Each byte arrives well within the time-out; the head as a whole does not.
  std::string head = "GET /api/status/ping HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
  EXPECT_TRUE(TrickleUntilClosed(c, head, 100ms));
}

TEST_F(ServerTest, BodyThatTakesTooLongIsCutOffAndNeverHandled) {
  Options options;
  options.body_timeout = 300ms;
  Start(options);
  RawConnection c = RawConnection::Dial(port_);
  ASSERT_TRUE(c.Send(MakeRequest("POST", "/api/config/network", {"Content-Length: 300"})));
  std::string body = R"({"ip":"10.0.0.5","port":9000,"mac":")" + std::string(300, 'a');
  EXPECT_TRUE(TrickleUntilClosed(c, body, 100ms));
  EXPECT_TRUE(store_->Received().empty());
  EXPECT_TRUE(log_.capture->RequestLines().empty());
}

TEST_F(ServerTest, IdleConnectionIsClosedAfterIdleTimeout) {
  Options options;
  options.idle_timeout = 300ms;
  Start(options);
  RawConnection fresh = RawConnection::Dial(port_);
  RawConnection used = RawConnection::Dial(port_);
  ASSERT_TRUE(used.RoundTrip(MakeRequest("GET", "/api/status/ping")));
  EXPECT_TRUE(fresh.WaitClosed(10s));
  EXPECT_TRUE(used.WaitClosed(10s));
}

TEST_F(ServerTest, FullServerMakesRoomByClosingTheLongestIdleConnection) {
  Options options;
  options.max_connections = 20;
  options.idle_eviction = 50ms;
  Start(options);
  std::vector<RawConnection> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(RawConnection::Dial(port_));
    ASSERT_TRUE(idle.back().connected());
  }
  auto r = Exchange(port_, MakeRequest("GET", "/api/status/ping"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(idle.front().WaitClosed(10s));
}

// A client beyond the budget waits in the backlog, is never refused, and is
// served once one of the two connections in hand ends or has been idle long
// enough to make room.
TEST_F(ServerTest, ConnectionBeyondTheBudgetWaitsAndIsServedLater) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle_eviction;
    bool first_goes_idle;  // else the first one's request closes it
  };
  for (const Case& test : {Case{"a connection ends", 1h, false},
                           Case{"a connection idles", 50ms, true}}) {
    SCOPED_TRACE(test.name);
    Options options;
    options.max_connections = 2;
    options.idle_eviction = test.idle_eviction;
    Start(options);
    // Both in hand are busy: each has sent part of a request head.
    RawConnection first = RawConnection::Dial(port_);
    RawConnection second = RawConnection::Dial(port_);
    ASSERT_TRUE(first.Send("GET /api/status/ping HTTP/1.1\r\n"));
    ASSERT_TRUE(second.Send("GET /api/status/ping HTTP/1.1\r\n"));
    // Both are accepted before the third arrives (each answers on its own).
    ASSERT_TRUE(second.RoundTrip("Host: t\r\n\r\n"));
    ASSERT_TRUE(second.Send("GET /api/status/ping HTTP/1.1\r\n"));

    RawConnection third = RawConnection::Dial(port_);
    ASSERT_TRUE(third.connected());
    ASSERT_TRUE(third.Send(MakeRequest("GET", "/api/status/ping")));
    std::string early;
    EXPECT_FALSE(third.WaitClosed(200ms, &early)) << "refused instead of waiting";
    EXPECT_EQ(early, "") << "served beyond the budget";

    auto rest = test.first_goes_idle ? "Host: t\r\n\r\n"
                                     : "Host: t\r\nConnection: close\r\n\r\n";
    auto r1 = first.RoundTrip(rest);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 200);
    auto r3 = third.Read();
    ASSERT_TRUE(r3) << "the waiting client was not served";
    EXPECT_EQ(r3->status, 200);
    if (test.first_goes_idle) {
      EXPECT_TRUE(first.WaitClosed(10s));  // it made the room
    }
    // The busy one was left alone.
    auto r2 = second.RoundTrip("Host: t\r\n\r\n");
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->status, 200);
    ASSERT_FALSE(Stop());
  }
}

TEST_F(ServerTest, OversizedBodyAnswerArrivesBeforeTheConnectionCloses) {
  Start();
  RawConnection c = RawConnection::Dial(port_);
  std::string body = "{\"mac\":\"" + std::string(3 * 1048576, 'a') + "\"}";
  auto r = c.RoundTrip(
      MakeRequest("POST", "/api/config/network", {"Content-Type: application/json"}, body));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(10s));
}

}  // namespace
}  // namespace tarsel::server::testing
