// What a request can make the server hold: bodies are read only for routes
// that take one, and all connections together hold at most the body budget.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "tests/server/server_fixture.hpp"

namespace tarsel::server::testing {
namespace {

// A request head that announces `length` body bytes, none of them sent.
std::string HeadOnly(std::string_view method, std::string_view target, size_t length) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                     "Content-Length: {}\r\n\r\n",
                     method, target, length);
}

TEST_F(ServerTest, RoutesWithoutABodyAnswerWithoutWaitingForOne) {
  Start();
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/api/status/ping", 200},
      {"GET", "/nowhere", 404},
      {"GET", "/api/config/network", 405},
      {"POST", "/api/status/ping", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    RawConnection conn = RawConnection::Dial(port_);
    // The announced megabyte never comes: an answer proves it was not awaited.
    auto r = conn.RoundTrip(HeadOnly(c.method, c.target, 1048576), 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed(10s));
  }
  // The body of a route that takes one is still read.
  RawConnection conn = RawConnection::Dial(port_);
  EXPECT_FALSE(conn.RoundTrip(HeadOnly("POST", "/api/config/network", 10), 300ms));
}

TEST_F(ServerTest, BodiesBeyondTheSharedBudgetAre503UntilItIsFreedAgain) {
  Options options;
  options.body_budget = 96 * 1024;
  Start(options);
  const std::string body = "{}" + std::string(64 * 1024, ' ');

  // The first request's body takes its share of the budget before the server
  // asks for it with 100 Continue.
  RawConnection holder = RawConnection::Dial(port_);
  ASSERT_TRUE(holder.Send(fmt::format(
      "POST /api/config/network HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      body.size())));
  std::string interim;
  for (int i = 0; i < 100 && interim.find("100 Continue") == std::string::npos; ++i) {
    std::string more;
    ASSERT_FALSE(holder.WaitClosed(100ms, &more));
    interim += more;
  }
  ASSERT_NE(interim.find("100 Continue"), std::string::npos) << interim;

  auto busy = Exchange(port_, MakeRequest("POST", "/api/config/network",
                                          {"Content-Type: application/json"}, body));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "503 Service Unavailable\n");
  EXPECT_TRUE(store_->Received().empty());

  auto done = holder.RoundTrip(body);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);

  auto again = Exchange(port_, MakeRequest("POST", "/api/config/network",
                                           {"Content-Type: application/json"}, body));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(store_->Received().size(), 2u);
}

}  // namespace
}  // namespace tarsel::server::testing
