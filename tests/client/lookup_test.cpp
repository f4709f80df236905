// The events exchange when the name server is slow or silent: the look-up is
// inside the connect limit, a deadline or a cancellation during it ends the
// exchange, abandoned look-ups cost a bounded number of threads, and the
// heartbeat keeps its rhythm. Names under .lookup.test are answered by the
// test (tests/support/name_lookup.hpp) through the real getaddrinfo entry.
#include "pkg/client/lookup.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "helvox/pkg/core/thread.hpp"
#include "pkg/client/client.hpp"
#include "tests/client/support.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/name_lookup.hpp"
#include "tests/support/process_limit.hpp"

namespace tarsel::client {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpsServer;
using testsupport::Reply;
using testsupport::ScopedNameAnswers;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "events.lookup.test";
// Far beyond every limit below: a look-up that has to wait for this answer
// is one the name server never answers in time.
constexpr auto kNever = 60s;
// Room for a loaded machine (and the sanitizers) above a limit.
constexpr auto kSlack = 3s;

Settings With(const std::string& base, std::chrono::milliseconds connect,
              std::chrono::milliseconds total) {
  Settings s{.events_url = base};
  s.timeouts.connect = connect;
  s.timeouts.total = total;
  return s;
}

std::string Message(const helvox::Result<std::string>& r) {
  return r.ok() ? "(succeeded)" : r.error().Message();
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class NameLookup : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_FALSE(Configure(Settings{})); }

  // Posts to `url` with the settings in force; the outcome and how long it took.
  std::pair<helvox::Result<std::string>, Clock::duration> Timed(
      const std::string& url, const helvox::Context& ctx = helvox::Context::Background()) {
    HttpClient client = newClient();
    client.ctx = ctx;
    auto start = Clock::now();
    auto got = sendRequest(client, url, "POST", "{}");
    return {std::move(got), Clock::now() - start};
  }

  ScopedNameAnswers names_;
  test::MuteListener peer_;
};

TEST_F(NameLookup, TheLookUpCountsAgainstTheConnectLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds lookup;  // how long the name server takes
    const char* failure;
  };
  const Case cases[] = {
      // The look-up itself outlasts the limit.
      {"silent name server", kNever, "resolve: timed out"},
      // The look-up uses part of the limit, the stalling peer the rest.
      {"slow name server, stalling peer", 600ms, "TLS handshake: timed out"},
  };
  const auto connect = 1500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ClearNameAnswers();
    names_.Set(kName, {.addresses = {"127.0.0.1"}, .delay = c.lookup});
    std::string base = "https://" + std::string(kName) + ":" + std::to_string(peer_.port());
    ASSERT_FALSE(Configure(With(base, connect, 20000ms)));
    auto [got, took] = Timed(base + "/access");
    EXPECT_TRUE(Contains(Message(got), c.failure)) << Message(got);
    EXPECT_GE(took, connect - 20ms);
    EXPECT_LT(took, connect + kSlack);
    EXPECT_EQ(testsupport::NameLookups(kName), 1u);
  }
}

TEST_F(NameLookup, UnknownNameFailsAtOnce) {
  names_.Set(kName, {.addresses = {}});
  std::string base = "https://" + std::string(kName);
  ASSERT_FALSE(Configure(With(base, 5000ms, 10000ms)));
  auto [got, took] = Timed(base + "/access");
  EXPECT_TRUE(Contains(Message(got), "resolve: Name or service not known")) << Message(got);
  EXPECT_LT(took, kSlack);
}

TEST_F(NameLookup, CancellationAndDeadlinesEndTheWaitForTheNameServer) {
  names_.Set(kName, {.addresses = {"127.0.0.1"}, .delay = kNever});
  std::string base = "https://" + std::string(kName) + ":" + std::to_string(peer_.port());
  ASSERT_FALSE(Configure(With(base, 20000ms, 20000ms)));
  {
    auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    auto [got, took] = Timed(base + "/access", ctx);
    canceller.join();
    EXPECT_TRUE(Contains(Message(got), "resolve: context canceled")) << Message(got);
    EXPECT_LT(took, 300ms + kSlack);
  }
  {
    auto [ctx, cancel] = helvox::WithTimeout(helvox::Context::Background(), 300ms);
    auto [got, took] = Timed(base + "/access", ctx);
    cancel();
    EXPECT_TRUE(Contains(Message(got), "resolve: timed out")) << Message(got);
    EXPECT_GE(took, 280ms);
    EXPECT_LT(took, 300ms + kSlack);
  }
}

// The look-up pool's threads (named "name-lookup"); a sanitizer's own
// threads do not count.
size_t LookupThreads() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "name-lookup") ++n;
  }
  return n;
}

TEST_F(NameLookup, ASilentNameServerHoldsABoundedNumberOfThreads) {
  names_.Set(kName, {.addresses = {"127.0.0.1"}, .delay = kNever});
  std::string base = "https://" + std::string(kName) + ":" + std::to_string(peer_.port());
  ASSERT_FALSE(Configure(With(base, 100ms, 1000ms)));
  for (int i = 0; i < 3 * static_cast<int>(kLookupThreads); ++i) {
    auto [got, took] = Timed(base + "/access");
    EXPECT_TRUE(Contains(Message(got), "resolve: timed out")) << Message(got);
    EXPECT_LT(took, 100ms + kSlack);
  }
  EXPECT_GE(LookupThreads(), 1u);
  EXPECT_LE(LookupThreads(), kLookupThreads);

  // Once the name server answers again, so does the exchange (here: the
  // peer's silence).
  testsupport::ClearNameAnswers();  // ends the look-ups still waiting
  names_.Set(kName, {.addresses = {"127.0.0.1"}});
  ASSERT_FALSE(Configure(With(base, 1000ms, 2000ms)));
  auto [got, took] = Timed(base + "/access");
  EXPECT_TRUE(Contains(Message(got), "TLS handshake: timed out")) << Message(got);
}

// A look-up thread that cannot be made (a process limit) fails the look-up,
// and with it the exchange, with the reason; nothing is thrown. Once threads
// can be made again, so can look-ups.
TEST_F(NameLookup, AThreadThatCannotBeMadeFailsTheLookUpNotTheProcess) {
  names_.Set(kName, {.addresses = {}});
  std::string base = "https://" + std::string(kName) + ":" + std::to_string(peer_.port());
  ASSERT_FALSE(Configure(With(base, 1000ms, 2000ms)));
  ASSERT_EQ(LookupThreads(), 0u) << "the pool has no thread yet";
  helvox::FailThreadsForTest(1000);
  auto [got, took] = Timed(base + "/access");
  helvox::FailThreadsForTest(0);
  EXPECT_TRUE(Contains(Message(got), "resolve: can't look up the name: can't start thread "
                                     "name-lookup: Resource temporarily unavailable"))
      << Message(got);
  auto [again, took_again] = Timed(base + "/access");
  EXPECT_TRUE(Contains(Message(again), "resolve: Name or service not known")) << Message(again);
}

// The same under a real process limit, in a child process that may not make
// a single thread (RLIMIT_NPROC 1, as a user other than root, whom the limit
// does not bind).
TEST_F(NameLookup, UnderAProcessLimitTheLookUpFailsWithTheReason) {
  auto run = testsupport::UnderAProcessLimitOfOne([] {
    std::string out = "no call";
    auto lookup = StartLookup("127.0.0.1", 443, [&](LookupResult r) {
      out = r ? "found" : r.error().Message();
    });
    return out;
  });
  ASSERT_TRUE(WIFEXITED(run.status)) << "the child ended by signal " << WTERMSIG(run.status);
  ASSERT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.out, "can't look up the name: can't start thread name-lookup: "
                     "Resource temporarily unavailable");
}

// The heartbeat's requests each end at the connect limit, so it goes on at
// its rhythm: limit plus period per round.
TEST_F(NameLookup, HeartbeatKeepsItsRhythmWhileTheNameServerIsSilent) {
  names_.Set(kName, {.addresses = {"127.0.0.1"}, .delay = kNever});
  const auto connect = 300ms;
  const auto period = 200ms;
  ASSERT_FALSE(Configure(With("https://" + std::string(kName), connect, 10000ms)));
  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  testing::internal::CaptureStdout();
  std::thread heartbeat([ctx = ctx, period] { Status(ctx, period); });
  const size_t rounds = 4;
  auto until = Clock::now() + rounds * (connect + period) + kSlack;
  while (testsupport::NameLookups(kName) < rounds && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  cancel();
  heartbeat.join();
  testing::internal::GetCapturedStdout();
  EXPECT_GE(testsupport::NameLookups(kName), rounds);
}

}  // namespace
}  // namespace tarsel::client
