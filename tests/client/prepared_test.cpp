// The prepared connection against the real TLS test server: one request per
// connection, servers that close idle connections, new settings, and a
// connection dropped just as the request arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "helvox/pkg/core/thread.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/prepared.hpp"
#include "pkg/client/tls.hpp"
#include "pkg/health/health.hpp"
#include "pkg/metrics/metrics.hpp"
#include "tests/client/support.hpp"
#include "tests/support/https_server.hpp"

namespace tarsel::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ExampleInterfaces;
using test::FakeLister;
using test::ScannedCode;
using testsupport::HttpsServer;
using testsupport::Reply;

constexpr char kAccess[] = "/events/access";
constexpr char kGranted[] = R"({"action":{"output":"1"}})";

uint64_t Uses(metrics::PreparedUse use) {
  return metrics::Read().prepared_uses[static_cast<size_t>(use)];
}

class Prepared : public ::testing::Test {
 protected:
  void SetUp() override {
    SetInterfaceLister(std::make_shared<FakeLister>(ExampleInterfaces()));
    metrics::ResetForTest();
    health::ResetForTest();
  }
  void TearDown() override {
    ThePreparer().Stop();
    EXPECT_FALSE(Configure(Settings{}));
    SetInterfaceLister(std::make_shared<SystemInterfaceLister>());
    health::ResetForTest();
  }

  // The same service back on the same port, as after a restart.
  static std::unique_ptr<HttpsServer> Restart(const HttpsServer& old,
                                              HttpsServer::Options options = {}) {
    options.pki = old.pki();
    options.port = old.port();
    return Serve(options);
  }

  template <typename Pred>
  static bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 20s) {
    auto until = Clock::now() + timeout;
    while (!pred()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Generous limits: a loaded machine running sanitizers is slow to shake hands.
  static Settings For(const HttpsServer& server, bool prepare = true) {
    Settings s{.events_url = server.url() + "/events", .ca_file = server.ca_file()};
    s.timeouts.connect = 20s;
    s.timeouts.total = 20s;
    s.prepare = prepare;
    return s;
  }

  static std::unique_ptr<HttpsServer> Serve(HttpsServer::Options options = {}) {
    auto server = std::make_unique<HttpsServer>(options);
    EXPECT_FALSE(server->Start());
    server->SetReply(kAccess, {.body = kGranted});
    return server;
  }

  // Waits until `n` connections have been prepared in all.
  static bool WaitPrepared(uint64_t n) {
    auto until = Clock::now() + 20s;
    while (ThePreparer().PreparedCount() < n) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// The server would take more requests on a connection; each one still gets
// its own, handshaken before the code arrived.
TEST_F(Prepared, EachPreparedConnectionCarriesOneRequest) {
  auto server = Serve({.keep_alive = true});
  ASSERT_FALSE(Configure(For(*server)));
  ThePreparer().Start();
  std::vector<Clock::time_point> asked;
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitPrepared(i + 1));
    asked.push_back(Clock::now());
    auto got = RequestAccess(1, ScannedCode("HOLDER-" + std::to_string(i)));
    ASSERT_TRUE(got.ok()) << got.error().Message();
  }
  ASSERT_TRUE(WaitPrepared(4)) << "the next one is prepared after the answer";
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_LT(requests[i].handshake_began, asked[i]) << "request " << i << " waited for a handshake";
    if (i > 0) {
      EXPECT_NE(requests[i].connection, requests[i - 1].connection);
    }
  }
  EXPECT_EQ(server->ConnectionCount(), 4u);
  EXPECT_EQ(Uses(metrics::PreparedUse::Prepared), 3u);
}

TEST_F(Prepared, TurnedOffEveryRequestOpensItsOwnConnection) {
  auto server = Serve();
  ASSERT_FALSE(Configure(For(*server, false)));
  ThePreparer().Start();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server->ConnectionCount(), 0u);
  auto asked = Clock::now();
  ASSERT_TRUE(RequestAccess(1, ScannedCode("HOLDER")).ok());
  ASSERT_EQ(server->RequestCount(), 1u);
  EXPECT_GT(server->Requests()[0].handshaken, asked);
  EXPECT_EQ(ThePreparer().PreparedCount(), 0u);
  EXPECT_EQ(Uses(metrics::PreparedUse::New), 1u);
}

// Codes arrive at every phase of the server's idle limit, also right at it:
// none fails, none is decided twice, and fresh connections are prepared as
// the server closes the old ones.
TEST_F(Prepared, ServerClosingIdleConnectionsNeverFailsAScan) {
  auto server = Serve({.idle_close = 1100ms});
  ASSERT_FALSE(Configure(For(*server)));
  ThePreparer().Start();
  ASSERT_TRUE(WaitPrepared(1));
  const std::chrono::milliseconds pauses[] = {0ms, 600ms, 1090ms, 1110ms, 1600ms, 0ms};
  for (auto pause : pauses) {
    std::this_thread::sleep_for(pause);
    auto started = Clock::now();
    auto got = RequestAccess(1, ScannedCode("HOLDER"));
    ASSERT_TRUE(got.ok()) << "after " << pause.count() << " ms: " << got.error().Message();
    EXPECT_LT(Clock::now() - started, 5s) << "after " << pause.count() << " ms";
  }
  EXPECT_EQ(server->RequestCount(), std::size(pauses));
  EXPECT_GT(Uses(metrics::PreparedUse::Prepared), 0u);
  uint64_t before = ThePreparer().PreparedCount();
  std::this_thread::sleep_for(2500ms);  // two idle limits with no request at all
  EXPECT_GE(ThePreparer().PreparedCount(), before + 2);
}

// A prepared connection reads the session tickets that the server sends
// after the handshake: connections that idle out one after the other still
// leave a session for the next, and the request on the last one resumes.
TEST_F(Prepared, ReplacedConnectionsKeepTheSessionResumable) {
  auto server = Serve();
  Settings s = For(*server);
  s.prepare_refresh = 100ms;
  ASSERT_FALSE(Configure(s));
  ThePreparer().Start();
  ASSERT_TRUE(WaitPrepared(4));
  ASSERT_TRUE(RequestAccess(1, ScannedCode("HOLDER")).ok());
  ASSERT_EQ(server->RequestCount(), 1u);
  EXPECT_TRUE(server->Requests()[0].resumed);
  EXPECT_EQ(Uses(metrics::PreparedUse::Prepared), 1u);
}

// A connection prepared under the old settings never carries a request.
TEST_F(Prepared, NewSettingsSendTheNextRequestToTheNewService) {
  auto old_service = Serve();
  auto new_service = Serve();
  ASSERT_FALSE(Configure(For(*old_service)));
  ThePreparer().Start();
  ASSERT_TRUE(WaitPrepared(1));
  ASSERT_FALSE(Configure(For(*new_service)));
  ASSERT_TRUE(RequestAccess(1, ScannedCode("HOLDER")).ok());
  EXPECT_EQ(old_service->RequestCount(), 0u);
  EXPECT_EQ(new_service->RequestCount(), 1u);
  ASSERT_TRUE(WaitPrepared(2));
  EXPECT_EQ(old_service->ConnectionCount(), 1u) << "nothing more is prepared to the old service";
}

// The request goes out again only when the server provably did not read it.
TEST_F(Prepared, ARequestLostOnThePreparedConnectionIsSentAgainOnlyWhenUnread) {
  struct Case {
    const char* name;
    HttpsServer::Options options;
    Reply first;       // the reply to the first request the server reads
    bool granted;      // what the caller gets
    size_t decisions;  // requests the server read
    uint64_t resent;
  };
  const Case cases[] = {
      // The idle limit ran out as the request arrived: closed with the
      // request unread (a reset); the request goes once more, on a new one.
      {"dropped unread", {.drop_late_requests = 400ms}, {.body = kGranted}, true, 1, 1},
      // Read, then closed without a word: it may have been decided; it is
      // not sent again.
      {"read, then closed", {}, {.kind = Reply::Kind::Close}, false, 1, 0},
      // An interim answer shows that the request was read: a reset that
      // follows it is no sign of an unread request.
      {"102, then reset",
       {},
       {.body = "HTTP/1.1 102 Processing\r\n\r\n", .kind = Reply::Kind::Stream, .reset = true},
       false,
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::ResetForTest();
    auto server = Serve(c.options);
    server->SetReply(kAccess, c.first);
    ASSERT_FALSE(Configure(For(*server)));
    ThePreparer().Start();
    ASSERT_TRUE(WaitPrepared(1));
    std::this_thread::sleep_for(500ms);
    auto asked = Clock::now();
    auto got = RequestAccess(1, ScannedCode("HOLDER"));
    EXPECT_EQ(got.ok(), c.granted) << (got.ok() ? "" : got.error().Message());
    EXPECT_EQ(server->RequestCount(), c.decisions);
    if (c.granted && server->RequestCount() == 1) {
      EXPECT_GT(server->Requests()[0].handshaken, asked) << "on a new connection";
      EXPECT_TRUE(server->Requests()[0].resumed) << "the session survives an idle close";
    }
    EXPECT_EQ(Uses(metrics::PreparedUse::Resent), c.resent);
    ThePreparer().Stop();
  }
}

// Some servers and load balancers answer an idle connection with "408
// Request Timeout" just before they close it. A request that crosses that
// answer was not read: it goes out once more, on a fresh connection.
TEST_F(Prepared, A408OnTheIdleConnectionSendsTheRequestOnceMore) {
  auto server = Serve({.idle_close = 300ms,
                       .idle_answer = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n"
                                      "Connection: close\r\n\r\n",
                       .idle_answer_linger = 3s});
  ASSERT_FALSE(Configure(For(*server)));
  ThePreparer().Start();
  ASSERT_TRUE(WaitPrepared(1));
  std::this_thread::sleep_for(800ms);  // the 408 has come, the close has not
  auto got = RequestAccess(1, ScannedCode("HOLDER"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(server->RequestCount(), 1u);
  EXPECT_EQ(Uses(metrics::PreparedUse::Resent), 1u);
}

// Without a thread for the preparing, requests open their own connections.
TEST_F(Prepared, NoThreadForPreparingMeansFreshConnections) {
  auto server = Serve();
  ASSERT_FALSE(Configure(For(*server)));
  helvox::FailThreadsForTest(1);
  ThePreparer().Start();
  helvox::FailThreadsForTest(0);
  EXPECT_FALSE(ThePreparer().Running());
  auto got = RequestAccess(1, ScannedCode("HOLDER"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Uses(metrics::PreparedUse::New), 1u);
}

// A server that closes every connection at once is not asked for handshake
// after handshake.
TEST_F(Prepared, AServerThatClosesAtOnceIsNotAskedInALoop) {
  auto server = Serve({.idle_close = 1ms});
  ASSERT_FALSE(Configure(For(*server)));
  ThePreparer().Start();
  std::this_thread::sleep_for(1500ms);
  EXPECT_GE(server->ConnectionCount(), 1u);
  EXPECT_LE(server->ConnectionCount(), 3u);  // 1 s, then 2 s between attempts
}

// While nobody scans, the heartbeat takes the prepared connection: one
// connection per heartbeat, and it is not counted as an access request's.
TEST_F(Prepared, AStatusRequestTakesThePreparedConnection) {
  auto server = Serve();
  server->SetReply("/events/status", {.body = "{}"});
  ASSERT_FALSE(Configure(For(*server)));
  ThePreparer().Start();
  ASSERT_TRUE(WaitPrepared(1));
  auto asked = Clock::now();
  ASSERT_TRUE(RequestStatus().ok());
  ASSERT_TRUE(WaitPrepared(2)) << "the next one is prepared after the answer";
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_LT(requests[0].handshake_began, asked);
  EXPECT_EQ(server->ConnectionCount(), 2u);
  EXPECT_EQ(Uses(metrics::PreparedUse::Prepared) + Uses(metrics::PreparedUse::New), 0u);
}

// Work on the way (the code's and the request's log lines) holds back
// neither the request nor the answer: on a prepared connection it runs once
// the request has gone out, on a new one while the connection is made; the
// server holds its answer until the work has run.
TEST_F(Prepared, WorkOnTheWayRunsAfterTheRequestLeftOrWhileTheConnectionIsMade) {
  for (bool prepare : {true, false}) {
    SCOPED_TRACE(prepare ? "prepared" : "new connection");
    auto server = Serve();
    std::atomic<bool> arrived{false}, ran{false};
    std::atomic<bool> ran_at_arrival{false}, ran_before_answer{false}, arrived_at_run{false};
    server->SetHandler(kAccess, [&](const testsupport::Request&) {
      ran_at_arrival = ran.load();
      arrived = true;
      ran_before_answer = WaitUntil([&] { return ran.load(); }, 10s);
      return Reply{.body = kGranted};
    });
    ASSERT_FALSE(Configure(For(*server, prepare)));
    if (prepare) {
      ThePreparer().Start();
      ASSERT_TRUE(WaitPrepared(1));
    }
    Afterwards on_the_way;
    on_the_way.Add([&] {
      // On a prepared connection the request is out already: the server gets
      // it while this waits.
      if (prepare) WaitUntil([&] { return arrived.load(); }, 10s);
      arrived_at_run = arrived.load();
      ran = true;
    });
    auto got = RequestAccess(1, ScannedCode("HOLDER"), nullptr, {}, {.on_the_way = &on_the_way});
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(ran_before_answer);
    EXPECT_EQ(arrived_at_run, prepare);
    EXPECT_EQ(ran_at_arrival, !prepare);
    ThePreparer().Stop();
  }
}

// A caller that acts on the answer before its bookkeeping (`later`, as a door
// does) gets the next connection prepared only after that bookkeeping: the
// handshake does not compete with the release for a core.
TEST_F(Prepared, TheNextConnectionIsPreparedAfterTheCallersBookkeeping) {
  auto server = Serve();
  ASSERT_FALSE(Configure(For(*server)));
  ThePreparer().Start();
  ASSERT_TRUE(WaitPrepared(1));
  Afterwards later;
  auto got = RequestAccess(1, ScannedCode("HOLDER"), &later);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server->ConnectionCount(), 1u) << "prepared before the bookkeeping ran";
  later.Run();
  EXPECT_TRUE(WaitPrepared(2));
  EXPECT_EQ(server->ConnectionCount(), 2u);
}

// Without preparation, the prepare thread still probes for the service's
// return while it is unreachable: the outage ends with the first handshake,
// without a request, and the probing stops.
TEST_F(Prepared, WithoutPreparationAnOutageEndsAtTheFirstHandshakeAfterTheReturn) {
  auto first = Serve();
  ASSERT_FALSE(Configure(For(*first, false)));
  ThePreparer().Start();
  auto down = std::move(first);
  down->Stop();
  ASSERT_FALSE(RequestStatus().ok());
  ASSERT_TRUE(health::EventsOutage().since);
  std::this_thread::sleep_for(1500ms);  // a probe or two fail meanwhile
  ASSERT_TRUE(health::EventsOutage().since);
  auto back = Restart(*down);
  ASSERT_TRUE(WaitUntil([] { return health::EventsReachability().reachable; }, 15s))
      << "every attempt is at most 10 s after the previous";
  EXPECT_EQ(back->RequestCount(), 0u);
  EXPECT_GE(back->ConnectionCount(), 1u);
  size_t connections = back->ConnectionCount();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(back->ConnectionCount(), connections) << "nothing more to probe";
}

// A service that completes handshakes and hangs every request stays
// unreachable, and the probes keep their pauses: no handshake loop.
TEST_F(Prepared, AServiceThatConnectsAndNeverAnswersStaysUnreachable) {
  auto server = Serve();
  server->SetReply("/events/status", {.kind = Reply::Kind::Hang});
  Settings s = For(*server, false);
  s.timeouts.total = 300ms;
  ASSERT_FALSE(Configure(s));
  ThePreparer().Start();
  ASSERT_FALSE(RequestStatus().ok());
  ASSERT_TRUE(health::EventsOutage().since);
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(health::EventsReachability().reachable);
  EXPECT_GE(server->ConnectionCount(), 2u) << "probed";
  EXPECT_LE(server->ConnectionCount(), 4u) << "the request, then probes about 1 and 2.6 s later";
}

// A refused connection says nothing about the TLS session: it stays kept for
// the service's return.
TEST_F(Prepared, ARefusedConnectionKeepsTheSession) {
  auto server = Serve();
  server->SetReply("/events/status", {.body = "{}"});
  ASSERT_FALSE(Configure(For(*server, false)));
  ASSERT_TRUE(RequestStatus().ok());
  auto tls = TlsContextFor(*CurrentSettings());
  ASSERT_TRUE(tls.ok());
  ASSERT_EQ((*tls)->KeptSessions(), 1u);
  server->Stop();
  ASSERT_FALSE(RequestStatus().ok());
  EXPECT_EQ((*tls)->KeptSessions(), 1u);
}

// A refresh longer than the clock can add ("never") keeps the one
// connection; it must not wrap around into "at once", again and again.
TEST_F(Prepared, ARefreshTooLongForTheClockIsNotAHandshakeLoop) {
  auto server = Serve();
  Settings s = For(*server);
  s.prepare_refresh = std::chrono::milliseconds::max();
  ASSERT_FALSE(Configure(s));
  ThePreparer().Start();
  ASSERT_TRUE(WaitPrepared(1));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server->ConnectionCount(), 1u);
  EXPECT_EQ(CurrentSettings()->prepare_refresh, kLongestPrepareRefresh);
}

}  // namespace
}  // namespace tarsel::client
