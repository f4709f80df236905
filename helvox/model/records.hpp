// The library's shared records: plain data in field-number order.
//
// Unset scalars are zero values; a record-typed field is a nullable owned
// reference (std::optional); a repeated record field is a list of nullable
// references. Copies are deep. Enumerations are plain enums over int32 so that
// numbers outside their lists survive. Every member has a default initializer,
// so designated initializers may name only the fields they set.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace helvox::model {

using Bytes = std::string;  // a byte string

// Equality is that of std::optional: two nulls are equal, but null differs from a present record
// whose fields are all zero.
template <typename T>
using Ref = std::optional<T>;  // nullable owned record reference
// An element can be null, so test each one before dereferencing it.
template <typename T>
using RefList = std::vector<std::optional<T>>;

// Seconds count from 1970-01-01T00:00:00Z and are negative before it. Nanoseconds count forward
// even then: half a second before 1970 is seconds -1 and nanos 500000000.
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};
// 0001-01-01T00:00:00Z <= t < 10000-01-01T00:00:00Z and nanos in [0, 999999999].
bool IsValid(const Timestamp& t);

// ---- image.proto
enum ImageFormat : int32_t {
  // Zero is the default of an Image whose format was not set.
  IMAGE_FORMAT_INVALID = 0,
  IMAGE_FORMAT_RAW = 32,
  IMAGE_FORMAT_ISO_19794_4 = 33,
  IMAGE_FORMAT_ANSI_381 = 34,
  IMAGE_FORMAT_PNG = 80,
  IMAGE_FORMAT_BMP = 81,
  IMAGE_FORMAT_JPEG = 82,
};

struct Image {
  ImageFormat format = IMAGE_FORMAT_INVALID;
  // Bytes is only an alias of std::string, so the type cannot tell binary from text; the writers
  // rely on the `bytes` flag in the field table.
  Bytes data{};
  // A stored number of its own; nothing in the struct ties it to data.size().
  uint32_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t res = 0;
  uint32_t bpp = 0;
  friend bool operator==(const Image&, const Image&) = default;
};

// ---- tag.proto
enum TagType : int32_t {
  // The numbers form blocks that show in hexadecimal: cards start at 0x2000, barcodes at 0x3000.
  // TAG_TYPE_BARCODE_QR_CODE, 12305, is 0x3011 and so lies in the barcode block.
  TAG_TYPE_INVALID = 0,
  TAG_TYPE_PIN = 4096,
  TAG_TYPE_CARD = 8192,
  TAG_TYPE_CARD_MIFARE = 8208,
  TAG_TYPE_ACTIVE = 8704,
  TAG_TYPE_PASSIVE = 8960,
  TAG_TYPE_BARCODE = 12288,
  TAG_TYPE_BARCODE_QR_CODE = 12305,
  TAG_TYPE_BARCODE_DATA_MATRIX = 12306,
  TAG_TYPE_BARCODE_AZTEC = 12307,
  TAG_TYPE_BARCODE_PDF_417 = 12308,
  TAG_TYPE_BARCODE_MAXICODE = 12309,
  TAG_TYPE_BARCODE_CODABAR = 12310,
  TAG_TYPE_BARCODE_UPC_A = 12321,
  TAG_TYPE_BARCODE_UPC_E = 12322,
  TAG_TYPE_BARCODE_UPC_EAN_EXTENSION = 12323,
  TAG_TYPE_BARCODE_EAN_8 = 12324,
  TAG_TYPE_BARCODE_EAN_13 = 12325,
  TAG_TYPE_BARCODE_CODE_39 = 12337,
  TAG_TYPE_BARCODE_CODE_93 = 12338,
  TAG_TYPE_BARCODE_CODE_128 = 12339,
  TAG_TYPE_BARCODE_ITF = 12340,
  TAG_TYPE_BARCODE_RSS_14 = 12341,
  TAG_TYPE_BARCODE_RSS_EXPANDED = 12342,
  TAG_TYPE_PLATE = 16384,
};

enum TagStatus : int32_t {
  TAG_STATUS_INVALID = 0,
  TAG_STATUS_VALID = 1,
  // The list skips 2. A status of 2 can still be held and prints as the digit.
  TAG_STATUS_FORBIDDEN = 3,
  TAG_STATUS_LOST = 4,
  TAG_STATUS_STOLEN = 5,
  TAG_STATUS_DESTROYED = 6,
};

struct Tag {
  TagType type = TAG_TYPE_INVALID;
  std::string name{};
  std::string number{};
  bool duress = false;
  TagStatus status = TAG_STATUS_INVALID;
  // The underscore is there because `default` is a C++ keyword.
  bool default_ = false;  // JSON key "default"
  // Null means no time is given. That differs from a present Timestamp{}, which is the first
  // second of 1970.
  Ref<Timestamp> expiration_time{};
  Ref<Timestamp> created_at{};
  Ref<Timestamp> updated_at{};
  RefList<Image> image{};
  friend bool operator==(const Tag&, const Tag&) = default;
};

// ---- fingerprint.proto
enum Finger : int32_t {
  FINGER_INVALID = 0,
  // Each hand runs from thumb to little finger, right hand first, so a left finger is its right
  // counterpart plus 5: index 2 becomes 7.
  FINGER_RIGHT_THUMB = 1,
  FINGER_RIGHT_INDEX = 2,
  FINGER_RIGHT_MIDDLE = 3,
  FINGER_RIGHT_RING = 4,
  FINGER_RIGHT_LITTLE = 5,
  FINGER_LEFT_THUMB = 6,
  FINGER_LEFT_INDEX = 7,
  FINGER_LEFT_MIDDLE = 8,
  FINGER_LEFT_RING = 9,
  FINGER_LEFT_LITTLE = 10,
  // Kept apart from 0: this says the finger is not known, while 0 is the unset default.
  FINGER_UNKNOWN = 100,
};

enum Algorithm : int32_t {
  ALGORITHM_INVALID = 0,
  ALGORITHM_ISO_19794_2 = 16,
  ALGORITHM_ANSI_378 = 17,
  ALGORITHM_ZK_9 = 32,
  ALGORITHM_ZK_10 = 33,
  ALGORITHM_SUPREMA = 48,
  ALGORITHM_NEUROTEC = 160,
};

struct Fingerprint {
  Finger finger = FINGER_INVALID;
  // Binary data despite the std::string type; it may hold zero bytes, so take its length from
  // size() and not from a C string call.
  Bytes template_{};  // JSON key "template"
  Algorithm algorithm = ALGORITHM_INVALID;
  bool duress = false;
  Ref<Timestamp> expiration_time{};
  Ref<Timestamp> created_at{};
  Ref<Timestamp> updated_at{};
  // This is the eighth member, so a member's position does not give its field number.
  RefList<Image> image{};  // field 10
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// ---- password.proto
struct Password {
  std::string username{};
  std::string domain{};
  std::string password{};
  Ref<Timestamp> expiration_time{};
  Ref<Timestamp> created_at{};
  Ref<Timestamp> updated_at{};
  friend bool operator==(const Password&, const Password&) = default;
};

// ---- credentials.proto
struct Credentials {
  // The three lists are independent: an index in one says nothing about the others, and their
  // lengths may differ.
  RefList<Fingerprint> fingerprints{};
  RefList<Tag> tags{};
  RefList<Password> passwords{};
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// ---- identification.proto
struct Identification {
  std::string code{};
  // Null and a present Credentials with three empty lists compare as different.
  Ref<Credentials> credentials{};
  Bytes data{};
  Bytes thumbnail{};
  // std::map keeps keys unique and sorted, so two maps filled in different orders compare equal
  // and are written alike.
  std::map<std::string, std::string> biographic_string{};
  // Integers have their own map, so one key may appear both here and among the strings. Values are
  // unsigned and cannot hold a negative number.
  std::map<std::string, uint32_t> biographic_integer{};
  std::map<std::string, std::string> custom_string{};
  std::map<std::string, uint32_t> custom_integer{};
  friend bool operator==(const Identification&, const Identification&) = default;
};

enum InOut : int32_t {
  INOUT_UNDEFINED = 0,
  INOUT_IN = 1,
  INOUT_OUT = 2,
  // The value equals INOUT_IN | INOUT_OUT, 1 | 2 = 3.
  INOUT_IN_OUT = 3,
};

// ---- user.proto
enum AdminLevel : int32_t {
  ADMIN_LEVEL_INVALID = 0,
  ADMIN_LEVEL_USER = 1,
  // The levels jump from 1 to 65535. Numbers in between can be stored but have no name.
  ADMIN_LEVEL_ADMINISTRATOR = 65535,
};

struct User {
  // Zero is also the unset value, so a user with id 0 looks the same as one without an id.
  uint32_t id = 0;
  std::string code{};
  std::string name{};
  std::string surname{};
  Bytes photo{};
  std::string message{};
  Ref<Timestamp> date_start{};
  Ref<Timestamp> date_end{};
  AdminLevel admin_level = ADMIN_LEVEL_INVALID;
  // Starts false, so a User built from an id and a name alone is not enabled; callers must set
  // this.
  bool enabled = false;
  uint32_t schedule_id = 0;
  Ref<Credentials> credentials{};
  friend bool operator==(const User&, const User&) = default;
};

// ---- device.proto
enum State : int32_t {
  STATE_INVALID = 0,
  STATE_READY = 1,
  STATE_BUSY = 2,
  STATE_FAILURE = 3,
};

enum Modality : int32_t {
  MODALITY_INVALID = 0,
  MODALITY_SWIPE = 1,
  MODALITY_AREA = 2,
  MODALITY_AREA_MULTI_FINGER = 3,
};

enum Technology : int32_t {
  TECHNOLOGY_INVALID = 0,
  TECHNOLOGY_OPTICAL = 1,
  TECHNOLOGY_CAPACITIVE = 2,
  TECHNOLOGY_THERMAL = 3,
  // ToString returns this identifier letter for letter, so renaming it changes the printed text.
  TECHNOLOGY_PREASURE = 4,
};

struct Description {
  std::string serial_number{};
  std::string name{};
  Modality modality = MODALITY_INVALID;
  Technology technology = TECHNOLOGY_INVALID;
  std::string firmware_version{};
  std::string hardware_version{};
  std::string vendor_name{};
  uint32_t vendor_id = 0;
  std::string product_name{};
  uint32_t product_id = 0;
  friend bool operator==(const Description&, const Description&) = default;
};

// The flags start false, so a capability nobody filled in reads as absent.
struct Capabilities {
  bool can_capture = false;
  bool can_stream = false;
  bool can_extract_features = false;
  bool can_match = false;
  bool can_identify = false;
  bool has_fingerprint_storage = false;
  bool has_power_management = false;
  bool has_calibration = false;
  bool piv_compliant = false;
  // Plain numbers rather than references, so unlike a RefList it has no null elements.
  std::vector<uint32_t> resolutions{};
  uint32_t indicator_type = 0;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// ---- plugin.proto
enum PluginType : int32_t {
  PLUGIN_TYPE_INVALID = 0,
  PLUGIN_TYPE_DEVICE = 16,
  PLUGIN_TYPE_TERMINAL = 32,
  PLUGIN_TYPE_EXTRACTOR = 48,
  PLUGIN_TYPE_MATCHER = 64,
};

enum PluginStatus : int32_t {
  // The default is this value and not PLUGIN_STATUS_OK, so a new Plugin does not count as working
  // until its status is set.
  PLUGIN_STATUS_INVALID = 0,
  PLUGIN_STATUS_NOT_INITIALIZED = 1,
  PLUGIN_STATUS_OK = 2,
  PLUGIN_STATUS_ERROR = 3,
  PLUGIN_STATUS_INCOMPATIBLE = 4,
};

struct Plugin {
  PluginType type = PLUGIN_TYPE_INVALID;
  PluginStatus status = PLUGIN_STATUS_INVALID;
  std::string name{};
  std::string message{};
  std::string version{};
  friend bool operator==(const Plugin&, const Plugin&) = default;
};

// ---- query.proto
struct Sort {
  std::string property{};
  std::string direction{};
  friend bool operator==(const Sort&, const Sort&) = default;
};

struct Filter {
  std::string property{};
  std::string value{};
  std::string type{};
  // Named with an underscore since `operator` is a keyword.
  std::string operator_{};  // JSON key "operator"
  friend bool operator==(const Filter&, const Filter&) = default;
};

struct Query {
  // As with the other plain numbers, 0 cannot be told from unset. The struct does not derive
  // `start` from `page` and `limit`.
  uint32_t page = 0;
  uint32_t start = 0;
  uint32_t limit = 0;
  // Text held beside the `sorters` list; neither is computed from the other, and both may be set.
  // `filter` and `filters` stand in the same relation.
  std::string sort{};
  RefList<Sort> sorters{};
  std::string filter{};
  RefList<Filter> filters{};
  friend bool operator==(const Query&, const Query&) = default;
};

// ---- scanning.proto / data.proto
enum ScanMode : int32_t {
  SCAN_MODE_INVALID = 0,
  SCAN_MODE_IDENTIFY = 1,
  SCAN_MODE_VERIFY = 2,
  SCAN_MODE_ENROLL = 3,
};

enum ScanStatus : int32_t {
  SCAN_STATUS_INVALID = 0,
  SCAN_STATUS_STAND_BY = 1,
  SCAN_STATUS_SUCCESS = 2,
  SCAN_STATUS_ENROLLING = 3,
  SCAN_STATUS_ERROR = 4,
};

enum ScanError : int32_t {
  SCAN_ERROR_INVALID = 0,
  // No error is 1, not 0. A test such as `error != 0` would therefore take SCAN_ERROR_NONE for a
  // failure; compare with the enumerators.
  SCAN_ERROR_NONE = 1,
  SCAN_ERROR_UNKNOWN = 2,
  SCAN_ERROR_TIMEOUT = 3,
  SCAN_ERROR_BAD_REGISTRATION = 4,
  SCAN_ERROR_DUPLICATE_FINGER = 5,
};

struct DataDetail {
  RefList<Image> image{};
  // The length is not tied to that of `image`, so check both before pairing elements by index.
  std::vector<int32_t> quality{};
  friend bool operator==(const DataDetail&, const DataDetail&) = default;
};

struct Data {
  RefList<DataDetail> fingerprints{};
  RefList<DataDetail> tags{};
  friend bool operator==(const Data&, const Data&) = default;
};

struct DataList {
  RefList<DataDetail> data_detail{};
  friend bool operator==(const DataList&, const DataList&) = default;
};

// Either half may be null without the other, so test each before use.
struct ScanningResult {
  Ref<Data> data{};
  Ref<Credentials> credentials{};
  friend bool operator==(const ScanningResult&, const ScanningResult&) = default;
};

struct Scanning {
  ScanMode mode = SCAN_MODE_INVALID;
  ScanStatus status = SCAN_STATUS_INVALID;
  uint32_t enroll_count = 0;
  ScanError error = SCAN_ERROR_INVALID;
  std::string error_detail{};
  // Stays null until a result is assigned, so check it before reading, whatever `status` says.
  Ref<ScanningResult> result{};
  friend bool operator==(const Scanning&, const Scanning&) = default;
};

// ---- network.proto
enum ConnectionMode : int32_t {
  CONNECTION_MODE_INVALID = 0,
  CONNECTION_MODE_DIRECT = 1,
  CONNECTION_MODE_SERVER = 2,
};

struct Network {
  ConnectionMode connection_mode = CONNECTION_MODE_INVALID;
  bool use_dhcp = false;
  bool use_dns = false;
  // Addresses are kept as text; nothing in the record parses or checks them.
  std::string ip{};
  std::string gateway{};
  std::string subnetmask{};
  std::string server{};
  // The 32-bit type also admits numbers above 65535, the highest TCP or UDP port.
  uint32_t port = 0;
  uint32_t server_port = 0;
  std::string mac{};
  friend bool operator==(const Network&, const Network&) = default;
};

}  // namespace helvox::model
