// The JSON reader of the records, driven by the field tables.
#include <fmt/format.h>
#include <rapidjson/error/en.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "helvox/model/base64.hpp"
#include "helvox/model/fields.hpp"
#include "helvox/model/json.hpp"
#include "helvox/model/json_members.hpp"
#include "helvox/pkg/core/json_text.hpp"

namespace helvox::model {
namespace {

using fields::ForEachField;
using fields::Record;
using rapidjson::Value;

std::string_view StringOf(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Walks a JSON value along a record's field table. It fills what it can and
// keeps the first error, which names the path of the offending field.
class Reader {
 public:
  Error error() const { return error_; }

  // Walks the table, not the JSON, so the first error follows field order whatever the order of
  // the input. The value must already be known to be an object, as FindMember iterates its
  // members. Missing and null members leave the field untouched.
  template <Record R>
  void ReadRecord(const Value& object, R& r) {
    ForEachField<R>([&](const auto& f) {
      const Value* v = FindMember(object, f.key);
      if (v == nullptr || v->IsNull()) return;
      size_t mark = Enter(f.key);
      Read(*v, r.*f.member, f.bytes);
      // Cutting back to the mark is right even after a failure, because Fail has already copied
      // the path into the error.
      path_.resize(mark);
    });
  }

 private:
  template <typename T>
  void Read(const Value& v, T& out, bool bytes) {
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.IsBool()) return Want("true or false", v);
      out = v.GetBool();
    } else if constexpr (std::is_enum_v<T>) {
      int32_t n = 0;
      // Any number that fits int32_t is taken, listed in the enumeration or not; on failure the
      // old value stays.
      if (ReadInteger(v, n)) out = static_cast<T>(n);
    } else if constexpr (std::is_integral_v<T>) {
      ReadInteger(v, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
      ReadText(v, out, bytes);
    } else if constexpr (fields::kIsOptional<T>) {
      if (!v.IsObject()) return Want("an object", v);
      // emplace comes before the fields are read, so {} yields a present, empty record.
      ReadRecord(v, out.emplace());
    } else if constexpr (fields::kIsVector<T>) {
      ReadList(v, out, bytes);
    } else {
      // A nested record held directly, not in std::optional, would also land here and stop the
      // build.
      static_assert(fields::kIsMap<T>);
      ReadMap(v, out, bytes);
    }
  }

  // Integers only: a number written with a fraction or an exponent is
  // refused even when its value is whole, and so is any value outside Int.
  template <typename Int>
  bool ReadInteger(const Value& v, Int& out) {
    if (!v.IsNumber()) {
      Want("a number", v);
    } else if (v.IsInt64() && std::in_range<Int>(v.GetInt64())) {
      out = static_cast<Int>(v.GetInt64());
      return true;
    } else if (v.IsUint64() && std::in_range<Int>(v.GetUint64())) {
      out = static_cast<Int>(v.GetUint64());
      return true;
    } else if (v.IsInt64()) {
      Fail(fmt::format("{} out of range", v.GetInt64()));
    } else if (v.IsUint64()) {
      Fail(fmt::format("{} out of range", v.GetUint64()));
    } else if (double d = v.GetDouble(); std::trunc(d) == d && std::fabs(d) >= 0x1p63) {
      Fail("number out of range");
    } else {
      Fail("not an integer");
    }
    return false;
  }

  void ReadText(const Value& v, std::string& out, bool bytes) {
    if (!v.IsString()) return Want("a string", v);
    if (!bytes) {
      out.assign(StringOf(v));
    } else if (auto decoded = DecodeBase64(StringOf(v))) {
      out = std::move(*decoded);
    } else {
      Fail("invalid base64");
    }
  }

  // A null element is a null record or a zero value.
  template <typename T>
  void ReadList(const Value& v, std::vector<T>& out, bool bytes) {
    if (!v.IsArray()) return Want("an array", v);
    out.reserve(v.Size());
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
      T element{};
      if (!v[i].IsNull()) {
        size_t mark = Enter(i);
        Read(v[i], element, bytes);
        path_.resize(mark);
      }
      // Added even when the element failed, so later elements keep their JSON positions.
      out.push_back(std::move(element));
    }
  }

  template <typename V>
  void ReadMap(const Value& v, std::map<std::string, V>& out, bool bytes) {
    if (!v.IsObject()) return Want("an object", v);
    for (const auto& m : v.GetObject()) {
      V value{};
      if (!m.value.IsNull()) {
        size_t mark = path_.size();
        path_ += fmt::format("[{}]", QuoteJSON(StringOf(m.name)));
        Read(m.value, value, bytes);
        path_.resize(mark);
      }
      // With duplicate names the last one wins, and a later null replaces an earlier value with
      // the zero value.
      out.insert_or_assign(std::string(StringOf(m.name)), std::move(value));
    }
  }

  // Extends the path by a field name or a list index; returns the length to
  // go back to.
  size_t Enter(std::string_view key) {
    size_t mark = path_.size();
    // No dot before the first name: entering "a" and then "b" gives "a", then "a.b".
    if (!path_.empty()) path_.push_back('.');
    path_.append(key);
    return mark;
  }
  size_t Enter(rapidjson::SizeType index) {
    size_t mark = path_.size();
    path_ += fmt::format("[{}]", index);
    return mark;
  }

  void Want(std::string_view what, const Value& got) {
    Fail(fmt::format("want {}, got {}", what, KindOf(got)));
  }
  void Fail(std::string_view what) {
    // Later failures are dropped while reading goes on, so the remaining fields are still filled.
    if (error_) return;
    error_ =
        Error::New(path_.empty() ? std::string(what) : fmt::format("field {}: {}", path_, what));
  }

  std::string path_;
  Error error_;
};

// Lower-case phrase from the parser's sentence ("Invalid value." -> "invalid value").
std::string ParseErrorText(rapidjson::ParseErrorCode code) {
  std::string text = rapidjson::GetParseError_En(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

std::string_view KindOf(const Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return "null";
    case rapidjson::kFalseType: return "false";
    case rapidjson::kTrueType: return "true";
    case rapidjson::kObjectType: return "an object";
    case rapidjson::kArrayType: return "an array";
    case rapidjson::kStringType: return "a string";
    case rapidjson::kNumberType: return "a number";
  }
  return "a value";
}

// Scans to the end so that the last duplicate wins. For key "port", {"Port":1,"port":2,"PORT":3}
// gives 2. An exact match holding null still hides a folded one, so the field stays unset.
const Value* FindMember(const Value& object, std::string_view key) {
  const Value* exact = nullptr;
  const Value* folded = nullptr;
  for (const auto& m : object.GetObject()) {
    std::string_view name = StringOf(m.name);
    if (name == key) {
      exact = &m.value;
    } else if (EqualFold(name, key)) {
      folded = &m.value;
    }
  }
  return exact ? exact : folded;
}

template <typename R>
Error ReadJSON(const rapidjson::Value& v, R* r) {
  *r = R{};
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Errorf("want an object, got %s", std::string(KindOf(v)));
  Reader reader;
  reader.ReadRecord(v, *r);
  return reader.error();
}

template <typename R>
Error FromJSON(std::string_view text, R* r) {
  rapidjson::Document doc;
  // Iterative parsing keeps deeply nested input from using up the call stack; stopping when done
  // lets text follow the first value.
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;
  doc.Parse<kFlags>(text.data(), text.size());
  // ReadJSON, which otherwise does the reset, is not reached on a syntax error, so the record is
  // cleared here too.
  if (doc.HasParseError()) {
    *r = R{};
    return Errorf("invalid json at offset %d: %s", doc.GetErrorOffset(),
                  ParseErrorText(doc.GetParseError()));
  }
  return ReadJSON(doc, r);
}

#define HELVOX_INSTANTIATE_READER(T)                       \
  template Error ReadJSON<T>(const rapidjson::Value&, T*); \
  template Error FromJSON<T>(std::string_view, T*);
// The template bodies live in this file, so a record left out of the list would compile in its
// callers and fail at link time.
HELVOX_MODEL_RECORD_TYPES(HELVOX_INSTANTIATE_READER)
#undef HELVOX_INSTANTIATE_READER

}  // namespace helvox::model
