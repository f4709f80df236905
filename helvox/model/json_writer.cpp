// The JSON writer of the records, driven by the field tables.
#include <charconv>
#include <string>
#include <type_traits>

#include "helvox/model/base64.hpp"
#include "helvox/model/fields.hpp"
#include "helvox/model/json.hpp"
#include "helvox/pkg/core/json_text.hpp"

namespace helvox::model {
namespace {

using fields::ForEachField;
using fields::IsEmpty;
using fields::Record;

// Declared ahead because WriteRecord and WriteValue call each other; argument lookup alone would
// not find it for a std::string or an integer.
template <typename T>
void WriteValue(std::string& out, const T& v, bool bytes);

template <typename Int>
void WriteInt(std::string& out, Int v) {
  // The longest 64-bit decimal, -9223372036854775808, takes 20 characters, so to_chars always has
  // room and its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// An object with the non-empty members in field order.
template <Record R>
void WriteRecord(std::string& out, const R& r) {
  out.push_back('{');
  bool first = true;
  ForEachField<R>([&](const auto& f) {
    const auto& v = r.*f.member;
    // This must return before `first` is cleared, or an empty leading member would leave a stray
    // comma after the brace.
    if (IsEmpty(v)) return;
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, f.key);
    out.push_back(':');
    WriteValue(out, v, f.bytes);
  });
  out.push_back('}');
}

// `bytes` travels down through references, lists and maps, so the strings inside them are encoded
// as their field asks.
template <typename T>
void WriteValue(std::string& out, const T& v, bool bytes) {
  if constexpr (Record<T>) {
    WriteRecord(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool is also an integral type, so this branch has to come before the integer one.
    out += v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    // The number is written, not the name: TAG_TYPE_CARD becomes 8192, and an unlisted value is
    // kept.
    WriteInt(out, static_cast<int32_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    WriteInt(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (bytes) {
      out.push_back('"');
      AppendBase64(out, v);
      out.push_back('"');
    } else {
      AppendJSONString(out, v);
    }
  } else if constexpr (fields::kIsOptional<T>) {
    if (v) {
      // A null list element keeps its place as null, so positions survive.
      WriteValue(out, *v, bytes);
    } else {
      out += "null";
    }
  } else if constexpr (fields::kIsVector<T>) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      WriteValue(out, v[i], bytes);
    }
    out.push_back(']');
  } else {
    static_assert(fields::kIsMap<T>);
    // std::map orders std::string keys by unsigned byte comparison.
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONString(out, key);
      out.push_back(':');
      WriteValue(out, value, bytes);
    }
    out.push_back('}');
  }
}

}  // namespace

template <typename R>
void AppendJSON(std::string& out, const R& r) {
  WriteRecord(out, r);
}

// The template body lives in this source file, so a record type missing from the list fails at
// link time.
#define HELVOX_INSTANTIATE_WRITER(T) template void AppendJSON<T>(std::string&, const T&);
HELVOX_MODEL_RECORD_TYPES(HELVOX_INSTANTIATE_WRITER)
#undef HELVOX_INSTANTIATE_WRITER

}  // namespace helvox::model
