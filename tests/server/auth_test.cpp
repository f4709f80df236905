// Bearer tokens in front of the API, against curl over TLS with the test CA:
// who gets through, the 401, 403 and 429 answers, what the log names, and the
// cross-site rules that stay as they were. Time goes through the guard's
// clock seam.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "pkg/server/guard.hpp"
#include "pkg/server/tls.hpp"
#include "pkg/server/tokens.hpp"
#include "tests/server/server_fixture.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::server::testing {
namespace {

using testsupport::Curl;
using testsupport::CurlResult;
using Steady = std::chrono::steady_clock;

constexpr char kBody[] = R"({"ip":"10.0.0.5","port":9000})";

class AuthTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    auto pki = testsupport::TestPKI::Create();
    ASSERT_TRUE(pki.ok());
    pki_ = pki.value();
    ::chmod(pki_->key_file().c_str(), 0600);
    tokens_file_ = dir_.Path("tokens");
    auto token = AddToken(tokens_file_, "console");
    ASSERT_TRUE(token.ok());
    token_ = *token;
  }

  void StartWith(bool tls, bool protect_reads = false) {
    Options options;
    if (tls) {
      auto loaded = LoadTLS(pki_->cert_file(), pki_->key_file());
      ASSERT_TRUE(loaded.ok());
      options.tls = loaded.value();
    }
    options.guard = std::make_shared<Guard>(GuardSettings{
        .tokens_file = tokens_file_,
        .tls = tls,
        .protect_reads = protect_reads,
        .now = [this] { return Steady::time_point(std::chrono::seconds(clock_.load())); },
    });
    tls_ = tls;
    Start(options);
  }

  std::string Url(const std::string& path) const {
    return (tls_ ? "https://localhost:" : "http://localhost:") + std::to_string(port_) + path;
  }
  // POST /api/config/network with `extra` header lines (curl -H).
  CurlResult PostNetwork(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--cacert", pki_->ca_file(), "-H",
                                     "Content-Type: application/json", "-d", kBody};
    for (const auto& h : extra) args.insert(args.end(), {"-H", h});
    args.push_back(Url("/api/config/network"));
    return Curl(args);
  }
  std::string Bearer(const std::string& token) const { return "Authorization: Bearer " + token; }

  testsupport::ScratchDir dir_;
  std::shared_ptr<testsupport::TestPKI> pki_;
  std::string tokens_file_, token_;
  std::atomic<long> clock_{1000};  // seconds
  bool tls_ = true;
};

TEST_F(AuthTest, OnlyAKnownTokenChangesStateAndTheLogNamesItNeverShowsIt) {
  StartWith(true);
  struct Case {
    std::vector<std::string> headers;
    const char* body;
  } refused[] = {
      {{}, "missing bearer token\n"},
      {{"Authorization: Basic Y29uc29sZTp4"}, "malformed Authorization header: want Bearer and a token\n"},
      {{"Authorization: Bearer"}, "malformed Authorization header: want Bearer and a token\n"},
      {{"Authorization: Bearer a b"}, "malformed Authorization header: want Bearer and a token\n"},
      {{Bearer(token_ + "x")}, "unknown token\n"},
  };
  for (const auto& c : refused) {
    auto r = PostNetwork(c.headers);
    EXPECT_EQ(r.status, 401) << r.errors;
    EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_TRUE(store_->Received().empty());
  // Reads stay open.
  EXPECT_EQ(Curl({"--cacert", pki_->ca_file(), Url("/api/status/ping")}).status, 200);

  clock_ += 60;  // the failures above have left the window
  for (const char* scheme : {"Bearer ", "bearer "}) {
    auto ok = PostNetwork({"Authorization: " + std::string(scheme) + token_});
    EXPECT_EQ(ok.status, 200) << ok.errors;
    EXPECT_EQ(ok.Header("Access-Control-Allow-Origin"), "");
  }
  EXPECT_EQ(store_->Received().size(), 2u);

  auto lines = log_.capture->RequestLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().fields["token"], "console");
  EXPECT_EQ(lines.back().fields["status"], "200");
  for (const auto& line : log_.capture->Lines()) {
    for (const auto& [k, v] : line.fields) EXPECT_EQ(v.find(token_), std::string::npos) << k;
    EXPECT_EQ(line.message.find(token_), std::string::npos);
  }

  // A token taken out of the file stops working with the next request.
  ASSERT_FALSE(RemoveToken(tokens_file_, "console"));
  EXPECT_EQ(PostNetwork({Bearer(token_)}).status, 401);
}

TEST_F(AuthTest, FiveFailuresInAMinuteAndTheAddressWaits) {
  StartWith(true);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(PostNetwork({Bearer("wrong")}).status, 401) << i;
    clock_ += 10;
  }
  // The 6th, a good token included, and any request that needs a token.
  auto limited = PostNetwork({Bearer(token_)});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Header("Retry-After"), "10");  // the first failure leaves at 60 s
  EXPECT_EQ(PostNetwork({}).status, 429);
  EXPECT_TRUE(store_->Received().empty());
  EXPECT_NE(Curl({"--cacert", pki_->ca_file(), Url("/api/status/health")}).status, 429);

  clock_ += 9;  // 59 s after the first failure: still five within the minute
  EXPECT_EQ(PostNetwork({Bearer(token_)}).status, 429);
  clock_ += 1;  // four left within the minute
  EXPECT_EQ(PostNetwork({Bearer(token_)}).status, 200);
  EXPECT_EQ(PostNetwork({Bearer("wrong")}).status, 401);  // the fifth again
  EXPECT_EQ(PostNetwork({Bearer(token_)}).status, 429);

  // One warn entry per client and minute, however often it is refused.
  auto warnings = [&] {
    int n = 0;
    for (const auto& line : log_.capture->Lines()) {
      n += line.message == "API client refused for a while: too many failed attempts";
    }
    return n;
  };
  EXPECT_EQ(warnings(), 1);
  clock_ += 30;  // refused again within the minute: no second entry
  for (int i = 0; i < 5; ++i) PostNetwork({Bearer("wrong")});
  EXPECT_EQ(warnings(), 1);
  clock_ += 60;
  for (int i = 0; i < 6; ++i) PostNetwork({Bearer("wrong")});
  EXPECT_EQ(warnings(), 2);
}

TEST_F(AuthTest, TokensWithoutTLSRefuseEveryChange) {
  StartWith(false);
  for (const auto& headers : std::vector<std::vector<std::string>>{{}, {Bearer(token_)}}) {
    auto r = PostNetwork(headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "tokens need HTTPS\n");
  }
  EXPECT_TRUE(store_->Received().empty());
  EXPECT_EQ(Curl({Url("/api/status/ping")}).status, 200);
}

TEST_F(AuthTest, ATokensFileOthersMayReadRefusesChangesNotReads) {
  ::chmod(tokens_file_.c_str(), 0644);
  StartWith(true);
  auto r = PostNetwork({Bearer(token_)});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "tokens file is not private\n");
  EXPECT_EQ(Curl({"--cacert", pki_->ca_file(), Url("/api/status/ping")}).status, 200);
  bool logged = false;
  for (const auto& line : log_.capture->Lines()) {
    logged |= line.level == helvox::log::Level::Error &&
              line.message == "state-changing API requests are refused: tokens file is not private";
  }
  EXPECT_TRUE(logged);
  ::chmod(tokens_file_.c_str(), 0600);  // mended: works without a restart
  EXPECT_EQ(PostNetwork({Bearer(token_)}).status, 200);
}

TEST_F(AuthTest, ProtectedReadsNeedATokenToo) {
  StartWith(true, /*protect_reads=*/true);
  for (const char* path : {"/api/status/ping", "/api/status/health", "/metrics"}) {
    EXPECT_EQ(Curl({"--cacert", pki_->ca_file(), Url(path)}).status, 401) << path;
    auto r = Curl({"--cacert", pki_->ca_file(), "-H", Bearer(token_), Url(path)});
    EXPECT_NE(r.status, 401) << path;
    EXPECT_NE(r.status, 0) << path;
  }
}

TEST_F(AuthTest, ABrowserOnAnotherSiteStillCannotUseTheAPI) {
  StartWith(true);
  // A preflight for the Authorization header is answered 405 without any
  // Access-Control-Allow-* header: the browser sends nothing after it.
  auto preflight = Curl({"--cacert", pki_->ca_file(), "-X", "OPTIONS", "-H",
                         "Origin: https://elsewhere.example", "-H",
                         "Access-Control-Request-Method: POST", "-H",
                         "Access-Control-Request-Headers: authorization, content-type",
                         Url("/api/config/network")});
  EXPECT_EQ(preflight.status, 405);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "");
  // A form post (a "simple" request a page may send) has no token: 401.
  auto form = Curl({"--cacert", pki_->ca_file(), "-H", "Origin: https://elsewhere.example", "-d",
                    "ip=1.2.3.4", Url("/api/config/network")});
  EXPECT_EQ(form.status, 401);
  EXPECT_EQ(form.Header("Access-Control-Allow-Origin"), "");
  EXPECT_TRUE(store_->Received().empty());
}

}  // namespace
}  // namespace tarsel::server::testing
