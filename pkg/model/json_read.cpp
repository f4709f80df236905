// Reading the program's records from JSON.
#include <rapidjson/error/en.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "helvox/model/json.hpp"
#include "helvox/pkg/core/json_text.hpp"
#include "pkg/model/json.hpp"

namespace tarsel::model {
namespace {

using helvox::Error;
using helvox::Errorf;
using rapidjson::Value;

const char* TypeName(const Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return "bool";
    case rapidjson::kNumberType: return "number";
    case rapidjson::kStringType: return "string";
    case rapidjson::kArrayType: return "array";
    case rapidjson::kObjectType: return "object";
  }
  return "value";
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view KeyOf(const Value& name) { return {name.GetString(), name.GetStringLength()}; }

// Reads one object's members into the fields of one record and keeps the
// first error. Each member goes to the field whose key equals it exactly, or,
// failing that, equals it without regard to letter case.
class ObjectReader {
 public:
  ObjectReader(std::string_view record, std::initializer_list<std::string_view> keys)
      : record_(record), keys_(keys) {}

  // Calls read(fieldIndex, value) for each member that names a field.
  template <typename Fn>
  Error Read(const Value& v, Fn&& read) {
    if (v.IsNull()) return Error();
    if (!v.IsObject()) return Errorf("cannot read %s into %s", TypeName(v), std::string(record_));
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      int field = Find(KeyOf(it->name));
      if (field >= 0) read(field, it->value);
    }
    return first_;
  }

  void Text(int field, const Value& v, std::string* out) {
    if (v.IsNull()) return;
    if (!v.IsString()) return TypeError(field, v, "text");
    out->assign(v.GetString(), v.GetStringLength());
  }

  void Bool(int field, const Value& v, bool* out) {
    if (v.IsNull()) return;
    if (!v.IsBool()) return TypeError(field, v, "bool");
    *out = v.GetBool();
  }

  void Int32(int field, const Value& v, int32_t* out) {
    if (v.IsNull()) return;
    if (!v.IsInt()) return TypeError(field, v, "int32");
    *out = v.GetInt();
  }

  void Nanos(int field, const Value& v, Duration* out) {
    if (v.IsNull()) return;
    if (!v.IsInt64()) return TypeError(field, v, "duration (integer nanoseconds)");
    *out = Duration(v.GetInt64());
  }

  void Float(int field, const Value& v, float* out) {
    if (v.IsNull()) return;
    if (!v.IsNumber() || std::fabs(v.GetDouble()) > FLT_MAX) return TypeError(field, v, "float32");
    *out = static_cast<float>(v.GetDouble());
  }

  void Timestamp(int field, const Value& v, Time* out) {
    if (v.IsNull()) return;
    if (!v.IsString()) return TypeError(field, v, "time (RFC 3339 text)");
    auto t = ParseTime({v.GetString(), v.GetStringLength()});
    if (!t) return Fail(Errorf("%s.%s: %w", Name(), Key(field), t.error()));
    *out = *t;
  }

  // A nested record of this program or of the library.
  template <typename R>
  void Record(int field, const Value& v, R* out) {
    if (v.IsNull()) return;
    if (!v.IsObject()) return TypeError(field, v, "object");
    // The library's records are found by argument-dependent lookup.
    if (Error err = ReadJSON(v, out)) Fail(Errorf("%s.%s: %w", Name(), Key(field), err));
  }

  template <typename R>
  void Ref(int field, const Value& v, model::Ref<R>* out) {
    if (v.IsNull()) {
      out->reset();
      return;
    }
    if (!v.IsObject()) return TypeError(field, v, "object");
    out->emplace();
    Record(field, v, &**out);
  }

  template <typename R>
  void List(int field, const Value& v, RefList<R>* out) {
    if (v.IsNull()) {
      out->clear();
      return;
    }
    if (!v.IsArray()) return TypeError(field, v, "list");
    out->clear();
    for (const auto& elem : v.GetArray()) {
      out->emplace_back();
      Ref(field, elem, &out->back());
    }
  }

 private:
  int Find(std::string_view key) const {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) return static_cast<int>(i);
    }
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (EqualFold(keys_[i], key)) return static_cast<int>(i);
    }
    return -1;
  }

  std::string Name() const { return std::string(record_); }
  std::string Key(int field) const { return std::string(keys_[field]); }

  void TypeError(int field, const Value& v, std::string_view want) {
    Fail(Errorf("cannot read %s into %s.%s of type %s", TypeName(v), Name(), Key(field),
                std::string(want)));
  }

  void Fail(Error err) {
    if (!first_) first_ = std::move(err);
  }

  std::string_view record_;
  std::vector<std::string_view> keys_;
  Error first_;
};

// Digits at s[pos..pos+n) as a number, or -1.
int Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool At(std::string_view s, size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

helvox::Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] { return Errorf("cannot parse %s as RFC 3339 time", helvox::QuoteJSON(s)); };
  int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return bad();
  if (!At(s, 4, '-') || !At(s, 7, '-') || !(At(s, 10, 'T') || At(s, 10, 't')) ||
      !At(s, 13, ':') || !At(s, 16, ':')) {
    return bad();
  }
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                      std::chrono::day(unsigned(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (At(s, pos, '.')) {
    size_t digits = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset_minutes = 0;
  if (At(s, pos, 'Z') || At(s, pos, 'z')) {
    ++pos;
  } else if (At(s, pos, '+') || At(s, pos, '-')) {
    int oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || !At(s, pos + 3, ':') || oh > 23 || om > 59) return bad();
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  auto t = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) -
           minutes(offset_minutes) + nanoseconds(nanos);
  return Time(duration_cast<Time::duration>(t.time_since_epoch()));
}

Error ParseFirstValue(std::string_view text, rapidjson::Document* doc) {
  doc->Parse<rapidjson::kParseStopWhenDoneFlag>(text.data(), text.size());
  if (!doc->HasParseError()) return Error();
  if (doc->GetParseError() == rapidjson::kParseErrorDocumentEmpty) {
    return Error::New("unexpected end of JSON input");
  }
  std::string reason = rapidjson::GetParseError_En(doc->GetParseError());
  if (!reason.empty() && reason.back() == '.') reason.pop_back();
  return Errorf("invalid JSON at offset %d: %s", static_cast<int>(doc->GetErrorOffset()), reason);
}

Error ReadJSON(const Value& v, AccessRequest* r) {
  ObjectReader in("AccessRequest", {"serialNumber", "identification", "workcode", "inOut", "ts"});
  return in.Read(v, [&](int field, const Value& m) {
    switch (field) {
      case 0: return in.Text(field, m, &r->SerialNumber);
      case 1: return in.Record(field, m, &r->Identification);
      case 2: return in.Int32(field, m, &r->Workcode);
      case 3: {
        int32_t n = r->InOut;
        in.Int32(field, m, &n);
        r->InOut = static_cast<helvox::model::InOut>(n);
        return;
      }
      case 4: return in.Timestamp(field, m, &r->Timestamp);
    }
  });
}

Error ReadJSON(const Value& v, Action* r) {
  ObjectReader in("Action", {"output", "input", "timeout"});
  return in.Read(v, [&](int field, const Value& m) {
    switch (field) {
      case 0: return in.Text(field, m, &r->Output);
      case 1: return in.Text(field, m, &r->Input);
      case 2: return in.Nanos(field, m, &r->Timeout);
    }
  });
}

Error ReadJSON(const Value& v, Confirmation* r) {
  ObjectReader in("Confirmation", {"code", "confirmed"});
  return in.Read(v, [&](int field, const Value& m) {
    switch (field) {
      case 0: return in.Text(field, m, &r->Code);
      case 1: return in.Bool(field, m, &r->Confirmed);
    }
  });
}

Error ReadJSON(const Value& v, AccessResponse* r) {
  ObjectReader in("AccessResponse", {"user", "message", "action", "confirmation"});
  return in.Read(v, [&](int field, const Value& m) {
    switch (field) {
      case 0: return in.Ref(field, m, &r->User);
      case 1: return in.Text(field, m, &r->Message);
      case 2: return in.Ref(field, m, &r->Action);
      case 3: return in.Ref(field, m, &r->Confirmation);
    }
  });
}

Error ReadJSON(const Value& v, IOAssociation* r) {
  ObjectReader in("IOAssociation", {"name", "io"});
  return in.Read(v, [&](int field, const Value& m) {
    switch (field) {
      case 0: return in.Text(field, m, &r->Name);
      case 1: return in.Text(field, m, &r->IO);
    }
  });
}

Error ReadJSON(const Value& v, IOActions* r) {
  ObjectReader in("IOActions", {"inputs", "outputs"});
  return in.Read(v, [&](int field, const Value& m) {
    switch (field) {
      case 0: return in.List(field, m, &r->Inputs);
      case 1: return in.List(field, m, &r->Outputs);
    }
  });
}

Error ReadJSON(const Value& v, StatusRequest* r) {
  ObjectReader in("StatusRequest", {"serialNumber", "model", "version", "uptime", "temperature",
                                    "ip", "ts", "ioActions"});
  return in.Read(v, [&](int field, const Value& m) {
    switch (field) {
      case 0: return in.Text(field, m, &r->SerialNumber);
      case 1: return in.Text(field, m, &r->Model);
      case 2: return in.Text(field, m, &r->Version);
      case 3: return in.Nanos(field, m, &r->Uptime);
      case 4: return in.Float(field, m, &r->Temperature);
      case 5: return in.Text(field, m, &r->Ip);
      case 6: return in.Timestamp(field, m, &r->Timestamp);
      case 7: return in.Ref(field, m, &r->IOActions);
    }
  });
}

}  // namespace tarsel::model
