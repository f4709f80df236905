// The body decoder and the network handler without sockets: error values,
// failures to read the body, and the limit applied by the decoder itself.
#include "pkg/server/api/decoder.hpp"

#include <gtest/gtest.h>

#include "pkg/server/api/config/network.hpp"
#include "tests/server/server_fixture.hpp"

namespace tarsel::server::testing {
namespace {

using api::AsMalformedRequest;
using api::DecodeJSONBody;
using api::MalformedRequest;
using helvox::model::Network;

// Stands in for a request after reading: the body holds what arrived, and the error tells what
// stopped the reading. The default empty error means the body came in whole.
Request Body(std::string body, helvox::Error body_error = {}) {
  Request r;
  r.method = "POST";
  r.uri = r.path = "/api/config/network";
  r.body = std::move(body);
  r.body_error = std::move(body_error);
  return r;
}

TEST(MalformedRequestTest, ErrorTextIsMsgAndStatusSurvivesWrapping) {
  helvox::Error err = MalformedRequest{413, "too big"}.Err();
  EXPECT_EQ(err.Message(), "too big");
  auto direct = AsMalformedRequest(err);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->Status, 413);
  EXPECT_EQ(direct->Msg, "too big");

  // The outer text is now "handler: too big" but Msg must stay "too big", so status and text are
  // taken from the error inside the chain.
  auto wrapped = AsMalformedRequest(helvox::Errorf("handler: %w", err));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->Status, 413);
  EXPECT_EQ(wrapped->Msg, "too big");

  // The same words in an ordinary error do not match: the kind of error decides, not its text.
  EXPECT_FALSE(AsMalformedRequest(helvox::Error::New("too big")));
  EXPECT_FALSE(AsMalformedRequest(helvox::Error()));
}

TEST(DecodeJSONBodyTest, ReadFailureIsReturnedAsItIs) {
  const helvox::Error timeout = helvox::Error::New("read tcp 127.0.0.1:46846: i/o timeout");
  // Nothing, a string cut off in the middle and blanks alone would each be the client's fault if
  // the body had ended there. With a read failure they must not turn into a 400.
  for (const char* body : {"", "{\"ip\":\"10.0", "  "}) {
    ResponseWriter w;
    Network n;
    helvox::Error err = DecodeJSONBody(w, Body(body, timeout), &n);
    EXPECT_TRUE(helvox::Is(err, timeout)) << body << ": " << err.Message();
    EXPECT_FALSE(AsMalformedRequest(err)) << body;
  }
}

// In {"ip" 1 the seventh byte is the 1, where a colon had to come. No further input could repair
// that, so the lost connection does not matter.
TEST(DecodeJSONBodyTest, SyntaxErrorInReadPartWinsOverReadFailure) {
  ResponseWriter w;
  Network n;
  helvox::Error err =
      DecodeJSONBody(w, Body("{\"ip\" 1", helvox::Error::New("connection reset")), &n);
  auto bad = AsMalformedRequest(err);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Status, 400);
  EXPECT_EQ(bad->Msg, "Request body contains badly-formed JSON (at position 7)");
}

TEST(DecodeJSONBodyTest, DecoderLimitsBodyItselfAndAsksToClose) {
  ResponseWriter w;
  Network n;
  // The quotes, braces and name add ten bytes, which puts the body ten over the limit.
  std::string body = "{\"mac\":\"" + std::string(api::kMaxBodyBytes, 'a') + "\"}";
  auto bad = AsMalformedRequest(DecodeJSONBody(w, Body(body), &n));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Status, 413);
  EXPECT_EQ(bad->Msg, "Request body must not be larger than 1MB");
  EXPECT_TRUE(w.close_requested());
}

TEST(DecodeJSONBodyTest, GenericRecordReadsItsMembers) {
  std::string name;
  bool on = false;
  uint32_t count = 0;
  int32_t level = 0;
  api::JSONRecord record = {{"name", &name},
                            {"on", &on},
                            {"count", &count},
                            {"level", api::JSONMember::Int32Setter([&](int32_t v) { level = v; })}};
  ResponseWriter w;
  // Names match in any letter case, so Name fills name and ON fills on. The level is the lowest
  // int32_t and arrives through a setter instead of a pointer.
  helvox::Error err =
      DecodeJSONBody(w, Body(R"({"Name":"x","ON":true,"count":12,"level":-2147483648})"), record);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(name, "x");
  EXPECT_TRUE(on);
  EXPECT_EQ(count, 12u);
  EXPECT_EQ(level, INT32_MIN);
}

TEST(ValidUTF8Test, ReplacesEveryByteThatIsNotUTF8) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // One mark replaces each bad byte, not each bad sequence: the cut-off E2 82 gives two. C0 AF and
  // E0 80 80 are overlong forms, ED A0 80 is a surrogate and F4 90 80 80 lies above U+10FFFF. The
  // literal with FF is split because the b would otherwise be read as part of the hex escape.
  for (const auto& c : {Case{"plain", "plain"}, Case{"\xC3\xA9", "\xC3\xA9"},
                        Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, Case{"\xC3", r},
                        Case{"\xC0\xAF", r + r}, Case{"\xE0\x80\x80", r + r + r},
                        Case{"\xED\xA0\x80", r + r + r}, Case{"\xF4\x90\x80\x80", r + r + r + r},
                        Case{"a\xFF"
                             "b",
                             "a" + r + "b"},
                        Case{"\xE2\x82", r + r}}) {
    EXPECT_EQ(api::ValidUTF8(c.in), c.out);
  }
}

// The handler answers 500 and logs when the body cannot be read.
TEST(NetworkHandlerTest, ReadFailureAnswers500AndLogs) {
  LogGuard log;
  ResponseWriter w;
  api::config::Network(w, Body("{", helvox::Error::New("read tcp: i/o timeout")));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "Internal Server Error\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  bool logged = false;
  // The client gets only the general text; the cause has to be found in the log.
  for (const auto& line : log.capture->Lines()) {
    logged |= line.level == helvox::log::Level::Error && line.message == "read tcp: i/o timeout";
  }
  EXPECT_TRUE(logged);
}

TEST(NetworkHandlerTest, TextOfRecordNamesEveryField) {
  Network n;
  n.connection_mode = helvox::model::CONNECTION_MODE_DIRECT;
  n.use_dns = true;
  n.ip = "1.2.3.4";
  n.server_port = 5;
  EXPECT_EQ(api::config::NetworkText(n),
            "{connection_mode:CONNECTION_MODE_DIRECT use_dhcp:false use_dns:true ip:1.2.3.4 "
            "gateway: subnetmask: server: port:0 server_port:5 mac:}");
  // A mode without a name is printed as its number. The first 18 characters reach exactly to the
  // 9.
  n.connection_mode = helvox::model::ConnectionMode(9);
  EXPECT_EQ(api::config::NetworkText(n).substr(0, 18), "{connection_mode:9");
}

}  // namespace
}  // namespace tarsel::server::testing
