// Reading the program's records from JSON.
#include <rapidjson/error/en.h>

#include <cfloat>
#include <chrono>
#include <cmath>

#include "helvox/model/json.hpp"
#include "helvox/model/json_members.hpp"
#include "helvox/pkg/core/json_text.hpp"
#include "pkg/model/json.hpp"

namespace tarsel::model {
namespace {
using helvox::model::FindMember;
using helvox::model::KindOf;

using helvox::Error;
using helvox::Errorf;
using rapidjson::Value;

// Walks one JSON value into a record, keeping the first error with the path
// of the offending field ("field action.output: want a string, got a number").
class Reader {
 public:
  // The first error met, or an empty one. Fields read before and after that error are filled all
  // the same, since nothing stops the walk.
  Error error() const { return error_; }

  // Calls read(value) for the member matching `key` unless it is missing or
  // null, with the path extended by the key.
  template <typename Fn>
  void Member(const Value& object, std::string_view key, Fn&& read) {
    // An absent key and an explicit null both return before `read` runs, so the field keeps the
    // zero value that ReadRecord gave it.
    const Value* v = FindMember(object, key);
    if (v == nullptr || v->IsNull()) return;
    // The old length is remembered so that the path can be cut back after `read`. With path
    // "action" and key "output" the callback sees "action.output", and the resize to 6 leaves
    // "action" for the next sibling. Nested calls rely on this balance.
    size_t mark = path_.size();
    if (!path_.empty()) path_.push_back('.');
    path_.append(key);
    read(*v);
    path_.resize(mark);
  }

  void Read(const Value& v, std::string* out) {
    if (!v.IsString()) return Want("a string", v);
    out->assign(v.GetString(), v.GetStringLength());
  }

  void Read(const Value& v, bool* out) {
    if (!v.IsBool()) return Want("true or false", v);
    *out = v.GetBool();
  }

  void Read(const Value& v, int32_t* out) {
    if (!v.IsNumber()) return Want("a number", v);
    // A number written with a fraction or an exponent is held as a double, so 5.0 is refused here
    // just as 3000000000 is.
    if (!v.IsInt()) return Fail("not a 32-bit integer");
    *out = v.GetInt();
  }

  void Read(const Value& v, helvox::model::InOut* out) {
    int32_t n = 0;
    // Anything but a 32-bit integer goes to the int32_t overload purely for its error. `n` is
    // scratch and its value is never used.
    if (!v.IsInt()) return Read(v, &n);
    *out = static_cast<helvox::model::InOut>(v.GetInt());
  }

  void Read(const Value& v, Duration* out) {
    if (!v.IsNumber()) return Want("a number of nanoseconds", v);
    if (!v.IsInt64()) return Fail("not a 64-bit integer");
    *out = Duration(v.GetInt64());
  }

  void Read(const Value& v, float* out) {
    if (!v.IsNumber()) return Want("a number", v);
    // The range is tested as a double, before narrowing, because converting a double beyond
    // float's range is undefined behaviour. 1e39 is refused, while a finer value such as 36.6 is
    // rounded to a float.
    if (std::fabs(v.GetDouble()) > FLT_MAX) return Fail("number out of range");
    *out = static_cast<float>(v.GetDouble());
  }

  void Read(const Value& v, Time* out) {
    if (!v.IsString()) return Want("an RFC 3339 time text", v);
    // ParseTime names only the text it could not read. Fail puts the field's path in front of
    // that.
    auto t = ParseTime({v.GetString(), v.GetStringLength()});
    if (!t) return Fail(t.error().Message());
    *out = *t;
  }

  // A library record, read by the library's own reader.
  template <typename R>
  void Library(const Value& v, R* out) {
    if (!v.IsObject()) return Want("an object", v);
    Error err = helvox::model::ReadJSON(v, out);
    // The library's reader has already filled what it could. Its error is dropped if an earlier
    // one is held, which keeps the first-error rule.
    if (!err || error_) return;
    // The library names paths inside its record; put ours in front.
    std::string_view text = err.Message();
    // Both paths are merged into one. Under "user", a library error "field name: ..." becomes
    // "field user.name: ...", where substr(6) drops the leading "field ". An error without a path
    // becomes "field user: ...".
    std::string joined = text.starts_with("field ")
                             ? "field " + path_ + "." + std::string(text.substr(6))
                             : "field " + path_ + ": " + std::string(text);
    error_ = Error::Wrapped(std::move(joined), err);
  }

  // One of this program's records; `fill` reads its members.
  template <typename Fill>
  void Object(const Value& v, Fill&& fill) {
    // On a wrong type `fill` never runs, so a reference that is created inside `fill` stays null.
    if (!v.IsObject()) return Want("an object", v);
    fill(v);
  }

  template <typename R, typename Fill>
  void List(const Value& v, RefList<R>* out, Fill&& fill) {
    if (!v.IsArray()) return Want("an array", v);
    out->clear();
    // Each array element gets one entry, so indexes match the JSON. The entry starts as a null
    // reference and is given a record only when the element is an object. A wrong element such as
    // the 7 in [{}, 7] is reported as "inputs[1]", stays null, and the loop goes on.
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
      out->emplace_back();
      if (v[i].IsNull()) continue;
      size_t mark = path_.size();
      path_ += "[" + std::to_string(i) + "]";
      Object(v[i], [&](const Value& o) { fill(o, &out->back().emplace()); });
      path_.resize(mark);
    }
  }

  void Want(std::string_view what, const Value& got) {
    Fail("want " + std::string(what) + ", got " + std::string(KindOf(got)));
  }

  void Fail(const std::string& what) {
    // Later failures are ignored, so the error reported is the first in the order the Fill
    // functions ask for members, not in the order of the JSON text. An empty path means the
    // top-level value itself is wrong, and the message then has no "field" part.
    if (error_) return;
    error_ = Error::New(path_.empty() ? what : "field " + path_ + ": " + what);
  }

 private:
  std::string path_;
  Error error_;
};

// The Fill overloads map keys to fields, one per record type, and ReadRecord and the nested calls
// pick one by the type of `r`. A new field needs a line here and a matching one in that record's
// AppendJSON.
void Fill(Reader& in, const Value& o, Action* r) {
  in.Member(o, "output", [&](const Value& m) { in.Read(m, &r->Output); });
  in.Member(o, "input", [&](const Value& m) { in.Read(m, &r->Input); });
  in.Member(o, "timeout", [&](const Value& m) { in.Read(m, &r->Timeout); });
}

void Fill(Reader& in, const Value& o, Confirmation* r) {
  in.Member(o, "code", [&](const Value& m) { in.Read(m, &r->Code); });
  in.Member(o, "confirmed", [&](const Value& m) { in.Read(m, &r->Confirmed); });
}

void Fill(Reader& in, const Value& o, AccessResponse* r) {
  // The user is created before its value is checked, so a non-object leaves an empty User beside
  // the error. The action and confirmation below are created only once the value is known to be an
  // object.
  in.Member(o, "user", [&](const Value& m) { in.Library(m, &r->User.emplace()); });
  in.Member(o, "message", [&](const Value& m) { in.Read(m, &r->Message); });
  in.Member(o, "action", [&](const Value& m) {
    in.Object(m, [&](const Value& a) { Fill(in, a, &r->Action.emplace()); });
  });
  in.Member(o, "confirmation", [&](const Value& m) {
    in.Object(m, [&](const Value& c) { Fill(in, c, &r->Confirmation.emplace()); });
  });
}

void Fill(Reader& in, const Value& o, AccessRequest* r) {
  in.Member(o, "serialNumber", [&](const Value& m) { in.Read(m, &r->SerialNumber); });
  in.Member(o, "identification", [&](const Value& m) { in.Library(m, &r->Identification); });
  in.Member(o, "workcode", [&](const Value& m) { in.Read(m, &r->Workcode); });
  in.Member(o, "inOut", [&](const Value& m) { in.Read(m, &r->InOut); });
  in.Member(o, "ts", [&](const Value& m) { in.Read(m, &r->Timestamp); });
}

void Fill(Reader& in, const Value& o, IOAssociation* r) {
  in.Member(o, "name", [&](const Value& m) { in.Read(m, &r->Name); });
  in.Member(o, "io", [&](const Value& m) { in.Read(m, &r->IO); });
}

void Fill(Reader& in, const Value& o, IOActions* r) {
  // List is generic over its record, so this adapter ties its callback to the IOAssociation
  // overload of Fill.
  auto element = [&](const Value& e, IOAssociation* a) { Fill(in, e, a); };
  in.Member(o, "inputs", [&](const Value& m) { in.List(m, &r->Inputs, element); });
  in.Member(o, "outputs", [&](const Value& m) { in.List(m, &r->Outputs, element); });
}

void Fill(Reader& in, const Value& o, StatusRequest* r) {
  in.Member(o, "serialNumber", [&](const Value& m) { in.Read(m, &r->SerialNumber); });
  in.Member(o, "model", [&](const Value& m) { in.Read(m, &r->Model); });
  in.Member(o, "version", [&](const Value& m) { in.Read(m, &r->Version); });
  in.Member(o, "uptime", [&](const Value& m) { in.Read(m, &r->Uptime); });
  in.Member(o, "temperature", [&](const Value& m) { in.Read(m, &r->Temperature); });
  in.Member(o, "ip", [&](const Value& m) { in.Read(m, &r->Ip); });
  in.Member(o, "ts", [&](const Value& m) { in.Read(m, &r->Timestamp); });
  in.Member(o, "ioActions", [&](const Value& m) {
    in.Object(m, [&](const Value& a) { Fill(in, a, &r->IOActions.emplace()); });
  });
}

// Reads a whole record: a fresh zero record, left so for null.
template <typename R>
Error ReadRecord(const Value& v, R* r) {
  *r = R{};
  // The target has been reset by now, so a reused record keeps nothing from an earlier read, even
  // when this one fails.
  if (v.IsNull()) return Error();
  Reader in;
  in.Object(v, [&](const Value& o) { Fill(in, o, r); });
  return in.error();
}

// Digits at s[pos..pos+n) as a number, or -1.
int Digits(std::string_view s, size_t pos, size_t n) {
  // The bounds check lets ParseTime probe fixed positions without first testing the length: a text
  // that is too short simply gives -1. Callers ask for at most four digits, so `value` cannot
  // overflow.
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

// Works on the fixed layout of RFC 3339: the date and time fill positions 0 to 18, then come an
// optional fraction and a mandatory offset. Digits are read first and separators checked after,
// and any mismatch gives the same error quoting the whole text.
helvox::Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] { return Errorf("cannot parse %s as RFC 3339 time", helvox::QuoteJSON(s)); };
  int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return bad();
  if (!At(s, 4, '-') || !At(s, 7, '-') || !(At(s, 10, 'T') || At(s, 10, 't')) || !At(s, 13, ':') ||
      !At(s, 16, ':')) {
    return bad();
  }
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                      std::chrono::day(unsigned(day))};
  // date.ok() knows month lengths and leap years, so 2023-02-29 is refused. Hour 24 and a leap
  // second written as :60 are refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (At(s, pos, '.')) {
    size_t digits = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      // Digits after the ninth are consumed and counted but not added, so a longer fraction is cut
      // off, not rounded.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".1234" gives 1234 after four digits, and five more
    // steps make it 123400000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset_minutes = 0;
  if (At(s, pos, 'Z') || At(s, pos, 'z')) {
    ++pos;
  } else if (At(s, pos, '+') || At(s, pos, '-')) {
    int oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || !At(s, pos + 3, ':') || oh > 23 || om > 59) return bad();
    // "+01:00" gives 60 and "-05:30" gives -330. The sign applies to hours and minutes together.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Local time is ahead of UTC by the offset, so the offset is subtracted: 11:34:17+01:00 becomes
  // 10:34:17 UTC.
  auto t = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) -
           minutes(offset_minutes) + nanoseconds(nanos);
  return Time(duration_cast<Time::duration>(t.time_since_epoch()));
}

namespace {

// Nesting that no record of the exchange comes near.
constexpr int kMaxJSONDepth = 32;

// Checks, before a document is built, that the first value of `text` is not
// an array and that its nesting stays within kMaxJSONDepth: a large answer of
// nested arrays would otherwise cost many times its size in memory. Scalars
// cost one value and are left to the parser and the reader.
Error CheckShape(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return Error();  // the parser reports it
  if (text[i] == '[') return Error::New("want an object, got an array");
  if (text[i] != '{') return Error();  // a scalar: the parser and reader report it
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string. Brackets inside strings
      // must not count towards the depth.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // The outermost object is depth 1, so the 33rd open bracket is the one refused.
      if (++depth > kMaxJSONDepth) {
        return Errorf("invalid json at offset %d: nested deeper than %d", static_cast<int>(i),
                      kMaxJSONDepth);
      }
    } else if ((c == '}' || c == ']') && --depth == 0) {
      // Brackets are counted, not matched: "{]" also ends the scan here, and the parser then
      // rejects it. Text after the first value is not looked at, just as the parser stops there.
      break;  // the end of the first value
    }
  }
  return Error();
}

}  // namespace

// The order matters: CheckShape must pass before Parse allocates anything for the document. On an
// error `doc` holds no usable value, so FromJSON returns without touching its record.
Error ParseFirstValue(std::string_view text, rapidjson::Document* doc) {
  if (auto err = CheckShape(text)) return err;
  // Iterative parsing: deep nesting in an answer cannot exhaust the stack.
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;
  doc->Parse<kFlags>(text.data(), text.size());
  if (!doc->HasParseError()) return Error();
  // RapidJSON's messages are full sentences. The final period and the capital are removed so that
  // they fit after the colon: "The document is empty." becomes "the document is empty".
  std::string reason = rapidjson::GetParseError_En(doc->GetParseError());
  if (!reason.empty() && reason.back() == '.') reason.pop_back();
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] + 32);
  return Errorf("invalid json at offset %d: %s", static_cast<int>(doc->GetErrorOffset()), reason);
}

// These overloads are what FromJSON resolves to. Each one fixes the record type for ReadRecord,
// which in turn selects the Fill overload.
Error ReadJSON(const Value& v, AccessRequest* r) { return ReadRecord(v, r); }
Error ReadJSON(const Value& v, AccessResponse* r) { return ReadRecord(v, r); }
Error ReadJSON(const Value& v, Action* r) { return ReadRecord(v, r); }
Error ReadJSON(const Value& v, Confirmation* r) { return ReadRecord(v, r); }
Error ReadJSON(const Value& v, StatusRequest* r) { return ReadRecord(v, r); }
Error ReadJSON(const Value& v, IOActions* r) { return ReadRecord(v, r); }
Error ReadJSON(const Value& v, IOAssociation* r) { return ReadRecord(v, r); }

}  // namespace tarsel::model
