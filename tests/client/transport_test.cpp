// The events client's HTTPS transport against the real TLS test server:
// certificate and name checks, revocation lists, time limits, keep-alive,
// the answer cap on chunk framing, redirects, cancellation and session
// resumption across the per-request connections.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "pkg/client/client.hpp"
#include "pkg/client/url.hpp"
#include "tests/client/support.hpp"
#include "tests/support/https_server.hpp"

namespace tarsel::client {
namespace {

using namespace std::chrono_literals;
using test::MuteListener;
using namespace std::string_literals;
using testsupport::HttpsServer;
using testsupport::Reply;
using testsupport::TestPKI;

constexpr const char* kSendPrefix = "can't send request: ";

// The 20 s defaults are wide enough that a test not about time should not meet them. Nothing takes
// effect until the result is passed to Configure.
Settings For(const std::string& base, const std::string& ca_file,
             std::chrono::milliseconds connect = 20000ms,
             std::chrono::milliseconds total = 20000ms) {
  Settings s{.events_url = base, .ca_file = ca_file};
  s.timeouts.connect = connect;
  s.timeouts.total = total;
  return s;
}

// No settings are passed along, so the request runs under those of the latest Configure, which has
// to come first. Each call makes a new client.
helvox::Result<std::string> Post(const std::string& url, const std::string& body = "{}") {
  return sendRequest(newClient(), url, "POST", body);
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class Transport : public ::testing::Test {
 protected:
  // Configure changes state that outlives a test, so default settings are put back to keep a CA
  // file or short limit from leaking into the next one. It returns an error that converts to false
  // when there is none, so EXPECT_FALSE here means success, as ASSERT_FALSE does for server.Start.
  void TearDown() override { EXPECT_FALSE(Configure(Settings{})); }
};

TEST_F(Transport, CertificateMustNameTheHostOrAddressAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> dns, ips;
    const char* host;       // as written in the URL
    const char* refusal;    // empty: accepted
  };
  const Case cases[] = {
      {"name and address match", {"localhost"}, {"127.0.0.1"}, "127.0.0.1", ""},
      {"name matches", {"localhost"}, {}, "localhost", ""},
      {"address not in the certificate", {"localhost"}, {}, "127.0.0.1", "IP address mismatch"},
      {"other name only", {"other.example"}, {}, "127.0.0.1", "IP address mismatch"},
      {"name not in the certificate", {"other.example"}, {"127.0.0.1"}, "localhost",
       "hostname mismatch"},
  };
  for (const auto& c : cases) {
    auto pki = TestPKI::Create(c.dns, c.ips);
    ASSERT_TRUE(pki.ok()) << c.name;
    HttpsServer server(HttpsServer::Options{.pki = *pki});
    ASSERT_FALSE(server.Start()) << c.name;
    server.SetReply("/x", {.body = "yes"});
    std::string base = "https://" + std::string(c.host) + ":" + std::to_string(server.port());
    ASSERT_FALSE(Configure(For(base, server.ca_file()))) << c.name;
    auto got = Post(base + "/x");
    if (c.refusal[0] == '\0') {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, "yes") << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(kSendPrefix)) << got.error().Message();
    EXPECT_TRUE(Contains(got.error().Message(), c.refusal)) << c.name << ": " << got.error().Message();
    // The refusal has to come during the handshake, before the request and its body are sent.
    EXPECT_EQ(server.RequestCount(), 0u) << c.name;
  }
}

TEST_F(Transport, UntrustedAuthorityIsRefused) {
  HttpsServer server;
  ASSERT_FALSE(server.Start());
  auto other = TestPKI::Create();
  ASSERT_TRUE(other.ok());
  // Neither setting supplies the authority that issued the server's certificate: the first names
  // no CA file, the second names that of a separately created PKI.
  for (const std::string& ca : {std::string(), (*other)->ca_file()}) {
    ASSERT_FALSE(Configure(For(server.url(), ca)));
    auto got = Post(server.url() + "/x");
    ASSERT_FALSE(got.ok()) << ca;
    EXPECT_TRUE(Contains(got.error().Message(), "TLS handshake: certificate verify failed"))
        << got.error().Message();
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(Transport, SlowPeersAreCutOffByTheirLimits) {
  MuteListener mute;
  HttpsServer server;
  ASSERT_FALSE(server.Start());
  server.SetReply("/slow", {.body = "late", .delay = 20s});
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds connect, total;
  };
  // Each row makes one limit short and leaves the other at 20 s, so it is clear which one fired.
  // The mute peer does complete the TCP connect, so the first row passes only if the connect limit
  // covers the TLS handshake too.
  const Case cases[] = {
      {"silent handshake: the connect limit", mute.url(), 300ms, 20000ms},
      {"slow answer: the exchange limit", server.url() + "/slow", 20000ms, 600ms},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(Configure(For(c.url, server.ca_file(), c.connect, c.total)));
    auto start = std::chrono::steady_clock::now();
    auto got = Post(c.url);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(Contains(got.error().Message(), "timed out")) << got.error().Message();
    // For the first row the accepted range is 280 ms to 5.3 s, for the second 580 ms to 5.6 s. The
    // upper bounds stay far below 20 s, so neither the long limit nor the delayed answer can
    // satisfy them.
    EXPECT_GE(took, std::min(c.connect, c.total) - 20ms) << c.name;
    EXPECT_LT(took, std::min(c.connect, c.total) + 5s) << c.name;
  }
}

TEST_F(Transport, RedirectsAreNotFollowed) {
  HttpsServer server;
  ASSERT_FALSE(server.Start());
  server.SetReply("/moved", {.status = 302,
                             .body = "see other",
                             .content_type = "text/plain",
                             .headers = {{"Location", server.url() + "/target"}}});
  // The target really answers, so a client that followed the redirect would return "followed" and
  // leave a second request on the server. Instead the 302 answer's own body comes back as a
  // success.
  server.SetReply("/target", {.body = "followed"});
  ASSERT_FALSE(Configure(For(server.url(), server.ca_file())));
  auto got = Post(server.url() + "/moved");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "see other");
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].path, "/moved");
}

TEST_F(Transport, EveryRequestOpensItsOwnConnection) {
  HttpsServer server;
  ASSERT_FALSE(server.Start());
  server.SetReply("/x", {.body = "ok"});
  ASSERT_FALSE(Configure(For(server.url(), server.ca_file())));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Post(server.url() + "/x").ok());
  EXPECT_EQ(server.ConnectionCount(), 3u);
  EXPECT_EQ(server.RequestCount(), 3u);
}

TEST_F(Transport, EndingTheHeartbeatEndsTheRequestInFlight) {
  HttpsServer server;
  ASSERT_FALSE(server.Start());
  server.SetReply("/api/status", {.kind = Reply::Kind::Hang});
  ASSERT_FALSE(Configure(For(server.url() + "/api", server.ca_file())));
  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  testing::internal::CaptureStdout();
  std::thread heartbeat([ctx = ctx] { Status(ctx, 60s); });
  // Cancelling only after the server has seen the request makes sure one is in flight. The result
  // is stored and asserted after the join, because an early return would destroy a joinable thread
  // and terminate the process.
  bool arrived = server.WaitForRequests(1, 20s);
  auto cancelled = std::chrono::steady_clock::now();
  cancel();
  heartbeat.join();
  auto took = std::chrono::steady_clock::now() - cancelled;
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(arrived);
  EXPECT_LT(took, 5s);  // far below the 20 s exchange limit
}

TEST_F(Transport, LaterConnectionsResumeTheTLSSession) {
  struct Case {
    const char* name;
    int max_version;
    bool tickets;
  };
  // TLS 1.3 servers send tickets after the handshake, so the client gets a session only by reading
  // on; TLS 1.2 delivers its ticket or session ID within the handshake. The rows therefore cover
  // different ways of obtaining a session.
  const Case cases[] = {
      {"TLS 1.3 tickets", 0, true},
      {"TLS 1.2 tickets", TLS1_2_VERSION, true},
      {"TLS 1.2 session IDs", TLS1_2_VERSION, false},
  };
  for (const auto& c : cases) {
    HttpsServer::Options options;
    options.max_tls_version = c.max_version;
    options.tickets = c.tickets;
    HttpsServer server(options);
    ASSERT_FALSE(server.Start()) << c.name;
    server.SetReply("/x", {.body = "ok"});
    ASSERT_FALSE(Configure(For(server.url(), server.ca_file())));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Post(server.url() + "/x").ok()) << c.name;
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].resumed) << c.name;
    EXPECT_TRUE(requests[1].resumed) << c.name;
    EXPECT_TRUE(requests[2].resumed) << c.name;
    // Three connections for three requests show that the session was resumed on new connections,
    // not that one connection was kept open.
    EXPECT_EQ(server.ConnectionCount(), 3u) << c.name;
  }
}

TEST_F(Transport, NoResumptionAcrossNewSettingsOrAnotherHost) {
  HttpsServer server;  // its certificate names localhost and 127.0.0.1
  ASSERT_FALSE(server.Start());
  server.SetReply("/x", {.body = "ok"});
  // Address and name lead to the same server, so only the host text can separate their sessions. A
  // resumed handshake does not present the certificate again, so sharing a session between hosts
  // would skip the name check for the second one.
  const std::string by_address = server.url();
  const std::string by_name = "https://localhost:" + std::to_string(server.port());
  ASSERT_FALSE(Configure(For(by_address, server.ca_file())));
  ASSERT_TRUE(Post(by_address + "/x").ok());
  ASSERT_TRUE(Post(by_name + "/x").ok());     // another host: its own session
  ASSERT_TRUE(Post(by_address + "/x").ok());  // resumes the first
  // The values are the same as before, yet configuring again must drop the stored sessions.
  // Otherwise a changed CA file would not be applied to a host that could still resume.
  ASSERT_FALSE(Configure(For(by_address, server.ca_file())));
  ASSERT_TRUE(Post(by_address + "/x").ok());  // new settings: a full handshake
  ASSERT_TRUE(Post(by_address + "/x").ok());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  std::vector<bool> resumed;
  for (const auto& r : requests) resumed.push_back(r.resumed);
  EXPECT_EQ(resumed, (std::vector<bool>{false, false, true, false, true}));
}

// A chunked answer whose framing never ends is cut off at the answer cap,
// however the bytes are spread: the client neither buffers nor waits for
// more than that.
TEST_F(Transport, EndlessChunkFramingIsRefusedAtTheCap) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    char filler;
  };
  // Each row leaves a different part of the framing open, and almost nothing of it is body: the
  // first two never deliver a data byte, the third delivers the single byte x. A cap that counted
  // only decoded data would never be reached, so the framing has to count as well.
  const Case cases[] = {
      {"chunk extension", head + "1;ext=", 'a'},
      {"chunk-size line", head, '0'},  // a size of endless leading zeros
      {"trailer", head + "1\r\nx\r\n0\r\nX-Trailer: ", 'a'},
  };
  const size_t kStreamLimit = 64u << 20;  // what an unbounded client would swallow
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    ASSERT_FALSE(server.Start());
    server.SetReply("/x", {.body = c.start,
                           .kind = Reply::Kind::Stream,
                           .repeat = std::string(16384, c.filler),
                           .stream_limit = kStreamLimit});
    ASSERT_FALSE(Configure(For(server.url(), server.ca_file())));
    auto got = Post(server.url() + "/x");
    ASSERT_FALSE(got.ok());
    // 4194304 is 4 MiB. With a cap of that size, the bound on streamed bytes below comes to 20
    // MiB, well under the 64 MiB the server is ready to send.
    EXPECT_TRUE(Contains(got.error().Message(), "longer than 4194304 bytes"))
        << got.error().Message();
    server.Stop();
    // The cap plus what the two sockets' buffers hold at most.
    EXPECT_LT(server.StreamedBytes(), kMaxBodyBytes + (16u << 20));
  }
}

// Revocation lists in the CA file are enforced for the issuers they cover;
// an issuer without a list there is not checked.
TEST_F(Transport, RevocationListsInTheCAFileAreEnforced) {
  HttpsServer server;
  ASSERT_FALSE(server.Start());
  server.SetReply("/x", {.body = "ok"});
  // The different CA name matters because a revocation list is matched to a certificate by issuer
  // name. With equal names, this authority's list could be taken for one covering the server's
  // issuer.
  auto other = TestPKI::Create({"localhost"}, {"127.0.0.1"}, "Another test CA");
  ASSERT_TRUE(other.ok());
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string ca = read(server.ca_file());
  // A negative next_update yields a list that is already out of date. EXPECT is used because
  // ASSERT needs a function returning void; on failure the empty text is returned after the
  // failure is recorded.
  auto crl = [](const TestPKI& pki, bool revoke, std::chrono::seconds next_update = 24h) {
    auto text = pki.MakeCRL(revoke, next_update);
    EXPECT_TRUE(text.ok()) << text.error().Message();
    return text.ok() ? *text : std::string();
  };
  struct Case {
    const char* name;
    std::string ca_file_text;
    const char* refusal;  // empty: accepted
  };
  // OpenSSL's revocation check by itself treats a missing list as an error, so the first and last
  // rows guard the exception for issuers without one. The expired list does not revoke the
  // server's certificate, yet it must still cause a refusal.
  const Case cases[] = {
      {"no list", ca, ""},
      {"server certificate revoked", ca + crl(*server.pki(), true), "certificate revoked"},
      {"list without the server certificate", ca + crl(*server.pki(), false), ""},
      {"list past its next update", ca + crl(*server.pki(), false, -60s), "CRL has expired"},
      {"list of another issuer only", ca + read((*other)->ca_file()) + crl(**other, true), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = server.pki()->dir() + "/trust.pem";
    // The temporary stream is closed at the end of this statement, so the text is fully written
    // before Configure is given the path. Every round overwrites the same file.
    std::ofstream(path) << c.ca_file_text;
    ASSERT_FALSE(Configure(For(server.url(), path)));
    auto got = Post(server.url() + "/x");
    if (c.refusal[0] == '\0') {
      EXPECT_TRUE(got.ok()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Contains(got.error().Message(), "TLS handshake: certificate verify failed: "s +
                                                    c.refusal))
        << got.error().Message();
  }
}

// The configured keep-alive period reaches the kernel: ss shows the
// connection's keep-alive timer counting down from it.
TEST_F(Transport, KeepAlivePeriodIsApplied) {
  HttpsServer server;
  ASSERT_FALSE(server.Start());
  // A request that gets no answer leaves the connection open and idle, which gives ss time to see
  // its keep-alive timer.
  server.SetReply("/x", {.kind = Reply::Kind::Hang});
  Settings settings = For(server.url(), server.ca_file(), 5000ms, 5000ms);
  settings.timeouts.keep_alive = 37s;
  ASSERT_FALSE(Configure(settings));
  std::thread exchange([&] { (void)Post(server.url() + "/x"); });
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  // The filter on the destination port selects the client's end; the server's socket has that port
  // as its source. Error output is merged in so that a failure of ss shows up in the assertion
  // message.
  std::string command = "ss -tnoH state established '( dport = :" +
                        std::to_string(server.port()) + " )' 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  // Stopping the server ends the unanswered exchange, so the join need not wait for the 5 s limit.
  server.Stop();
  exchange.join();
  // "timer:(keepalive,36sec,0)"
  size_t at = out.find("timer:(keepalive,");
  ASSERT_NE(at, std::string::npos) << out;
  // atoi stops at the first non-digit, so "36sec,0)" gives 36. This relies on a period below one
  // minute, since ss prints longer ones in minutes.
  int seconds = std::atoi(out.c_str() + at + std::strlen("timer:(keepalive,"));
  // The exchange lasts 5 s at most, so a timer started at 37 should not drop below about 32 while
  // it is being read.
  EXPECT_GT(seconds, 30) << out;
  EXPECT_LE(seconds, 37) << out;
}

TEST(Url, PartsAndRefusals) {
  // The scheme is lowered, the brackets are dropped from the host, and the target keeps the query
  // but not the fragment, which is never part of an HTTP request line.
  auto v6 = ParseUrl("HTTPS://[::1]:8443/api/v1?x=1#f");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->scheme, "https");
  EXPECT_EQ(v6->host, "::1");
  EXPECT_TRUE(v6->ip_literal);
  EXPECT_EQ(v6->port, 8443);
  EXPECT_EQ(v6->target, "/api/v1?x=1");
  EXPECT_EQ(v6->query, "x=1");
  EXPECT_EQ(v6->fragment, "f");
  // Without a port or path, the https default 443 and the target "/" are filled in, and the host
  // is lowered.
  auto name = ParseUrl("https://Events.Example");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->host, "events.example");
  EXPECT_FALSE(name->ip_literal);
  EXPECT_EQ(name->port, 443);
  EXPECT_EQ(name->target, "/");
  // Ports 0 and 65536 lie just outside the valid range of 1 to 65535. The others include user
  // information, a missing scheme or host, an unclosed bracket, and a space or tab inside the
  // text.
  for (const char* bad : {"https://user@host/", "https://host:0/", "https://host:65536/",
                          "https://host:x/", "https://ho st/", "https://[::1/", "https://[zz]/",
                          "https:///path", "//host/", "https://host/a\tb"}) {
    EXPECT_FALSE(ParseUrl(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tarsel::client
