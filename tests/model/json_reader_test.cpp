/*
 * Checks how JSON text becomes a model record: what is accepted, what is refused and with which
 * exact message. Accepted input mostly goes through MustRead, which hands the record back by
 * value. Tests of refused input call FromJSON or ReadJSON directly and compare Message(), so the
 * wording of the errors is fixed here too. The typed suite at the end repeats the reading for the
 * types in AllRecordTypes, using the samples of samples.hpp.
 */
#include <gtest/gtest.h>

#include "helvox/model/json.hpp"
#include "samples.hpp"

namespace helvox::model {
namespace {

using testing::AllRecordTypes;
using testing::SampleOf;

// Reads `json` into a fresh record and fails the test on an error. EXPECT is needed here because
// the ASSERT macros return without a value, which a function returning R can't do; after a failure
// the caller therefore goes on with whatever was filled in.
template <typename R>
R MustRead(std::string_view json) {
  R r;
  Error err = FromJSON(json, &r);
  EXPECT_FALSE(err) << json << ": " << err.Message();
  return r;
}

TEST(ReadJSON, UserOfAnAccessDecision) {
  auto user = MustRead<User>(R"({"id":7,"enabled":true,"date_end":{"seconds":1700000000}})");
  EXPECT_EQ(user.id, 7u);
  EXPECT_TRUE(user.enabled);
  EXPECT_EQ(user.code, "");
  EXPECT_FALSE(user.date_start.has_value());
  ASSERT_TRUE(user.date_end.has_value());
  EXPECT_EQ(*user.date_end, (Timestamp{.seconds = 1700000000, .nanos = 0}));
}

// An empty object and a missing member must stay distinguishable: {} gives a present timestamp
// with zero seconds and nanos, while null or no member at all leaves the optional empty.
TEST(ReadJSON, EmptyTimestampObjectIsPresentAtTheEpoch) {
  auto with = MustRead<User>(R"({"date_start":{}})");
  ASSERT_TRUE(with.date_start.has_value());
  EXPECT_EQ(*with.date_start, Timestamp{});
  EXPECT_TRUE(IsValid(*with.date_start));
  EXPECT_FALSE(MustRead<User>(R"({"id":1})").date_start.has_value());
  EXPECT_FALSE(MustRead<User>(R"({"date_start":null})").date_start.has_value());
}

TEST(ReadJSON, BytesFromBase64) {
  EXPECT_EQ(MustRead<User>(R"({"photo":"AQI="})").photo, std::string("\x01\x02"));
  EXPECT_EQ(MustRead<User>(R"({"photo":""})").photo, "");
  // The explicit length 2 keeps the trailing zero byte, at which a plain C string would end.
  EXPECT_EQ(MustRead<Fingerprint>(R"({"template":"/wA="})").template_, std::string("\xFF\x00", 2));
}

TEST(ReadJSON, IntegersWithinTheFieldsWidth) {
  EXPECT_EQ(MustRead<User>(R"({"id":4294967295})").id, 4294967295u);
  EXPECT_EQ(MustRead<User>(R"({"id":0})").id, 0u);
  // Minus zero is still zero, so the unsigned field takes it, although -1 is out of range.
  EXPECT_EQ(MustRead<User>(R"({"id":-0})").id, 0u);
  EXPECT_EQ(MustRead<User>(R"({"admin_level":65535})").admin_level, ADMIN_LEVEL_ADMINISTRATOR);
  // Enumeration fields take any 32-bit number. The minimum is spelled as a subtraction because
  // 2147483648 does not fit an int.
  EXPECT_EQ(MustRead<User>(R"({"admin_level":-2147483648})").admin_level,
            AdminLevel(-2147483647 - 1));
  EXPECT_EQ(MustRead<Tag>(R"({"type":5})").type, TagType(5));
  // Only the width of a field limits it: nanos may exceed a whole second here.
  EXPECT_EQ(MustRead<Timestamp>(R"({"seconds":-9223372036854775808,"nanos":2147483647})"),
            (Timestamp{.seconds = INT64_MIN, .nanos = INT32_MAX}));
  EXPECT_EQ(MustRead<DataDetail>(R"({"quality":[-2147483648,2147483647]})").quality,
            (std::vector<int32_t>{INT32_MIN, INT32_MAX}));
}

// Pins the error texts. A nested field is named by its path, with dots between records and a
// zero-based index for lists, as in credentials.tags[1].type; an error about the document itself
// names no field.
TEST(ReadJSON, RefusesWrongTypes) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Integers are judged by how they are written, so 1.0 and 1e2 are refused although their values
  // are whole. 4294967296 is one more than a uint32_t holds and is quoted in the message;
  // 18446744073709551616 exceeds 64 bits too and is reported without its digits. In the last case
  // the offset 8 is that of the closing brace, counted from zero.
  const Case cases[] = {
      {R"({"admin_level":"ADMIN_LEVEL_USER"})", "field admin_level: want a number, got a string"},
      {R"({"id":-1})", "field id: -1 out of range"},
      {R"({"date_end":"2023-11-14T22:13:20Z"})", "field date_end: want an object, got a string"},
      {R"({"id":1.5})", "field id: not an integer"},
      {R"({"id":1.0})", "field id: not an integer"},
      {R"({"id":1e2})", "field id: not an integer"},
      {R"({"id":4294967296})", "field id: 4294967296 out of range"},
      {R"({"id":18446744073709551616})", "field id: number out of range"},
      {R"({"id":"7"})", "field id: want a number, got a string"},
      {R"({"id":true})", "field id: want a number, got true"},
      {R"({"admin_level":2147483648})", "field admin_level: 2147483648 out of range"},
      {R"({"photo":"AQI"})", "field photo: invalid base64"},
      {R"({"photo":"AQ I="})", "field photo: invalid base64"},
      {R"({"photo":[1,2]})", "field photo: want a string, got an array"},
      {R"({"enabled":1})", "field enabled: want true or false, got a number"},
      {R"({"enabled":"true"})", "field enabled: want true or false, got a string"},
      {R"({"code":5})", "field code: want a string, got a number"},
      {R"({"credentials":[]})", "field credentials: want an object, got an array"},
      {R"({"credentials":{"tags":{}}})", "field credentials.tags: want an array, got an object"},
      {R"({"credentials":{"tags":[{},{"type":"x"}]}})",
       "field credentials.tags[1].type: want a number, got a string"},
      {R"({"credentials":{"tags":[5]}})",
       "field credentials.tags[0]: want an object, got a number"},
      {R"({"date_end":{"seconds":1.5}})", "field date_end.seconds: not an integer"},
      {R"({"date_end":{"seconds":9223372036854775808}})",
       "field date_end.seconds: 9223372036854775808 out of range"},
      {R"({"date_end":{"nanos":2147483648}})", "field date_end.nanos: 2147483648 out of range"},
      {R"({"date_end":{"seconds":"1700000000"}})",
       "field date_end.seconds: want a number, got a string"},
      {"[]", "want an object, got an array"},
      {"7", "want an object, got a number"},
      {"", "invalid json at offset 0: the document is empty"},
      {R"({"id":7,})", "invalid json at offset 8: missing a name for object member"},
  };
  for (const auto& c : cases) {
    User user;
    Error err = FromJSON(c.json, &user);
    EXPECT_EQ(err.Message(), c.error) << c.json;
  }
}

TEST(ReadJSON, RefusesWrongTypesInListsAndMaps) {
  Capabilities caps;
  EXPECT_EQ(FromJSON(R"({"resolutions":[500,"1000"]})", &caps).Message(),
            "field resolutions[1]: want a number, got a string");
  // The refused element still takes its place as a zero, so the elements keep their positions.
  EXPECT_EQ(caps.resolutions, (std::vector<uint32_t>{500, 0}));
  Identification id;
  // The map key is quoted inside brackets, so the dot in "a.b" can't be taken for a step into a
  // nested record.
  EXPECT_EQ(FromJSON(R"({"custom_integer":{"a.b":"1"}})", &id).Message(),
            R"(field custom_integer["a.b"]: want a number, got a string)");
  EXPECT_EQ(FromJSON(R"({"custom_string":["a"]})", &id).Message(),
            "field custom_string: want an object, got an array");
}

// An error doesn't stop the reading: later fields are still filled, and a refused one keeps its
// zero value. Callers that ignore the error would thus see a partly filled record.
TEST(ReadJSON, FillsWhatItCanAndReportsTheFirstError) {
  User user;
  Error err = FromJSON(
      R"({"enabled":1,"name":"Ann","id":"x","credentials":{"tags":[{"number":"A","type":"B"}]}})",
      &user);
  // "enabled" is wrong as well and stands earlier in the text, yet the error names id: the first
  // error is not the first one in document order.
  EXPECT_EQ(err.Message(), "field id: want a number, got a string");
  EXPECT_EQ(user.name, "Ann");
  EXPECT_EQ(user.id, 0u);
  EXPECT_FALSE(user.enabled);
  ASSERT_TRUE(user.credentials.has_value());
  ASSERT_EQ(user.credentials->tags.size(), 1u);
  EXPECT_EQ(user.credentials->tags[0]->number, "A");
}

// Null counts as "not given" at any level: a plain field stays zero, an optional one stays empty,
// and a whole document of null reads as an empty record, whereas 7 or [] is refused.
TEST(ReadJSON, NullLeavesTheZeroValue) {
  auto user = MustRead<User>(
      R"({"id":null,"code":null,"photo":null,"enabled":null,"credentials":null,"date_end":null})");
  EXPECT_EQ(user, User{});

  // Inside lists and maps a null is not dropped: the list keeps its length, with an empty or zero
  // element, and the map keeps the key with a zero.
  auto creds = MustRead<Credentials>(R"({"tags":[null,{"number":"A"}],"passwords":null})");
  ASSERT_EQ(creds.tags.size(), 2u);
  EXPECT_FALSE(creds.tags[0].has_value());
  EXPECT_EQ(creds.tags[1], (Tag{.number = "A"}));

  EXPECT_EQ(MustRead<Capabilities>(R"({"resolutions":[null,500]})").resolutions,
            (std::vector<uint32_t>{0, 500}));
  EXPECT_EQ(MustRead<Identification>(R"({"custom_integer":{"a":null}})").custom_integer,
            (std::map<std::string, uint32_t>{{"a", 0}}));
  EXPECT_EQ(MustRead<User>("null"), User{});
}

// An exact key beats one that differs in case, whichever comes first: both orders of "ID":5 and
// "id":7 give 7. Only case is ignored; an extra underscore or space makes the key unknown, so id
// stays 0.
TEST(ReadJSON, KeysMatchExactlyFirstThenIgnoringCase) {
  struct Case {
    const char* json;
    uint32_t id;
  };
  const Case cases[] = {
      {R"({"ID":5})", 5},        {R"({"Id":5})", 5},        {R"({"ID":5,"id":7})", 7},
      {R"({"id":7,"ID":5})", 7}, {R"({"id":7,"id":8})", 8},  // the last duplicate wins
      {R"({"i_d":7})", 0},       {R"({"id ":7})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustRead<User>(c.json).id, c.id) << c.json;
  }
  // The same matching holds inside nested records and list elements.
  auto user = MustRead<User>(R"({"Credentials":{"TAGS":[{"Number":"x","Default":true}]}})");
  ASSERT_TRUE(user.credentials.has_value());
  EXPECT_EQ(user.credentials->tags.at(0), (Tag{.number = "x", .default_ = true}));
}

TEST(ReadJSON, NetworkKeysInAnyCaseAndCamelCaseUnknown) {
  // "useDhcp" lacks the underscore of use_dhcp, so it is skipped as unknown and the field stays
  // false despite the true in the text.
  auto net = MustRead<Network>(
      R"({"Connection_Mode":2,"IP":"10.0.0.9","Port":8080,"SERVER_PORT":443,"useDhcp":true,)"
      R"("Use_DNS":true,"mac":"aa"})");
  EXPECT_EQ(net, (Network{.connection_mode = CONNECTION_MODE_SERVER,
                          .use_dhcp = false,
                          .use_dns = true,
                          .ip = "10.0.0.9",
                          .port = 8080,
                          .server_port = 443,
                          .mac = "aa"}));
  Network bad;
  EXPECT_EQ(FromJSON(R"({"connection_mode":"CONNECTION_MODE_DIRECT"})", &bad).Message(),
            "field connection_mode: want a number, got a string");
}

TEST(ReadJSON, SkipsUnknownMembers) {
  auto user = MustRead<User>(R"({"zzz":{"a":[1,2.5,{"b":null}],"c":"x"},"id":3,"extra":-1.5})");
  EXPECT_EQ(user, User{.id = 3});
}

// An unknown member must be skipped without a call per nesting level, since 100000 levels of
// recursion could exhaust the stack.
TEST(ReadJSON, DeepNestingInAnUnknownMember) {
  const size_t depth = 100000;
  std::string json = R"({"id":1,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(MustRead<User>(json).id, 1u);
}

// Reading stops after the first complete value, so neither stray text nor a second object causes
// an error or changes id.
TEST(ReadJSON, IgnoresDataAfterTheFirstValue) {
  EXPECT_EQ(MustRead<User>(R"({"id":1} trailing)").id, 1u);
  EXPECT_EQ(MustRead<User>(R"({"id":1}{"id":2})").id, 1u);
}

TEST(ReadJSON, TextKeepsEscapedCharacters) {
  auto tag = MustRead<Tag>(R"({"number":"a\u0000b\u00e9\"\u003c"})");
  // Seven bytes: a, the zero byte, b, two for the UTF-8 é, the quote and <. Without the length the
  // expected string would end after the a.
  EXPECT_EQ(tag.number, std::string("a\0b\xC3\xA9\"<", 7));
}

// The record is reset, not merged: fields that the JSON doesn't mention lose their old values.
TEST(ReadJSON, ReplacesWhatTheRecordHeld) {
  auto user = SampleOf<User>().value;
  EXPECT_FALSE(FromJSON(R"({"name":"Bo"})", &user));
  EXPECT_EQ(user, User{.name = "Bo"});
}

// ReadJSON takes an already parsed value, so a record can be read out of a larger document. Its
// error paths start at that value: the message doesn't mention "other".
TEST(ReadJSON, FromAParsedValue) {
  rapidjson::Document doc;
  doc.Parse(R"({"user":{"id":9},"other":[]})");
  User user;
  EXPECT_FALSE(ReadJSON(doc["user"], &user));
  EXPECT_EQ(user.id, 9u);
  EXPECT_EQ(ReadJSON(doc["other"], &user).Message(), "want an object, got an array");
}

TEST(ReadJSON, MapsTakeTheLastDuplicate) {
  auto id = MustRead<Identification>(R"({"custom_string":{"b":"1","a":"2","b":"3"}})");
  EXPECT_EQ(id.custom_string, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
}

template <typename T>
class ReadJSONEveryRecord : public ::testing::Test {};
TYPED_TEST_SUITE(ReadJSONEveryRecord, AllRecordTypes);

// Compares against literal text, which catches a mistake that reading and writing share and that
// the round trip below would miss.
TYPED_TEST(ReadJSONEveryRecord, ReadsTheWrittenForm) {
  auto sample = SampleOf<TypeParam>();
  EXPECT_EQ(MustRead<TypeParam>(sample.json), sample.value);
}

TYPED_TEST(ReadJSONEveryRecord, RoundTrip) {
  auto sample = SampleOf<TypeParam>();
  EXPECT_EQ(MustRead<TypeParam>(ToJSON(sample.value)), sample.value);
  EXPECT_EQ(MustRead<TypeParam>("{}"), TypeParam{});
}

}  // namespace
}  // namespace helvox::model
