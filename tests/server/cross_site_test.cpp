// What a web page on another site could send to the API through a visitor's
// browser, against the real server and the real server address store: only a
// JSON body changes the stored address, and a state-changing answer never
// lets the page read it. Read-only routes stay readable from any page.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/config/config.hpp"
#include "pkg/config/network.hpp"
#include "pkg/server/api/config/network.hpp"
#include "tests/server/server_fixture.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::server::testing {
namespace {

constexpr char kStored[] = "[server]\nip = \"5.6.7.8\"\nport = 5\n";

class CrossSiteTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    config::Environment env;
    env.root = scratch_.Path("root");
    env.work_dir = scratch_.Path("work");
    env.profile = "pendrix";
    std::filesystem::create_directories(env.work_dir);
    custom_ = scratch_.Write("root/etc/Orbin/oxa/app.toml", kStored);
    ASSERT_FALSE(config::NewContext({}, env));
    log_.capture = LogCapture::Install();  // NewContext replaced the writers
    // The program's own store instead of the fixture's stand-in.
    api::config::SetServerStore(
        [](const helvox::model::Network& n) { return config::SetServer(&n); });
    Start();
  }
  testsupport::ScratchDir scratch_;
  std::string custom_;
};

TEST_F(CrossSiteTest, OnlyAJSONBodyChangesTheStoredAddress) {
  const std::string body = R"({"ip":"1.2.3.4","port":1})";
  // What a page can send without asking the server first: a form (curl -d
  // sends the same), a text, a body without a type.
  for (const auto& headers : std::vector<std::vector<std::string>>{
           {"Content-Type: application/x-www-form-urlencoded"},
           {"Content-Type: text/plain;charset=UTF-8"},
           {"Content-Type: multipart/form-data; boundary=b"},
           {}}) {
    auto r = Exchange(port_, MakeRequest("POST", "/api/config/network", headers, body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 415);
    EXPECT_EQ(r->body, "Content-Type header is not application/json\n");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r->Has("Access-Control-Allow-Origin"));
    EXPECT_EQ(scratch_.Read("root/etc/Orbin/oxa/app.toml"), kStored);
  }
  EXPECT_EQ(config::CurrentServer(), (config::ServerSettings{"5.6.7.8", 5}));

  // The operator's tool sends JSON: the same store is written.
  ::testing::internal::CaptureStdout();  // the store prints the new address
  auto r = Post("/api/config/network", body);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->Has("Access-Control-Allow-Origin"));
  EXPECT_NE(scratch_.Read("root/etc/Orbin/oxa/app.toml"), kStored);
  EXPECT_EQ(config::CurrentServer(), (config::ServerSettings{"1.2.3.4", 1}));
}

TEST_F(CrossSiteTest, ReadOnlyRoutesStayReadableFromAnyPage) {
  for (const char* path : {"/api/status/ping", "/api/status/health"}) {
    auto r = Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*") << path;
  }
}

// A browser asks before a JSON POST from another site (a preflight): no
// route answers OPTIONS, so the browser never sends the request.
TEST_F(CrossSiteTest, APreflightIsNotGranted) {
  auto r = Exchange(port_, MakeRequest("OPTIONS", "/api/config/network",
                                       {"Origin: http://evil.example",
                                        "Access-Control-Request-Method: POST",
                                        "Access-Control-Request-Headers: content-type"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_FALSE(r->Has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(r->Has("Access-Control-Allow-Headers"));
}

}  // namespace
}  // namespace tarsel::server::testing
