// POST /api/config/network over real sockets: every row of the body decoding
// rules answers with its status and message, and only a good body reaches
// the server address store.
#include "pkg/server/api/config/network.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/server/server_fixture.hpp"

namespace tarsel::server::testing {
namespace {

using helvox::model::Network;

// For requests built by hand with MakeRequest, which adds no content type of its own.
constexpr char kJSON[] = "Content-Type: application/json";

class NetworkTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Start();
  }

  // Checks the form shared by the error answers: the message with one line break after it, as
  // plain text that a browser must not reinterpret, and without permission for other sites to read
  // it.
  void ExpectPlainTextError(const Response& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, message + "\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
  }
};

TEST_F(NetworkTest, GoodBodyReachesStoreAndAnswersEmptyObject) {
  auto r = Post("/api/config/network", R"({"ip":"10.0.0.5","port":9000})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}\n");
  EXPECT_FALSE(r->Has("Access-Control-Allow-Origin"));  // state-changing: no cross-site reading
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=UTF-8");
  auto got = store_->Received();
  // Exactly one record shows that the request was neither dropped nor stored twice.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip, "10.0.0.5");
  EXPECT_EQ(got[0].port, 9000u);

  // The log shows the decoded record and not the raw body, so members the request left out appear
  // with their defaults, such as port 9000 beside server_port 0.
  bool logged = false;
  for (const auto& line : log_.capture->Lines()) {
    if (line.level == helvox::log::Level::Debug &&
        line.message ==
            "Request: {connection_mode:CONNECTION_MODE_INVALID use_dhcp:false use_dns:false "
            "ip:10.0.0.5 gateway: subnetmask: server: port:9000 server_port:0 mac:}") {
      logged = true;
    }
  }
  EXPECT_TRUE(logged) << "no debug line with the record";
}

// Only a JSON body changes state: a browser page on another site can send a
// form, a text or a body without a type without asking first, never a JSON one.
TEST_F(NetworkTest, BodiesThatAreNotDeclaredJSONAre415) {
  // The value must be exactly application/json. A charset parameter, capital letters or a longer
  // type that merely begins the same way are refused as well.
  const std::vector<std::vector<std::string>> refused = {
      {},  // no Content-Type at all (a fetch with a Blob body)
      {"Content-Type: application/x-www-form-urlencoded"},  // curl -d, an HTML form
      {"Content-Type: text/plain;charset=UTF-8"},           // a fetch with a text body
      {"Content-Type: multipart/form-data; boundary=x"},
      {"Content-Type: application/json; charset=utf-8"},
      {"Content-Type: Application/JSON"},
      {"Content-Type: application/json-patch"},
      {"Content-Type:"},
  };
  for (const auto& headers : refused) {
    std::string type = headers.empty() ? "(none)" : headers[0];
    // The body is a good one in each round, so the header alone is the reason for the refusal.
    auto r = Post("/api/config/network", R"({"ip":"10.0.0.5","port":9000})", headers);
    ASSERT_TRUE(r) << type;
    ExpectPlainTextError(*r, 415, "Content-Type header is not application/json");
  }
  EXPECT_TRUE(store_->Received().empty());
}

// A body and the whole record it must produce. Comparing whole records also catches a value that
// lands in the wrong field.
struct Accepted {
  std::string body;
  Network want;
};

class AcceptedBodyTest : public NetworkTest, public ::testing::WithParamInterface<Accepted> {};

TEST_P(AcceptedBodyTest, StoresTheDecodedRecord) {
  auto r = Post("/api/config/network", GetParam().body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto got = store_->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], GetParam().want);
}

// Starts from a default record and lets the row change it, so a row names only the fields that
// differ from their defaults.
Network With(std::function<void(Network&)> f) {
  Network n;
  f(n);
  return n;
}

// A null, for the whole body or for one member, leaves the defaults in place. Names match in any
// letter case, the last of two equal names wins, and 4294967295 is the largest port value that
// fits. A connection mode without a name, such as -7, is kept as a number.
INSTANTIATE_TEST_SUITE_P(
    Bodies, AcceptedBodyTest,
    ::testing::Values(
        Accepted{"{}", Network{}}, Accepted{"null", Network{}}, Accepted{" \r\n\t{ }\n", Network{}},
        Accepted{R"({"port":null,"ip":null})", Network{}},
        Accepted{R"({"IP":"10.0.0.9","Port":7})", With([](Network& n) {
                   n.ip = "10.0.0.9";
                   n.port = 7;
                 })},
        Accepted{R"({"port":4294967295,"server_port":0})",
                 With([](Network& n) { n.port = 4294967295u; })},
        Accepted{R"({"connection_mode":2,"use_dhcp":true,"use_dns":false,"mac":"aa:bb"})",
                 With([](Network& n) {
                   n.connection_mode = helvox::model::CONNECTION_MODE_SERVER;
                   n.use_dhcp = true;
                   n.mac = "aa:bb";
                 })},
        Accepted{R"({"connection_mode":-7})",
                 With([](Network& n) { n.connection_mode = helvox::model::ConnectionMode(-7); })},
        Accepted{R"({"ip":"a","ip":"b"})", With([](Network& n) { n.ip = "b"; })},
        Accepted{R"({"gateway":"g\u00e9\n","subnetmask":"255.0.0.0","server":"s"})",
                 With([](Network& n) {
                   n.gateway = "g\xC3\xA9\n";
                   n.subnetmask = "255.0.0.0";
                   n.server = "s";
                 })},
        // Bytes that are not UTF-8 become U+FFFD, so the stored text stays valid.
        Accepted{"{\"ip\":\"\xff"
                 "10\xed\xa0\x80\"}",
                 With([](Network& n) {
                   // One mark stands for FF and three for ED A0 80, one for each byte. The
                   // literals are split before the 10, because its digits would otherwise be taken
                   // into the hex escape.
                   n.ip =
                       "\xEF\xBF\xBD"
                       "10\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
                 })}));

// A body with the answer it must get. The message is compared in full, so a changed wording or
// position fails the row.
struct Refused {
  std::string body;
  int status;
  std::string message;
};

class RefusedBodyTest : public NetworkTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedBodyTest, AnswersStatusAndMessageAndStoresNothing) {
  const auto& c = GetParam();
  auto r = Post("/api/config/network", c.body);
  ASSERT_TRUE(r);
  ExpectPlainTextError(*r, c.status, c.message);
  EXPECT_TRUE(store_->Received().empty());
}

// The field is the record's own spelling, so a body with PORT is still reported as port; it is
// empty when the body as a whole has the wrong type. The position counts bytes from 1 and is that
// of the last byte of the value.
std::string Invalid(const std::string& field, int position) {
  return "Request body contains an invalid value for the \"" + field + "\" field (at position " +
         std::to_string(position) + ")";
}
// The position, counted from 1, is that of the byte that cannot stand there. In {"ip":"a",} the
// comma is byte 10 and the brace after it is byte 11.
std::string BadlyFormedAt(int position) {
  return "Request body contains badly-formed JSON (at position " + std::to_string(position) + ")";
}
// Without a position: used when the text ends inside a value, where no single byte is at fault.
const std::string kBadlyFormed = "Request body contains badly-formed JSON";
const std::string kNotSingle = "Request body must only contain a single JSON object";
const std::string kEmpty = "Request body must not be empty";

// A bad escape is reported at its backslash: in {"ip":"a\qb"} that is byte 9. The string with a
// zero byte is given its length, since it would otherwise end at that byte.
INSTANTIATE_TEST_SUITE_P(SyntaxErrors, RefusedBodyTest,
                         ::testing::Values(Refused{R"({"ip":"a",})", 400, BadlyFormedAt(11)},
                                           Refused{R"({"ip" "a"})", 400, BadlyFormedAt(7)},
                                           Refused{"nope", 400, BadlyFormedAt(2)},
                                           Refused{R"({"port":1.})", 400, BadlyFormedAt(11)},
                                           Refused{R"({"port":01})", 400, BadlyFormedAt(10)},
                                           Refused{std::string("{\0}", 3), 400, BadlyFormedAt(2)},
                                           Refused{R"({"ip":"a\qb"})", 400, BadlyFormedAt(9)},
                                           // a syntax error wins over an earlier value fault
                                           Refused{R"({"port":"x",})", 400, BadlyFormedAt(13)}));

// The last row also holds text where a number belongs, but the missing brace is reported: the
// syntax of the whole body is judged before its values.
INSTANTIATE_TEST_SUITE_P(EndsInsideValue, RefusedBodyTest,
                         ::testing::Values(Refused{R"({"ip":"10.0.0.5")", 400, kBadlyFormed},
                                           Refused{R"({"ip":"10.0)", 400, kBadlyFormed},
                                           Refused{"[", 400, kBadlyFormed},
                                           Refused{"-", 400, kBadlyFormed},
                                           Refused{R"({"port":"x")", 400, kBadlyFormed}));

// In {"port":-1} the value takes bytes 9 and 10, so 10 is reported. Numbers with a fraction or an
// exponent are refused for integers, even 1e3, and so is one past either end of the range. The mac
// row nests 200000 arrays: passing over a value must cope with that depth, and 7 bytes before the
// value plus 400000 brackets give 400007.
INSTANTIATE_TEST_SUITE_P(
    WrongTypes, RefusedBodyTest,
    ::testing::Values(
        Refused{R"({"ip":"10.0.0.5","port":"80"})", 400, Invalid("port", 28)},
        Refused{R"({"PORT":"80"})", 400, Invalid("port", 12)},
        Refused{R"({"port":-1})", 400, Invalid("port", 10)},
        Refused{R"({"port":4294967296})", 400, Invalid("port", 18)},
        Refused{R"({"port":1e3})", 400, Invalid("port", 11)},
        Refused{R"({"port":1.5})", 400, Invalid("port", 11)},
        Refused{R"({"port":true})", 400, Invalid("port", 12)},
        Refused{R"({"ip":5})", 400, Invalid("ip", 7)},
        Refused{R"({"ip":{"a":[1]}})", 400, Invalid("ip", 15)},
        Refused{R"({"use_dhcp":"true"})", 400, Invalid("use_dhcp", 18)},
        Refused{R"({"use_dhcp":1})", 400, Invalid("use_dhcp", 13)},
        Refused{R"({"connection_mode":"CONNECTION_MODE_SERVER"})", 400,
                Invalid("connection_mode", 43)},
        Refused{R"({"connection_mode":2147483648})", 400, Invalid("connection_mode", 29)},
        Refused{"[1,2]", 400, Invalid("", 5)}, Refused{"\"text\"", 400, Invalid("", 6)},
        Refused{"{\"mac\":" + std::string(200000, '[') + std::string(200000, ']') + "}", 400,
                Invalid("mac", 400007)},
        // the first fault of the body is the one reported
        Refused{R"({"port":"x","color":1})", 400, Invalid("port", 11)}));

// Only letter case is forgiven, so serverPort does not match server_port. The value of an unknown
// member is passed over without looking for fields in it, and the name is quoted with its special
// characters escaped.
INSTANTIATE_TEST_SUITE_P(
    UnknownMembers, RefusedBodyTest,
    ::testing::Values(
        Refused{R"({"ip":"10.0.0.5","color":"red"})", 400,
                "Request body contains unknown field \"color\""},
        Refused{R"({"serverPort":1})", 400, "Request body contains unknown field \"serverPort\""},
        Refused{R"({"useDhcp":true})", 400, "Request body contains unknown field \"useDhcp\""},
        Refused{R"({"color":{"port":"x"},"port":"y"})", 400,
                "Request body contains unknown field \"color\""},
        Refused{R"({"a\"b":1})", 400, "Request body contains unknown field \"a\\\"b\""}));

// Blanks alone count as empty. After one complete value anything but blanks is too much, even a
// zero byte or an opening brace that would be badly formed by itself.
INSTANTIATE_TEST_SUITE_P(EmptyAndExtra, RefusedBodyTest,
                         ::testing::Values(Refused{"", 400, kEmpty},
                                           Refused{" \r\n\t ", 400, kEmpty},
                                           Refused{"{}{}", 400, kNotSingle},
                                           Refused{R"({"ip":"a"} {"port":1})", 400, kNotSingle},
                                           Refused{"null null", 400, kNotSingle},
                                           Refused{"{} x", 400, kNotSingle},
                                           Refused{"{} {", 400, kNotSingle},
                                           Refused{std::string("{}\0", 3), 400, kNotSingle}));

std::string Padded(size_t total) {  // {"mac":"aaa...a"} of exactly `total` bytes
  // The fixed text takes 8 bytes in front and 2 behind. The total must be at least 10, as the
  // unsigned subtraction would wrap around below that.
  return "{\"mac\":\"" + std::string(total - 10, 'a') + "\"}";
}

// The row with 1048577 is one byte over the limit; the test after this one takes the largest body
// that still passes.
INSTANTIATE_TEST_SUITE_P(
    Size, RefusedBodyTest,
    ::testing::Values(Refused{Padded(2 * 1048576), 413, "Request body must not be larger than 1MB"},
                      Refused{Padded(1048577), 413, "Request body must not be larger than 1MB"},
                      // within the first megabyte a syntax error is found before the limit
                      Refused{std::string(2 * 1048576, 'x'), 400, BadlyFormedAt(1)},
                      // one object, then more than the limit allows while looking for the end
                      Refused{"{}" + std::string(2 * 1048576, ' '), 400, kNotSingle}));

TEST_F(NetworkTest, BodyOfExactlyOneMegabyteIsAccepted) {
  auto r = Post("/api/config/network", Padded(1048576));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(store_->Received().size(), 1u);
  // The limit applies to the body as sent, so the longest mac is ten bytes shorter: 1048566.
  EXPECT_EQ(store_->Received()[0].mac.size(), 1048576u - 10);
}

TEST_F(NetworkTest, ChunkedBodiesFollowTheSameRules) {
  auto chunked = [](const std::string& body) {
    std::string out =
        "POST /api/config/network HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // Each piece is preceded by its size in hexadecimal, 186a0 for a full one. Two megabytes make
    // 20 full pieces and a last one of 97152 bytes.
    for (size_t i = 0; i < body.size(); i += 100000) {
      std::string part = body.substr(i, 100000);
      out += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
    }
    // A piece of size zero ends the body; without it the server would keep waiting for more.
    return out + "0\r\n\r\n";
  };
  auto ok = Exchange(port_, chunked(R"({"ip":"10.1.1.1","port":80})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // No length is announced here, so the server can notice the excess only while it reads.
  auto big = Exchange(port_, chunked(Padded(2 * 1048576)));
  ASSERT_TRUE(big);
  ExpectPlainTextError(*big, 413, "Request body must not be larger than 1MB");
  // Still the one record of the first request: the part of the large body that was read left
  // nothing behind.
  ASSERT_EQ(store_->Received().size(), 1u);
  EXPECT_EQ(store_->Received()[0].ip, "10.1.1.1");
}

TEST_F(NetworkTest, ExpectContinueGetsInterimAnswer) {
  RawConnection c = RawConnection::Dial(port_);
  ASSERT_TRUE(c.connected());
  std::string body = R"({"ip":"10.0.0.7","port":1})";
  // The head goes out alone. MakeRequest gets no body and so adds no length, which is why the
  // length is given by hand.
  ASSERT_TRUE(c.Send(MakeRequest(
      "POST", "/api/config/network",
      {kJSON, "Expect: 100-continue", "Content-Length: " + std::to_string(body.size())})));
  // The server sends 100 Continue before it reads the body, then the answer.
  auto r = c.RoundTrip(body);
  ASSERT_TRUE(r);
  // Exactly one interim answer is expected before the final one.
  EXPECT_EQ(r->interim, std::vector<int>{100});
  EXPECT_EQ(r->status, 200);
}

TEST_F(NetworkTest, StoreFailureAnswers400WithItsTextAndLogsIt) {
  // The wrapped cause must reach both the client and the log, so the same text is compared in both
  // places below.
  store_->FailWith(helvox::Errorf("could not update server settings: %w",
                                  helvox::Error::New("open /etc/x/app.toml: permission denied")));
  auto r = Post("/api/config/network", R"({"ip":"10.0.0.5","port":9000})");
  ASSERT_TRUE(r);
  const std::string text =
      "could not update server settings: open /etc/x/app.toml: permission denied";
  ExpectPlainTextError(*r, 400, text);
  bool logged = false;
  for (const auto& line : log_.capture->Lines()) {
    logged |= line.level == helvox::log::Level::Error && line.message == text;
  }
  EXPECT_TRUE(logged);
}

TEST_F(NetworkTest, WithoutStoreTheRequestIsRefused) {
  // The store is taken away while the server runs, so the handler has to notice it at the time of
  // the request. A good body must then get an error and not a false success.
  api::config::SetServerStore({});
  auto r = Post("/api/config/network", R"({"ip":"10.0.0.5","port":9000})");
  ASSERT_TRUE(r);
  ExpectPlainTextError(*r, 400, "server address store not configured");
}

}  // namespace
}  // namespace tarsel::server::testing
