// The request log's levels and its per-client budget, on a stepping clock.
#include <gtest/gtest.h>

#include "pkg/server/logger.hpp"
#include "tests/server/server_fixture.hpp"

namespace tarsel::server::testing {
namespace {

using helvox::log::Level;
using Clock = std::chrono::steady_clock;

class RequestLogTest : public ::testing::Test {
 protected:
  // Answers `status` and writes its request line from `client`.
  void Request(const std::string& client, int status = 200, const std::string& method = "GET") {
    Handler logged = Logger([status](ResponseWriter& w, const server::Request&) {
      w.WriteHeader(status);
    }, "Ping", budget);
    server::Request r;
    r.method = method;
    r.uri = "/api/status/ping";
    r.remote = client;
    ResponseWriter w;
    logged(w, r);
  }
  std::vector<LoggedLine> Lines(const std::string& client) const {
    std::vector<LoggedLine> out;
    for (auto& line : log_.capture->RequestLines()) {
      if (line.fields["client"] == client) out.push_back(line);
    }
    return out;
  }

  LogGuard log_;
  Clock::time_point now{};
  RequestLogLimits limits{.burst = 3, .refill = std::chrono::seconds(30), .clients = 8};
  std::shared_ptr<RequestLogBudget> budget =
      std::make_shared<RequestLogBudget>(limits, [this] { return now; });
};

TEST_F(RequestLogTest, LevelFollowsWhatTheRequestDid) {
  struct Case {
    const char* method;
    int status;
    Level level;
  };
  const Case cases[] = {
      {"GET", 200, Level::Debug}, {"HEAD", 301, Level::Debug}, {"GET", 404, Level::Info},
      {"GET", 503, Level::Info},  {"POST", 200, Level::Info},  {"POST", 415, Level::Info},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string client = "10.0.0." + std::to_string(++i);  // each its own budget
    Request(client, c.status, c.method);
    auto lines = Lines(client);
    ASSERT_EQ(lines.size(), 1u) << c.method << " " << c.status;
    EXPECT_EQ(lines[0].level, c.level) << c.method << " " << c.status;
    EXPECT_EQ(lines[0].fields["status"], std::to_string(c.status));
  }
}

TEST_F(RequestLogTest, EachClientHasItsBudgetAndLearnsWhatWasHeldBack) {
  for (int i = 0; i < 10; ++i) Request("10.0.0.1");
  EXPECT_EQ(Lines("10.0.0.1").size(), 3u);
  Request("10.0.0.2");  // another client is not held back
  EXPECT_EQ(Lines("10.0.0.2").size(), 1u);

  now += std::chrono::seconds(29);
  Request("10.0.0.1");
  EXPECT_EQ(Lines("10.0.0.1").size(), 3u);
  now += std::chrono::seconds(1);  // one refill: one line, with the count
  Request("10.0.0.1");
  Request("10.0.0.1");
  auto lines = Lines("10.0.0.1");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].fields["suppressed"], "8");
  EXPECT_EQ(lines[3].kinds["suppressed"], helvox::log::Field::Kind::Number);

  now += std::chrono::hours(1);  // refills up to the burst, no further
  for (int i = 0; i < 5; ++i) Request("10.0.0.1");
  lines = Lines("10.0.0.1");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4].fields["suppressed"], "1");
  EXPECT_FALSE(lines[5].fields.count("suppressed"));
}

TEST_F(RequestLogTest, LinesTheLevelHoldsBackTakeNothingFromTheBudget) {
  helvox::log::SetLevel(Level::Info);
  for (int i = 0; i < 10; ++i) Request("10.0.0.1");  // debug: not written
  for (int i = 0; i < 3; ++i) Request("10.0.0.1", 200, "POST");
  auto lines = Lines("10.0.0.1");
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_FALSE(line.fields.count("suppressed"));
}

TEST_F(RequestLogTest, ClientsBeyondTheTableShareOneBudget) {
  limits.clients = 2;
  budget = std::make_shared<RequestLogBudget>(limits, [this] { return now; });
  for (const char* client : {"10.0.0.1", "10.0.0.2"}) {
    for (int i = 0; i < 3; ++i) Request(client);
  }
  // The table is full of clients that still owe: the rest share one budget.
  for (int n = 3; n <= 6; ++n) Request("10.0.1." + std::to_string(n));
  size_t shared = 0;
  for (int n = 3; n <= 6; ++n) shared += Lines("10.0.1." + std::to_string(n)).size();
  EXPECT_EQ(shared, 3u);
  // Once their budgets are full again they are forgotten: two new clients
  // take their places, each with a budget of its own.
  now += std::chrono::seconds(90);
  for (const char* client : {"10.0.2.1", "10.0.2.2"}) {
    for (int i = 0; i < 3; ++i) Request(client);
    EXPECT_EQ(Lines(client).size(), 3u) << client;
  }
}

}  // namespace
}  // namespace tarsel::server::testing
