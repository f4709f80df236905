// Routing over real sockets: the ping answer, redirects, 404, 405, and the
// request log that only answered routes write.
#include "pkg/server/router.hpp"

#include <gtest/gtest.h>

#include "pkg/server/logger.hpp"
#include "tests/server/server_fixture.hpp"

namespace tarsel::server::testing {
namespace {

// The tests compare the whole body, so key order, the lack of spaces and the final newline all
// count.
constexpr char kPingBody[] = "{\"data\":null,\"message\":null,\"status\":\"success\"}\n";

class RouterTest : public ServerTest {
 protected:
  // The base set-up has to come first; Start then runs without options, so each test finds a
  // server listening on port_.
  void SetUp() override {
    ServerTest::SetUp();
    Start();
  }
};

TEST_F(RouterTest, PingAnswersSuccessRecord) {
  auto r = Get("/api/status/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kPingBody);
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=UTF-8");
}

// %70 is the escape for "p", so the target decodes to /api/status/ping. The route is matched on
// the decoded path, and the answer comes directly, not as a redirect to the plain spelling.
TEST_F(RouterTest, PercentEscapedPathMatchesItsRoute) {
  auto r = Get("/api/status/%70ing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kPingBody);
}

// `location` is the complete expected header value, with the query where the target has one.
struct RedirectCase {
  std::string method;
  std::string target;
  std::string location;
};

// gtest builds a new fixture for each parameter, so the inherited SetUp starts a server for each
// case.
class RedirectTest : public RouterTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, AnswersMovedPermanentlyWithoutReachingTheHandler) {
  const auto& c = GetParam();
  auto r = Exchange(port_, MakeRequest(c.method, c.target));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->Header("Location"), c.location);
  EXPECT_EQ(r->body, "");
  // An empty request log and an empty store are how the test sees that the handler did not run;
  // the status alone would not show it.
  EXPECT_TRUE(log_.capture->RequestLines().empty());
  EXPECT_TRUE(store_->Received().empty());
}

// Doubled slashes, "." and ".." are resolved and the query is carried over unchanged. A final
// slash goes only where the path without it is a route: /api/status/ping/ loses it, while
// /api/status/./ becomes /api/status/ and keeps it. ".." at the root has nothing to remove, so
// /../api/status/ping stays below "/". In the last case %0D%0A must come back escaped: written out
// as a real line break, it would end the Location field and turn Set-Cookie into a header of its
// own.
INSTANTIATE_TEST_SUITE_P(
    Paths, RedirectTest,
    ::testing::Values(RedirectCase{"GET", "/api/status/ping/", "/api/status/ping"},
                      RedirectCase{"POST", "/api/config/network/", "/api/config/network"},
                      RedirectCase{"GET", "/api/status/ping/?x=1", "/api/status/ping?x=1"},
                      RedirectCase{"GET", "//api/status/ping", "/api/status/ping"},
                      RedirectCase{"GET", "/api//status/ping?a=b", "/api/status/ping?a=b"},
                      RedirectCase{"GET", "/api/./status/ping", "/api/status/ping"},
                      RedirectCase{"GET", "/api/x/../status/ping", "/api/status/ping"},
                      RedirectCase{"GET", "/api/status/./", "/api/status/"},
                      RedirectCase{"GET", "/../api/status/ping", "/api/status/ping"},
                      RedirectCase{"GET", "/a%0D%0ASet-Cookie:x//b", "/a%0D%0ASet-Cookie:x/b"}));

TEST_F(RouterTest, WrongMethodAnswers405WithEmptyBody) {
  // The HEAD case shows that a GET route does not answer HEAD as well; Allow names just the one
  // method the route was registered for.
  for (auto [method, target, allowed] : {std::tuple{"POST", "/api/status/ping", "GET"},
                                         std::tuple{"GET", "/api/config/network", "POST"},
                                         std::tuple{"HEAD", "/api/status/ping", "GET"},
                                         std::tuple{"DELETE", "/api/config/network", "POST"}}) {
    // The last argument forces a Content-Length field although the body is empty, so the POST and
    // DELETE requests state their length as 0.
    auto r = Exchange(port_, MakeRequest(method, target, {}, "", true));
    ASSERT_TRUE(r) << method << " " << target;
    EXPECT_EQ(r->status, 405) << method << " " << target;
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->Header("Content-Length"), "0");
    EXPECT_EQ(r->Header("Allow"), allowed);
  }
  EXPECT_TRUE(log_.capture->RequestLines().empty());
  EXPECT_TRUE(store_->Received().empty());
}

TEST_F(RouterTest, UnknownPathAnswersPlainText404) {
  // A route matches the whole path and its exact case: a shorter path, a longer last segment, an
  // extra segment, upper case and a suffix all miss. These targets are already in clean form, so
  // no redirect comes before the 404.
  for (const char* target : {"/api/status", "/", "/api/status/pingx", "/api/status/ping/x",
                             "/API/STATUS/PING", "/api/status/ping.json"}) {
    auto r = Get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_EQ(r->body, "404 page not found\n");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_TRUE(log_.capture->RequestLines().empty());
}

TEST_F(RouterTest, BrokenPercentEscapeIsABadRequest) {
  // "%g" is not followed by two hex digits, so the path cannot be decoded. That is answered with
  // 400 before any question of whether a route exists.
  auto r = Get("/api/status/pin%g");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "400 Bad Request\n");
}

TEST_F(RouterTest, EveryAnsweredRouteRequestWritesOneLogLine) {
  ASSERT_TRUE(Get("/api/status/ping?verbose=1&x=%20"));
  ASSERT_TRUE(Post("/api/config/network", R"({"ip":"10.0.0.5","port":9000})"));
  ASSERT_TRUE(Post("/api/config/network", R"({"color":"red"})"));  // refused, still answered
  ASSERT_TRUE(Post("/api/config/network", "{}", {"Content-Type: text/plain"}));  // 415
  ASSERT_TRUE(Get("/api/status"));                                 // 404: no line

  // Each request gets its answer before the next one is sent, so the lines stand in request order
  // and index i fits both tables below.
  auto lines = log_.capture->RequestLines();
  ASSERT_EQ(lines.size(), 4u);
  // A read that went well is debug; a state change or a refusal is info.
  const helvox::log::Level levels[] = {helvox::log::Level::Debug, helvox::log::Level::Info,
                                       helvox::log::Level::Info, helvox::log::Level::Info};
  const char* statuses[] = {"200", "200", "400", "415"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, levels[i]) << i;
    EXPECT_EQ(lines[i].fields["status"], statuses[i]) << i;
    EXPECT_EQ(lines[i].kinds["status"], helvox::log::Field::Kind::Number);
    EXPECT_EQ(lines[i].fields["client"], "127.0.0.1") << i;
    // All the requests come from one client address and so draw on one budget; four lines have to
    // fit in the default burst for no count to appear.
    EXPECT_FALSE(lines[i].fields.count("suppressed")) << i;
  }
  EXPECT_EQ(lines[0].message, "Ping");
  EXPECT_EQ(lines[0].fields["method"], "GET");
  // The target is logged as it was sent: the query stays and %20 is not decoded.
  EXPECT_EQ(lines[0].fields["uri"], "/api/status/ping?verbose=1&x=%20");
  EXPECT_EQ(lines[0].fields["name"], "Ping");
  // std::stod throws on text that holds no number, so the field's presence is asserted before it
  // is parsed.
  ASSERT_TRUE(lines[0].fields.count("duration"));
  EXPECT_EQ(lines[0].kinds["duration"], helvox::log::Field::Kind::Number);
  EXPECT_GE(std::stod(lines[0].fields["duration"]), 0.0);
  // The accepted, the refused and the 415 request differ only in status; name, method and target
  // are logged alike.
  for (size_t i : {1u, 2u, 3u}) {
    EXPECT_EQ(lines[i].message, "Network");
    EXPECT_EQ(lines[i].fields["method"], "POST");
    EXPECT_EQ(lines[i].fields["uri"], "/api/config/network");
    EXPECT_EQ(lines[i].fields["name"], "Network");
    EXPECT_TRUE(lines[i].fields.count("duration"));
  }
}

// A host polling ping does not decide how much is written: after its budget
// its lines are counted, not written (the count comes with its next line).
TEST_F(RouterTest, APollingClientGetsNoMoreLinesThanItsBudget) {
  RawConnection c = RawConnection::Dial(port_);
  ASSERT_TRUE(c.connected());
  // Taken from the default limits, so the test follows a change of the burst.
  const int budget = static_cast<int>(RequestLogLimits{}.burst);
  // The 30 extra requests are answered with 200 like the others but add no line. The loop must
  // finish before a refill falls due, since a refill would let one more line through and break the
  // exact count below.
  for (int i = 0; i < budget + 30; ++i) {
    auto r = c.RoundTrip(MakeRequest("GET", "/api/status/ping"));
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 200);
  }
  EXPECT_EQ(log_.capture->RequestLines().size(), static_cast<size_t>(budget));
}

TEST_F(RouterTest, KeepAliveConnectionServesSeveralRequestsInOrder) {
  RawConnection c = RawConnection::Dial(port_);
  ASSERT_TRUE(c.connected());
  // Two requests sent at once, then a third after the answers.
  ASSERT_TRUE(c.Send(MakeRequest("GET", "/api/status/ping") + MakeRequest("GET", "/nothing")));
  auto first = c.Read();
  // Both answers may arrive in one piece; what follows the first stays in the connection's buffer
  // and is parsed here. The differing statuses, 200 and 404, prove the order.
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 404);
  auto third = c.RoundTrip(MakeRequest("GET", "/api/status/ping"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
}

TEST_F(RouterTest, Http10RequestIsAnsweredAndClosed) {
  RawConnection c = RawConnection::Dial(port_);
  ASSERT_TRUE(c.connected());
  // HTTP/1.0 does not require a Host field, and without a keep-alive request the connection ends
  // after the answer, which WaitClosed checks.
  auto r = c.RoundTrip("GET /api/status/ping HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kPingBody);
  EXPECT_TRUE(c.WaitClosed(10s));
}

TEST_F(RouterTest, AbsoluteFormTargetIsRouted) {
  // The host and port inside the target are only text to the client, which still connects to
  // port_; the server routes by the path that follows them.
  auto r = Exchange(port_, MakeRequest("GET", "http://localhost:46846/api/status/ping"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(RouterTest, MalformedRequestsAnswer400Or431AndClose) {
  struct Case {
    std::string raw;
    int status;
  };
  // In turn: a line without the three parts of a request line, an unsupported version, and "*",
  // which HTTP reserves for OPTIONS. The last is well formed, but its 20000-byte field goes over
  // the limit on the head, hence 431 and not 400.
  for (const auto& c :
       {Case{"GARBAGE\r\n\r\n", 400}, Case{"GET /x HTTP/9.9\r\n\r\n", 400},
        Case{"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        Case{"GET /api/status/ping HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
             431}}) {
    RawConnection conn = RawConnection::Dial(port_);
    ASSERT_TRUE(conn.connected());
    auto r = conn.RoundTrip(c.raw);
    // The cut to 30 characters keeps the 20000-byte field out of the failure message.
    ASSERT_TRUE(r) << c.raw.substr(0, 30);
    EXPECT_EQ(r->status, c.status) << c.raw.substr(0, 30);
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(conn.WaitClosed(10s));
  }
}

// Without sockets: the path cleaning rules.
TEST(CleanPathTest, CanonicalForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An empty path becomes "/" and a missing first slash is added. In /a/../../b the first ".."
  // removes a, the second finds nothing left to remove, and /b remains. A final slash survives, so
  // /a/b/../ gives /a/, but a final "." or ".." leaves none: /a/b/.. gives /a. Three dots are an
  // ordinary name.
  for (auto c : {Case{"", "/"}, Case{"/", "/"}, Case{"//", "/"}, Case{"a/b", "/a/b"},
                 Case{"/a/b/", "/a/b/"}, Case{"/a//b", "/a/b"}, Case{"/a/./b/.", "/a/b"},
                 Case{"/a/../../b", "/b"}, Case{"/a/b/..", "/a"}, Case{"/a/b/../", "/a/"},
                 Case{"/..", "/"}, Case{"/a/...", "/a/..."}}) {
    EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  }
}

TEST(CleanPathTest, EscapePathKeepsPathCharactersOnly) {
  // Escaping works byte by byte: "ü" is two bytes in UTF-8 and becomes %C3%BC. "?", "#" and "%"
  // are escaped because they would otherwise start a query, a fragment or an escape; "/" stays as
  // the separator.
  EXPECT_EQ(EscapePath("/a b/\r\n/ü?#%"), "/a%20b/%0D%0A/%C3%BC%3F%23%25");
  EXPECT_EQ(EscapePath("/api/x-y_z.~!$&'()*+,;=:@"), "/api/x-y_z.~!$&'()*+,;=:@");
}

}  // namespace
}  // namespace tarsel::server::testing
