// Text forms: enumeration names and the one-line record form for logs.
#include <charconv>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "helvox/model/fields.hpp"
#include "helvox/model/json.hpp"

namespace helvox::model {
namespace {

using fields::ForEachField;
using fields::IsEmpty;
using fields::Record;

template <typename Int>
void AppendInt(std::string& out, Int v) {
  // Enough for 20 characters, the most a 64-bit integer needs with its sign, so to_chars cannot
  // run out of space.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Searches the list in order and returns the first exact match. A value without a name comes back
// as its decimal number, so unknown enumerators stay readable in the text.
template <typename E>
std::string NameOf(E v, std::initializer_list<std::pair<E, const char*>> names) {
  for (const auto& [value, name] : names) {
    if (value == v) return name;
  }
  std::string digits;
  AppendInt(digits, static_cast<int32_t>(v));
  return digits;
}

// Quoted with C-style escapes. Text keeps its bytes from 0x80 up; a byte
// string escapes them in octal.
void AppendQuoted(std::string& out, std::string_view s, bool bytes) {
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the `c < 0x20` test
    // below. The unsigned copy prevents that.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The two bytes of é, 0xC3 0xA9, stay as they are in text but become \303\251 in a byte
        // string. Control characters are escaped in both.
        if (c < 0x20 || c == 0x7F || (bytes && c >= 0x80)) {
          out.push_back('\\');
          // Always three digits, highest first: 0x1B gives 0, 3, 3 and so \033. The fixed width
          // keeps a digit that follows from being read as part of the escape: byte 1 and then '7'
          // gives \0017.
          for (int shift : {6, 3, 0}) out.push_back(static_cast<char>('0' + ((c >> shift) & 7)));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Needed before AppendFields, since the two functions call each other for nested records.
template <typename T>
void AppendValue(std::string& out, const T& v, bool bytes);

// Non-empty fields as `key:value`, separated by spaces; a list gives one
// entry for each element and a map one {key:… value:…} entry for each pair.
template <Record R>
void AppendFields(std::string& out, const R& r) {
  bool first = true;
  // Starts one entry. `first` is shared by fields, list elements and map pairs, so there is
  // exactly one space between entries and none at the ends.
  auto entry = [&](std::string_view key) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(key);
    out.push_back(':');
  };
  ForEachField<R>([&](const auto& f) {
    const auto& v = r.*f.member;
    using T = std::remove_cvref_t<decltype(v)>;
    if (IsEmpty(v)) return;
    if constexpr (fields::kIsVector<T>) {
      // The key is repeated for each element: a list of 500 and 1000 under `res` gives res:500
      // res:1000.
      for (const auto& element : v) {
        entry(f.key);
        AppendValue(out, element, f.bytes);
      }
    } else if constexpr (fields::kIsMap<T>) {
      // Pairs come in key order. Strings in a map are always quoted as text, whatever the field's
      // `bytes` flag says.
      for (const auto& [key, value] : v) {
        entry(f.key);
        out += "{key:";
        AppendQuoted(out, key, false);
        out += " value:";
        AppendValue(out, value, false);
        out.push_back('}');
      }
    } else {
      entry(f.key);
      AppendValue(out, v, f.bytes);
    }
  });
}

// Writes a single value; AppendFields has already opened lists and maps. A list of lists would
// reach the last branch and stop the build at its static_assert.
template <typename T>
void AppendValue(std::string& out, const T& v, bool bytes) {
  if constexpr (Record<T>) {
    out.push_back('{');
    AppendFields(out, v);
    out.push_back('}');
  } else if constexpr (fields::kIsOptional<T>) {
    // A null element and a present record without non-empty fields both give {}, so the text
    // cannot tell them apart, while the JSON form can.
    if (v) {
      AppendValue(out, *v, bytes);
    } else {
      out += "{}";  // a null list element
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    // Picks the overload by enumeration type, so a new enumeration used in a record needs its own
    // ToString.
    out += ToString(v);
  } else if constexpr (std::is_integral_v<T>) {
    AppendInt(out, v);
  } else {
    static_assert(std::is_same_v<T, std::string>);
    AppendQuoted(out, v, bytes);
  }
}

}  // namespace

// The outermost record gets no braces, only nested ones do. A record with nothing but empty fields
// gives an empty string.
template <typename R>
std::string ToText(const R& r) {
  std::string out;
  AppendFields(out, r);
  return out;
}

// Builds ToText for each listed record type here, where the template body is visible; other source
// files link to these copies.
#define HELVOX_INSTANTIATE_TEXT(T) template std::string ToText<T>(const T&);
HELVOX_MODEL_RECORD_TYPES(HELVOX_INSTANTIATE_TEXT)
#undef HELVOX_INSTANTIATE_TEXT

#define N(x) \
  { x, #x }

std::string ToString(ImageFormat v) {
  // N pairs each value with its own identifier as text. An enumerator left out of the list still
  // works but prints as a number.
  return NameOf(v, {N(IMAGE_FORMAT_INVALID), N(IMAGE_FORMAT_RAW), N(IMAGE_FORMAT_ISO_19794_4),
                    N(IMAGE_FORMAT_ANSI_381), N(IMAGE_FORMAT_PNG), N(IMAGE_FORMAT_BMP),
                    N(IMAGE_FORMAT_JPEG)});
}

// Matching is by exact value, not by block: 12289 prints as "12289" although it lies just above
// TAG_TYPE_BARCODE.
std::string ToString(TagType v) {
  return NameOf(v, {N(TAG_TYPE_INVALID),
                    N(TAG_TYPE_PIN),
                    N(TAG_TYPE_CARD),
                    N(TAG_TYPE_CARD_MIFARE),
                    N(TAG_TYPE_ACTIVE),
                    N(TAG_TYPE_PASSIVE),
                    N(TAG_TYPE_BARCODE),
                    N(TAG_TYPE_BARCODE_QR_CODE),
                    N(TAG_TYPE_BARCODE_DATA_MATRIX),
                    N(TAG_TYPE_BARCODE_AZTEC),
                    N(TAG_TYPE_BARCODE_PDF_417),
                    N(TAG_TYPE_BARCODE_MAXICODE),
                    N(TAG_TYPE_BARCODE_CODABAR),
                    N(TAG_TYPE_BARCODE_UPC_A),
                    N(TAG_TYPE_BARCODE_UPC_E),
                    N(TAG_TYPE_BARCODE_UPC_EAN_EXTENSION),
                    N(TAG_TYPE_BARCODE_EAN_8),
                    N(TAG_TYPE_BARCODE_EAN_13),
                    N(TAG_TYPE_BARCODE_CODE_39),
                    N(TAG_TYPE_BARCODE_CODE_93),
                    N(TAG_TYPE_BARCODE_CODE_128),
                    N(TAG_TYPE_BARCODE_ITF),
                    N(TAG_TYPE_BARCODE_RSS_14),
                    N(TAG_TYPE_BARCODE_RSS_EXPANDED),
                    N(TAG_TYPE_PLATE)});
}

// 2 has no entry and prints as "2".
std::string ToString(TagStatus v) {
  return NameOf(v, {N(TAG_STATUS_INVALID), N(TAG_STATUS_VALID), N(TAG_STATUS_FORBIDDEN),
                    N(TAG_STATUS_LOST), N(TAG_STATUS_STOLEN), N(TAG_STATUS_DESTROYED)});
}

// Numbers from 11 to 99 fall between the named fingers and print as digits.
std::string ToString(Finger v) {
  return NameOf(
      v, {N(FINGER_INVALID), N(FINGER_RIGHT_THUMB), N(FINGER_RIGHT_INDEX), N(FINGER_RIGHT_MIDDLE),
          N(FINGER_RIGHT_RING), N(FINGER_RIGHT_LITTLE), N(FINGER_LEFT_THUMB), N(FINGER_LEFT_INDEX),
          N(FINGER_LEFT_MIDDLE), N(FINGER_LEFT_RING), N(FINGER_LEFT_LITTLE), N(FINGER_UNKNOWN)});
}

std::string ToString(Algorithm v) {
  return NameOf(
      v, {N(ALGORITHM_INVALID), N(ALGORITHM_ISO_19794_2), N(ALGORITHM_ANSI_378), N(ALGORITHM_ZK_9),
          N(ALGORITHM_ZK_10), N(ALGORITHM_SUPREMA), N(ALGORITHM_NEUROTEC)});
}

std::string ToString(InOut v) {
  return NameOf(v, {N(INOUT_UNDEFINED), N(INOUT_IN), N(INOUT_OUT), N(INOUT_IN_OUT)});
}

// Anything from 2 to 65534 prints as its number, not as the nearest level.
std::string ToString(AdminLevel v) {
  return NameOf(v, {N(ADMIN_LEVEL_INVALID), N(ADMIN_LEVEL_USER), N(ADMIN_LEVEL_ADMINISTRATOR)});
}

std::string ToString(State v) {
  return NameOf(v, {N(STATE_INVALID), N(STATE_READY), N(STATE_BUSY), N(STATE_FAILURE)});
}

std::string ToString(Modality v) {
  return NameOf(
      v, {N(MODALITY_INVALID), N(MODALITY_SWIPE), N(MODALITY_AREA), N(MODALITY_AREA_MULTI_FINGER)});
}

std::string ToString(Technology v) {
  return NameOf(v, {N(TECHNOLOGY_INVALID), N(TECHNOLOGY_OPTICAL), N(TECHNOLOGY_CAPACITIVE),
                    N(TECHNOLOGY_THERMAL), N(TECHNOLOGY_PREASURE)});
}

// A number between the named types, such as 17, prints as "17".
std::string ToString(PluginType v) {
  return NameOf(v, {N(PLUGIN_TYPE_INVALID), N(PLUGIN_TYPE_DEVICE), N(PLUGIN_TYPE_TERMINAL),
                    N(PLUGIN_TYPE_EXTRACTOR), N(PLUGIN_TYPE_MATCHER)});
}

std::string ToString(PluginStatus v) {
  return NameOf(v, {N(PLUGIN_STATUS_INVALID), N(PLUGIN_STATUS_NOT_INITIALIZED), N(PLUGIN_STATUS_OK),
                    N(PLUGIN_STATUS_ERROR), N(PLUGIN_STATUS_INCOMPATIBLE)});
}

std::string ToString(ScanMode v) {
  return NameOf(
      v, {N(SCAN_MODE_INVALID), N(SCAN_MODE_IDENTIFY), N(SCAN_MODE_VERIFY), N(SCAN_MODE_ENROLL)});
}

std::string ToString(ScanStatus v) {
  return NameOf(v, {N(SCAN_STATUS_INVALID), N(SCAN_STATUS_STAND_BY), N(SCAN_STATUS_SUCCESS),
                    N(SCAN_STATUS_ENROLLING), N(SCAN_STATUS_ERROR)});
}

// A zero value prints SCAN_ERROR_INVALID; only 1 prints SCAN_ERROR_NONE.
std::string ToString(ScanError v) {
  return NameOf(
      v, {N(SCAN_ERROR_INVALID), N(SCAN_ERROR_NONE), N(SCAN_ERROR_UNKNOWN), N(SCAN_ERROR_TIMEOUT),
          N(SCAN_ERROR_BAD_REGISTRATION), N(SCAN_ERROR_DUPLICATE_FINGER)});
}

// A negative value takes the same fallback as other unnamed ones: -1 prints as "-1".
std::string ToString(ConnectionMode v) {
  return NameOf(v,
                {N(CONNECTION_MODE_INVALID), N(CONNECTION_MODE_DIRECT), N(CONNECTION_MODE_SERVER)});
}

#undef N

}  // namespace helvox::model
