/*
 * Checks the one-line text form of enums and records. Two table tests compare ToString and ToText
 * with literal strings, covering the edge cases by hand. A typed suite then runs over
 * AllRecordTypes, taking its filled records from SampleOf and using their JSON only to learn the
 * name of the first field. A record type added to that list therefore needs a SampleOf
 * specialisation too, or the test will not link.
 */
#include <gtest/gtest.h>

#include "helvox/model/json.hpp"
#include "samples.hpp"

namespace helvox::model {
namespace {

using testing::AllRecordTypes;
using testing::SampleOf;

TEST(EnumText, NamesOrDigits) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Values with an enumerator give its name, and others give their decimal digits. The digit cases
  // lie below the range (-1), in gaps between enumerators (TagStatus 2, AdminLevel 2) and above it
  // (Finger 11).
  const Case cases[] = {
      {ToString(IMAGE_FORMAT_PNG), "IMAGE_FORMAT_PNG"},
      {ToString(IMAGE_FORMAT_ISO_19794_4), "IMAGE_FORMAT_ISO_19794_4"},
      {ToString(TAG_TYPE_BARCODE), "TAG_TYPE_BARCODE"},
      {ToString(TAG_TYPE_BARCODE_RSS_EXPANDED), "TAG_TYPE_BARCODE_RSS_EXPANDED"},
      {ToString(TagType(5)), "5"},
      {ToString(TagType(-1)), "-1"},
      {ToString(TAG_STATUS_DESTROYED), "TAG_STATUS_DESTROYED"},
      {ToString(TagStatus(2)), "2"},
      {ToString(FINGER_UNKNOWN), "FINGER_UNKNOWN"},
      {ToString(FINGER_LEFT_LITTLE), "FINGER_LEFT_LITTLE"},
      {ToString(Finger(11)), "11"},
      {ToString(ALGORITHM_NEUROTEC), "ALGORITHM_NEUROTEC"},
      {ToString(INOUT_IN_OUT), "INOUT_IN_OUT"},
      {ToString(ADMIN_LEVEL_ADMINISTRATOR), "ADMIN_LEVEL_ADMINISTRATOR"},
      {ToString(AdminLevel(2)), "2"},
      {ToString(STATE_FAILURE), "STATE_FAILURE"},
      {ToString(MODALITY_AREA_MULTI_FINGER), "MODALITY_AREA_MULTI_FINGER"},
      {ToString(TECHNOLOGY_PREASURE), "TECHNOLOGY_PREASURE"},
      {ToString(PLUGIN_TYPE_MATCHER), "PLUGIN_TYPE_MATCHER"},
      {ToString(PLUGIN_STATUS_INCOMPATIBLE), "PLUGIN_STATUS_INCOMPATIBLE"},
      {ToString(SCAN_MODE_ENROLL), "SCAN_MODE_ENROLL"},
      {ToString(SCAN_STATUS_STAND_BY), "SCAN_STATUS_STAND_BY"},
      {ToString(SCAN_ERROR_DUPLICATE_FINGER), "SCAN_ERROR_DUPLICATE_FINGER"},
      {ToString(CONNECTION_MODE_DIRECT), "CONNECTION_MODE_DIRECT"},
      {ToString(ConnectionMode(2147483647)), "2147483647"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.want);
  }
}

TEST(RecordText, NonEmptyFieldsInOrder) {
  Identification id;
  // emplace creates the optional credentials and returns a reference to it, so the tag can be
  // added in the same statement. The tag's name lies between type and number, is empty, and must
  // leave no trace in the text.
  id.credentials.emplace().tags.push_back(Tag{.type = TAG_TYPE_BARCODE, .number = "ABC-123"});
  EXPECT_EQ(ToText(id), R"(credentials:{tags:{type:TAG_TYPE_BARCODE number:"ABC-123"}})");

  struct Case {
    std::string text;
    std::string want;
  };
  // Empty members vanish, but an optional that is set shows as {} even when its record is empty.
  // An empty list slot shows as {} as well, where JSON has null. Lists repeat the field name per
  // element, and maps do the same with key and value pairs sorted by key. In strings, quotes,
  // backslashes and newlines are escaped, and the bytes 01 and 7F become three octal digits, \001
  // and \177. The UTF-8 pair C3 A9 passes unchanged in number, while the FF in photo becomes \377.
  const Case cases[] = {
      {ToText(User{}), ""},
      {ToText(User{.date_start = Timestamp{}, .credentials = Credentials{}}),
       "date_start:{} credentials:{}"},
      {ToText(Tag{.type = TagType(5), .duress = true, .status = TagStatus(2)}),
       "type:5 duress:true status:2"},
      {ToText(Tag{.image = {std::nullopt, Image{.width = 2}}}), "image:{} image:{width:2}"},
      {ToText(Capabilities{.resolutions = {500, 1000}}), "resolutions:500 resolutions:1000"},
      {ToText(Identification{.custom_integer = {{"b", 2}, {"a", 1}}}),
       R"(custom_integer:{key:"a" value:1} custom_integer:{key:"b" value:2})"},
      {ToText(Tag{.number = "a\"b\\\n\x01\x7F\xC3\xA9"}),
       "number:\"a\\\"b\\\\\\n\\001\\177\xC3\xA9\""},
      {ToText(User{.photo = "\x01\x02\xFF"}), R"(photo:"\001\002\377")"},
      {ToText(User{.date_end = Timestamp{.seconds = -5, .nanos = 7}}),
       "date_end:{seconds:-5 nanos:7}"},
      {ToText(SampleOf<Network>().value),
       R"(connection_mode:CONNECTION_MODE_SERVER use_dhcp:true use_dns:true ip:"10.0.0.2" )"
       R"(gateway:"10.0.0.1" subnetmask:"255.255.255.0" server:"events.example" port:8080 )"
       R"(server_port:443 mac:"00:11:22:33:44:55")"},
      {ToText(SampleOf<Filter>().value),
       R"(property:"name" value:"Ann" type:"string" operator:"eq")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.want);
  }
}

template <typename T>
class RecordTextEveryRecord : public ::testing::Test {};
TYPED_TEST_SUITE(RecordTextEveryRecord, AllRecordTypes);

TYPED_TEST(RecordTextEveryRecord, EmptyRecordHasNoText) { EXPECT_EQ(ToText(TypeParam{}), ""); }

TYPED_TEST(RecordTextEveryRecord, OneLineStartingWithTheFirstField) {
  std::string text = ToText(SampleOf<TypeParam>().value);
  // A raw newline inside a string value would fail here too, since it has to come out escaped.
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  // The JSON form's first member names the same field.
  std::string json = SampleOf<TypeParam>().json;
  // The JSON starts with {" so the name begins at index 2 and runs to the next quote. For
  // {"seconds":... that quote is at index 9, and substr(2, 7) gives "seconds".
  std::string first_key = json.substr(2, json.find('"', 2) - 2);
  // rfind with position 0 can match only at the very start, so 0 means the text begins with that
  // name. This relies on the sample having its first field filled.
  EXPECT_EQ(text.rfind(first_key + ":", 0), 0u) << text;
}

}  // namespace
}  // namespace helvox::model
