/*
 * Builds fixed records, paired with the exact JSON text expected for them. Both halves are written
 * by hand, so a change to a member's name, order or value has to be made in the initialiser and in
 * the literal. Composite samples call SampleOf for their parts and splice in both the value and
 * the JSON, which keeps the nested halves in step. The functions share no state and return fresh
 * objects. A composite must stand below its parts, because C++ wants an explicit specialisation
 * declared before the first use that would instantiate the template.
 */
#include "samples.hpp"

namespace helvox::model::testing {

template <>
Sample<Timestamp> SampleOf<Timestamp>() {
  // Both members are non-zero, so both appear as bare numbers. Records further down also use
  // partly filled timestamps, where the zero member is left out of the JSON.
  return {{.seconds = 1700000000, .nanos = 500}, R"({"seconds":1700000000,"nanos":500})"};
}

template <>
Sample<Image> SampleOf<Image>() {
  // The enum is expected as its number, 80, and data as base64: the bytes 01 02 03 become "AQID".
  // size is a member of its own and is not derived from data, so it stays 4 although data holds
  // three bytes.
  return {{.format = IMAGE_FORMAT_PNG,
           .data = "\x01\x02\x03",
           .size = 4,
           .width = 2,
           .height = 2,
           .res = 500,
           .bpp = 8},
          R"({"format":80,"data":"AQID","size":4,"width":2,"height":2,"res":500,"bpp":8})"};
}

template <>
Sample<Tag> SampleOf<Tag>() {
  // Held in a local so that the value and the JSON below come from the same sample.
  auto image = SampleOf<Image>();
  // The timestamps cover three shapes: negative seconds with the nanos filled, seconds alone, and
  // a timestamp that is present but empty, which gives {} instead of vanishing. The empty slot in
  // image is written as null, so the list keeps its length and positions. The member default_ has
  // the key "default", since the bare word is reserved in C++.
  return {{.type = TAG_TYPE_BARCODE_QR_CODE,
           .name = "Badge",
           .number = "ABC-123",
           .duress = true,
           .status = TAG_STATUS_VALID,
           .default_ = true,
           .expiration_time = Timestamp{.seconds = -62135596800, .nanos = 999999999},
           .created_at = Timestamp{.seconds = 1},
           .updated_at = Timestamp{},
           .image = {image.value, std::nullopt}},
          R"({"type":12305,"name":"Badge","number":"ABC-123","duress":true,"status":1,)"
          R"("default":true,"expiration_time":{"seconds":-62135596800,"nanos":999999999},)"
          R"("created_at":{"seconds":1},"updated_at":{},"image":[)" +
              image.json + ",null]}"};
}

template <>
Sample<Fingerprint> SampleOf<Fingerprint>() {
  auto ts = SampleOf<Timestamp>();
  auto image = SampleOf<Image>();
  // The length is passed to std::string because the second byte is zero; without it the
  // constructor would stop there and keep only FF. The two bytes FF 00 encode to "/wA=", which
  // also covers the slash and the padding of base64. created_at has nanos but no seconds, the
  // reverse of the case in the Tag sample.
  return {{.finger = FINGER_LEFT_INDEX,
           .template_ = std::string("\xFF\x00", 2),
           .algorithm = ALGORITHM_ISO_19794_2,
           .duress = true,
           .expiration_time = ts.value,
           .created_at = Timestamp{.nanos = 1},
           .updated_at = ts.value,
           .image = {image.value}},
          R"({"finger":7,"template":"/wA=","algorithm":16,"duress":true,"expiration_time":)" +
              ts.json + R"(,"created_at":{"nanos":1},"updated_at":)" + ts.json + R"(,"image":[)" +
              image.json + "]}"};
}

template <>
Sample<Password> SampleOf<Password>() {
  auto ts = SampleOf<Timestamp>();
  // The quote in the password tests JSON escaping. In the ordinary literal the backslash belongs
  // to C++ and the value is three characters, p"w; in the raw literal the backslash is real text,
  // so the JSON has to contain \" there.
  return {{.username = "ann",
           .domain = "corp",
           .password = "p\"w",
           .expiration_time = ts.value,
           .created_at = ts.value,
           .updated_at = ts.value},
          R"({"username":"ann","domain":"corp","password":"p\"w","expiration_time":)" + ts.json +
              R"(,"created_at":)" + ts.json + R"(,"updated_at":)" + ts.json + "}"};
}

template <>
Sample<Credentials> SampleOf<Credentials>() {
  auto fp = SampleOf<Fingerprint>();
  auto tag = SampleOf<Tag>();
  auto pw = SampleOf<Password>();
  // The tag list ends in an empty slot, so null is expected after a full object, while the other
  // two lists hold one record each.
  return {{.fingerprints = {fp.value}, .tags = {tag.value, std::nullopt}, .passwords = {pw.value}},
          R"({"fingerprints":[)" + fp.json + R"(],"tags":[)" + tag.json +
              R"(,null],"passwords":[)" + pw.json + "]}"};
}

template <>
Sample<Identification> SampleOf<Identification>() {
  auto creds = SampleOf<Credentials>();
  return {{.code = "C1",
           .credentials = creds.value,
           .data = "\x01\x02",
           .thumbnail = "abc",
           .biographic_string = {{"name", "Ann"}, {"city", "<Oslo>"}},
           .biographic_integer = {{"age", 42}},
           .custom_string = {{"b", "2"}, {"a", "1"}},
           .custom_integer = {{"b", 2}, {"a", 4294967295}}},
          R"({"code":"C1","credentials":)" + creds.json +
              R"(,"data":"AQI=","thumbnail":"YWJj",)"
              R"("biographic_string":{"city":"\u003cOslo\u003e","name":"Ann"},)"
              R"("biographic_integer":{"age":42},"custom_string":{"a":"1","b":"2"},)"
              R"("custom_integer":{"a":4294967295,"b":2}})"};
}

template <>
Sample<User> SampleOf<User>() {
  auto ts = SampleOf<Timestamp>();
  auto creds = SampleOf<Credentials>();
  // photo is expected as base64 (01 02 gives "AQI="), while the neighbouring strings stay
  // readable. date_start has no nanos and so shows seconds only, whereas date_end reuses the full
  // timestamp sample.
  return {{.id = 7,
           .code = "U7",
           .name = "Ann",
           .surname = "Lee",
           .photo = "\x01\x02",
           .message = "Welcome",
           .date_start = Timestamp{.seconds = 1600000000},
           .date_end = ts.value,
           .admin_level = ADMIN_LEVEL_ADMINISTRATOR,
           .enabled = true,
           .schedule_id = 3,
           .credentials = creds.value},
          R"({"id":7,"code":"U7","name":"Ann","surname":"Lee","photo":"AQI=","message":"Welcome",)"
          R"("date_start":{"seconds":1600000000},"date_end":)" +
              ts.json + R"(,"admin_level":65535,"enabled":true,"schedule_id":3,"credentials":)" +
              creds.json + "}"};
}

template <>
Sample<Description> SampleOf<Description>() {
  // modality and technology are expected as the numbers 2 and 4 here, although the text form
  // prints such enums by name.
  return {{.serial_number = "SN1",
           .name = "Scanner",
           .modality = MODALITY_AREA,
           .technology = TECHNOLOGY_PREASURE,
           .firmware_version = "1.2.3",
           .hardware_version = "A",
           .vendor_name = "Acme",
           .vendor_id = 1466,
           .product_name = "U4500",
           .product_id = 10},
          R"({"serial_number":"SN1","name":"Scanner","modality":2,"technology":4,)"
          R"("firmware_version":"1.2.3","hardware_version":"A","vendor_name":"Acme",)"
          R"("vendor_id":1466,"product_name":"U4500","product_id":10})"};
}

template <>
Sample<Capabilities> SampleOf<Capabilities>() {
  // A flag left false is absent from the text form, so all of them are set to true to make them
  // show. The two resolutions check the comma between plain numbers in a list.
  return {{.can_capture = true,
           .can_stream = true,
           .can_extract_features = true,
           .can_match = true,
           .can_identify = true,
           .has_fingerprint_storage = true,
           .has_power_management = true,
           .has_calibration = true,
           .piv_compliant = true,
           .resolutions = {500, 1000},
           .indicator_type = 1},
          R"({"can_capture":true,"can_stream":true,"can_extract_features":true,"can_match":true,)"
          R"("can_identify":true,"has_fingerprint_storage":true,"has_power_management":true,)"
          R"("has_calibration":true,"piv_compliant":true,"resolutions":[500,1000],)"
          R"("indicator_type":1})"};
}

template <>
Sample<Plugin> SampleOf<Plugin>() {
  return {{.type = PLUGIN_TYPE_DEVICE,
           .status = PLUGIN_STATUS_OK,
           .name = "futronic",
           .message = "all good and fine",
           .version = "4.2"},
          R"({"type":16,"status":2,"name":"futronic","message":"all good and fine",)"
          R"("version":"4.2"})"};
}

template <>
Sample<Sort> SampleOf<Sort>() {
  return {{.property = "name", .direction = "ASC"}, R"({"property":"name","direction":"ASC"})"};
}

template <>
Sample<Filter> SampleOf<Filter>() {
  // The member operator_ carries an underscore because the bare word is reserved in C++; the
  // expected key is "operator".
  return {{.property = "name", .value = "Ann", .type = "string", .operator_ = "eq"},
          R"({"property":"name","value":"Ann","type":"string","operator":"eq"})"};
}

template <>
Sample<Query> SampleOf<Query>() {
  auto sort = SampleOf<Sort>();
  auto filter = SampleOf<Filter>();
  // start is the largest unsigned 32-bit value and limit the largest signed one, so a conversion
  // through a narrower or wrongly signed type would change the digits. The same filter is listed
  // twice and must come out twice. sort and filter are plain strings, separate from the lists
  // sorters and filters.
  return {{.page = 1,
           .start = 4294967295,
           .limit = 2147483647,
           .sort = "name",
           .sorters = {sort.value},
           .filter = "name=Ann",
           .filters = {filter.value, filter.value}},
          R"({"page":1,"start":4294967295,"limit":2147483647,"sort":"name","sorters":[)" +
              sort.json + R"(],"filter":"name=Ann","filters":[)" + filter.json + "," + filter.json +
              "]}"};
}

template <>
Sample<DataDetail> SampleOf<DataDetail>() {
  auto image = SampleOf<Image>();
  // The first quality is the smallest 32-bit int. It is written as a subtraction because the
  // literal 2147483648 by itself does not fit such an int.
  return {{.image = {image.value}, .quality = {-2147483647 - 1, 80}},
          R"({"image":[)" + image.json + R"(],"quality":[-2147483648,80]})"};
}

template <>
Sample<Data> SampleOf<Data>() {
  auto detail = SampleOf<DataDetail>();
  // Here the empty slot comes first, so the comma has to follow a null; in the Credentials sample
  // the null comes last.
  return {{.fingerprints = {detail.value}, .tags = {std::nullopt, detail.value}},
          R"({"fingerprints":[)" + detail.json + R"(],"tags":[null,)" + detail.json + "]}"};
}

template <>
Sample<DataList> SampleOf<DataList>() {
  auto detail = SampleOf<DataDetail>();
  return {{.data_detail = {detail.value}}, R"({"data_detail":[)" + detail.json + "]}"};
}

template <>
Sample<ScanningResult> SampleOf<ScanningResult>() {
  auto data = SampleOf<Data>();
  auto creds = SampleOf<Credentials>();
  // Joins the two deepest samples, so images are reached here through both the data and the
  // credentials.
  return {{.data = data.value, .credentials = creds.value},
          R"({"data":)" + data.json + R"(,"credentials":)" + creds.json + "}"};
}

template <>
Sample<Scanning> SampleOf<Scanning>() {
  auto result = SampleOf<ScanningResult>();
  // SCAN_ERROR_NONE has the value 1, not 0, so it counts as a filled member and is expected in the
  // JSON.
  return {{.mode = SCAN_MODE_ENROLL,
           .status = SCAN_STATUS_ENROLLING,
           .enroll_count = 2,
           .error = SCAN_ERROR_NONE,
           .error_detail = "none",
           .result = result.value},
          R"({"mode":3,"status":3,"enroll_count":2,"error":1,"error_detail":"none","result":)" +
              result.json + "}"};
}

template <>
Sample<Network> SampleOf<Network>() {
  // port and server_port differ, as do ip and gateway, so that two swapped members cannot go
  // unnoticed.
  return {{.connection_mode = CONNECTION_MODE_SERVER,
           .use_dhcp = true,
           .use_dns = true,
           .ip = "10.0.0.2",
           .gateway = "10.0.0.1",
           .subnetmask = "255.255.255.0",
           .server = "events.example",
           .port = 8080,
           .server_port = 443,
           .mac = "00:11:22:33:44:55"},
          R"({"connection_mode":2,"use_dhcp":true,"use_dns":true,"ip":"10.0.0.2",)"
          R"("gateway":"10.0.0.1","subnetmask":"255.255.255.0","server":"events.example",)"
          R"("port":8080,"server_port":443,"mac":"00:11:22:33:44:55"})"};
}

}  // namespace helvox::model::testing
