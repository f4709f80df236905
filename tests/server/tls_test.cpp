// The local API over TLS, against real clients: curl with the test CA, and
// openssl s_client for what a client may not get (an old protocol). The
// loading rules of the certificate and key come first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "pkg/server/tls.hpp"
#include "tests/server/server_fixture.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarsel::server::testing {
namespace {

using testsupport::Curl;
using testsupport::TestPKI;

std::shared_ptr<TestPKI> MakePKI() {
  auto pki = TestPKI::Create();
  EXPECT_TRUE(pki.ok()) << pki.error().Message();
  ::chmod(pki.value()->key_file().c_str(), 0600);
  return pki.value();
}

TEST(LoadTLSTest, RefusesWhatWouldBeUnsafeOrBroken) {
  auto pki = MakePKI();
  auto other = MakePKI();  // a key of another certificate
  testsupport::ScratchDir dir;
  std::string open_key = dir.Path("open.key");
  std::filesystem::copy_file(pki->key_file(), open_key,
                             std::filesystem::copy_options::overwrite_existing);
  std::string garbage = dir.Write("garbage.pem", "not a certificate\n");
  ::chmod(open_key.c_str(), 0640);
  ::chmod(garbage.c_str(), 0600);

  struct Case {
    std::string cert, key, error;  // error: "" for success
  } cases[] = {
      {"", pki->key_file(), "api.tls_cert and api.tls_key must be set together"},
      {pki->cert_file(), "", "api.tls_cert and api.tls_key must be set together"},
      {pki->cert_file(), open_key,
       "tls key " + open_key + " is readable or writable by group or others (chmod 600 it)"},
      {pki->cert_file(), dir.Path("missing.key"), "can't load tls key " + dir.Path("missing.key")},
      {garbage, pki->key_file(), "can't load tls certificate " + garbage},
      {pki->cert_file(), garbage, "can't load tls key " + garbage},
      {pki->cert_file(), other->key_file(),
       "tls key " + other->key_file() + " does not match the certificate"},
      {pki->cert_file(), pki->key_file(), ""},
  };
  for (const auto& c : cases) {
    auto tls = LoadTLS(c.cert, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(tls.ok()) << tls.error().Message();
      EXPECT_TRUE(tls.value());
    } else {
      ASSERT_FALSE(tls.ok()) << c.cert << " " << c.key;
      EXPECT_EQ(tls.error().Message().substr(0, c.error.size()), c.error);
    }
  }
  auto plain = LoadTLS("", "");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value());
}

class TLSServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    pki_ = MakePKI();
    auto tls = LoadTLS(pki_->cert_file(), pki_->key_file());
    ASSERT_TRUE(tls.ok()) << tls.error().Message();
    Options options;
    options.tls = tls.value();
    Start(options);
  }
  std::string Url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
  std::shared_ptr<TestPKI> pki_;
};

TEST_F(TLSServerTest, CurlGetsEveryRouteAsOverPlainHTTP) {
  auto ping = Curl({"--cacert", pki_->ca_file(), Url("/api/status/ping")});
  EXPECT_EQ(ping.exit, 0) << ping.errors;
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "{\"data\":null,\"message\":null,\"status\":\"success\"}\n");

  // Two requests on one connection, then the router's own answers.
  auto two = Curl({"--cacert", pki_->ca_file(), Url("/api/status/ping"), Url("/api/status/ping/")});
  EXPECT_EQ(two.exit, 0) << two.errors;
  EXPECT_EQ(two.status, 301);
  EXPECT_EQ(two.connections, 1);
  EXPECT_EQ(two.Header("Location"), "/api/status/ping");
  EXPECT_EQ(Curl({"--cacert", pki_->ca_file(), Url("/api/status")}).status, 404);

  auto stored = Curl({"--cacert", pki_->ca_file(), "-H", "Content-Type: application/json", "-d",
                      R"({"ip":"10.0.0.5","port":9000})", Url("/api/config/network")});
  EXPECT_EQ(stored.status, 200) << stored.errors;
  EXPECT_EQ(stored.body, "{}\n");
  ASSERT_EQ(store_->Received().size(), 1u);
  EXPECT_EQ(store_->Received()[0].ip, "10.0.0.5");
}

TEST_F(TLSServerTest, AnAnswerThatClosesTheConnectionReachesTheClientWhole) {
  // 413 with the rest of the body unread: the server closes after answering.
  std::string big(2 * 1048576, 'x');
  testsupport::ScratchDir dir;
  std::string file = dir.Write("big.json", "{\"ip\":\"" + big + "\"}");
  auto r = Curl({"--cacert", pki_->ca_file(), "-H", "Content-Type: application/json",
                 "--data-binary", "@" + file, Url("/api/config/network")});
  EXPECT_EQ(r.status, 413) << r.errors;
  EXPECT_EQ(r.body, "Request body must not be larger than 1MB\n");
}

TEST_F(TLSServerTest, NoPlainHTTPAndNoOldProtocolOnTheTLSPort) {
  // A plain request gets no HTTP answer: the bytes are not a TLS hello.
  auto plain = Exchange(port_, MakeRequest("GET", "/api/status/ping"), 5s);
  EXPECT_FALSE(plain && plain->status == 200);
  auto plain_curl = Curl({"http://localhost:" + std::to_string(port_) + "/api/status/ping"});
  EXPECT_EQ(plain_curl.status, 0);

  // An untrusted certificate is refused by the client (the CA matters).
  EXPECT_EQ(Curl({Url("/api/status/ping")}).exit, 60);

  // TLS 1.1 and 1.0 are refused; TLS 1.2 and 1.3 are taken.
  for (const char* version : {"1.0", "1.1"}) {
    auto old = Curl({"--cacert", pki_->ca_file(), "--tlsv1.0", "--tls-max", version, "--ciphers",
                     "DEFAULT@SECLEVEL=0", Url("/api/status/ping")});
    EXPECT_EQ(old.status, 0) << version;
    EXPECT_NE(old.exit, 0) << version;
  }
  for (const char* version : {"1.2", "1.3"}) {
    auto r = Curl({"--cacert", pki_->ca_file(), "--tlsv" + std::string(version), "--tls-max",
                   version, Url("/api/status/ping")});
    EXPECT_EQ(r.status, 200) << version << ": " << r.errors;
  }
  // The server is still well after all of that.
  EXPECT_EQ(Curl({"--cacert", pki_->ca_file(), Url("/api/status/ping")}).status, 200);
}

}  // namespace
}  // namespace tarsel::server::testing
