/*
 * Checks the exact text that model records are written as, by comparing whole strings, so member
 * order, spacing and escaping are all fixed. ToJSON returns a new string and AppendJSON adds to an
 * existing one. Single tests cover the special cases, then a typed suite writes the types of
 * AllRecordTypes both empty and filled from samples.hpp.
 */
#include <gtest/gtest.h>

#include "helvox/model/json.hpp"
#include "samples.hpp"

namespace helvox::model {
namespace {

using testing::AllRecordTypes;
using testing::SampleOf;

Identification ScannedCode(std::string code) {
  Tag tag;
  tag.type = TAG_TYPE_BARCODE;
  tag.number = std::move(code);
  Identification id;
  // The credentials are optional, so emplace() must create them before a tag can be added.
  id.credentials.emplace().tags.push_back(tag);
  return id;
}

TEST(WriteJSON, ScannedCodeIdentification) {
  EXPECT_EQ(ToJSON(ScannedCode("ABC-123")),
            R"({"credentials":{"tags":[{"type":12288,"number":"ABC-123"}]}})");
}

// A present record is written even if nothing in it is set; only an absent one is left out.
TEST(WriteJSON, PresentEmptyRecordIsAnEmptyObject) {
  EXPECT_EQ(ToJSON(Identification{}), "{}");
  User user;
  user.credentials.emplace();
  user.date_start = Timestamp{};  // the epoch
  EXPECT_EQ(ToJSON(user), R"({"date_start":{},"credentials":{}})");
}

TEST(WriteJSON, EmptyMembersAreLeftOut) {
  struct Case {
    const char* name;
    Tag tag;
    std::string json;
  };
  // A list is left out only when it has no elements: two nulls or one empty record are still
  // written, which preserves its length. Enumerations are written as numbers, so values outside
  // the named ones survive.
  const Case cases[] = {
      {"zero values", Tag{.duress = false, .status = TAG_STATUS_INVALID}, "{}"},
      {"duress", Tag{.duress = true}, R"({"duress":true})"},
      {"default", Tag{.default_ = true}, R"({"default":true})"},
      {"status", Tag{.status = TAG_STATUS_LOST}, R"({"status":4})"},
      {"number outside the list", Tag{.type = TagType(5)}, R"({"type":5})"},
      {"negative enumeration", Tag{.type = TagType(-1)}, R"({"type":-1})"},
      {"empty list", Tag{.image = {}}, "{}"},
      {"list of nulls", Tag{.image = {std::nullopt, std::nullopt}}, R"({"image":[null,null]})"},
      {"list of empty records", Tag{.image = {Image{}}}, R"({"image":[{}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJSON(c.tag), c.json) << c.name;
  }
}

TEST(WriteJSON, Timestamps) {
  struct Case {
    Timestamp ts;
    std::string json;
  };
  const Case cases[] = {
      {{.seconds = 1700000000}, R"({"seconds":1700000000})"},
      {{}, "{}"},
      {{.nanos = 5}, R"({"nanos":5})"},
      {{.seconds = -62135596800, .nanos = 999999999},
       R"({"seconds":-62135596800,"nanos":999999999})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJSON(c.ts), c.json);
  }
}

TEST(WriteJSON, BytesAsBase64) {
  EXPECT_EQ(ToJSON(User{.photo = "\x01\x02"}), R"({"photo":"AQI="})");
  EXPECT_EQ(ToJSON(User{.photo = ""}), "{}");
  // A code reader's image carries only the scanned bytes.
  EXPECT_EQ(ToJSON(Image{.data = "ABC-123"}), R"({"data":"QUJDLTEyMw=="})");
}

TEST(WriteJSON, MapsSortedByKeyBytes) {
  Identification id;
  id.custom_integer["b"] = 2;
  id.custom_integer["a"] = 1;
  EXPECT_EQ(ToJSON(id), R"({"custom_integer":{"a":1,"b":2}})");

  Identification mixed;
  // The keys are inserted out of order on purpose. Bytes compare as unsigned: "B" (42) precedes
  // "a" (61), and the é, starting with C3, comes last.
  for (const char* key : {"b", "\xC3\xA9", "B", "a", "", "ab"}) mixed.custom_string[key] = "x";
  EXPECT_EQ(ToJSON(mixed),
            "{\"custom_string\":{\"\":\"x\",\"B\":\"x\",\"a\":\"x\",\"ab\":\"x\",\"b\":\"x\","
            "\"\xC3\xA9\":\"x\"}}");
}

TEST(WriteJSON, EscapesTextAndKeys) {
  // Besides what JSON requires, the writer escapes <, >, & and U+2028 (E2 80 A8). The lone FF is
  // not valid UTF-8 and becomes U+FFFD, so such text doesn't read back unchanged.
  Tag tag{.number = "<a&b>\"\\\n\x01\xE2\x80\xA8 \xFF"};
  EXPECT_EQ(ToJSON(tag),
            "{\"number\":\"\\u003ca\\u0026b\\u003e\\\"\\\\\\n\\u0001\\u2028 \xEF\xBF\xBD\"}");
  Identification id;
  id.custom_string["<k>"] = "v";
  EXPECT_EQ(ToJSON(id), R"({"custom_string":{"\u003ck\u003e":"v"}})");
}

// The buffer's earlier content stays, and the caller supplies brackets and commas itself.
TEST(WriteJSON, AppendsToTheBuffer) {
  std::string out = "[";
  AppendJSON(out, Sort{.property = "a"});
  out += ",";
  AppendJSON(out, Sort{});
  EXPECT_EQ(out, R"([{"property":"a"},{})");
}

template <typename T>
class WriteJSONEveryRecord : public ::testing::Test {};
TYPED_TEST_SUITE(WriteJSONEveryRecord, AllRecordTypes);

TYPED_TEST(WriteJSONEveryRecord, EmptyRecord) { EXPECT_EQ(ToJSON(TypeParam{}), "{}"); }

TYPED_TEST(WriteJSONEveryRecord, EveryFieldInOrder) {
  auto sample = SampleOf<TypeParam>();
  EXPECT_EQ(ToJSON(sample.value), sample.json);
}

}  // namespace
}  // namespace helvox::model
