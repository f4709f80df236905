#include "pkg/server/api/decoder.hpp"

#include <fmt/format.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "helvox/pkg/core/json_text.hpp"

namespace tarsel::server::api {

using helvox::Error;

// ---------------------------------------------------------------------------
// MalformedRequest as an error value: the error's text is Msg and its cause is
// a fixed marker per status, so that the status survives wrapping.

namespace {

std::map<int, Error>& Markers(std::unique_lock<std::mutex>& lock) {
  static std::mutex* mu = new std::mutex;
  static auto* markers = new std::map<int, Error>;
  lock = std::unique_lock(*mu);
  return *markers;
}

Error StatusMarker(int status) {
  std::unique_lock<std::mutex> lock;
  auto& markers = Markers(lock);
  auto it = markers.find(status);
  if (it == markers.end()) {
    it = markers.emplace(status, Error::New(fmt::format("malformed request ({})", status))).first;
  }
  return it->second;
}

std::optional<int> MarkerStatus(const Error& err) {
  if (!err) return std::nullopt;
  std::unique_lock<std::mutex> lock;
  for (const auto& [status, marker] : Markers(lock)) {
    if (marker == err) return status;
  }
  return std::nullopt;
}

}  // namespace

Error MalformedRequest::Err() const { return Error::Wrapped(Msg, StatusMarker(Status)); }

std::optional<MalformedRequest> AsMalformedRequest(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto status = MarkerStatus(e.Unwrap())) return MalformedRequest{*status, e.Message()};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

JSONRecord Members(helvox::model::Network* n) {
  return {
      {"connection_mode", JSONMember::Int32Setter([n](int32_t v) {
         n->connection_mode = static_cast<helvox::model::ConnectionMode>(v);
       })},
      {"use_dhcp", &n->use_dhcp},
      {"use_dns", &n->use_dns},
      {"ip", &n->ip},
      {"gateway", &n->gateway},
      {"subnetmask", &n->subnetmask},
      {"server", &n->server},
      {"port", &n->port},
      {"server_port", &n->server_port},
      {"mac", &n->mac},
  };
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= s.size()) return false;
    auto c = static_cast<unsigned char>(s[i + k]);
    return c >= lo && c <= hi;
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
      len = cont(1, lo, hi) && cont(2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
      len = cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

// ---------------------------------------------------------------------------
// The body as a rapidjson input stream. It notes whether the parser has looked
// past the last byte, which tells a body that ends inside a value from a
// syntax error (a NUL byte inside the body is a syntax error).

class BodyStream {
 public:
  using Ch = char;
  explicit BodyStream(std::string_view data) : data_(data) {}

  Ch Peek() {
    if (pos_ >= data_.size()) {
      hit_end_ = true;
      return '\0';
    }
    return data_[pos_];
  }
  Ch Take() {
    Ch c = Peek();
    if (pos_ < data_.size()) ++pos_;
    return c;
  }
  size_t Tell() const { return pos_; }

  // Output side, never used by the reader for non-destructive parsing.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  bool hit_end() const { return hit_end_; }
  // Skips JSON white space; true when the end of the body follows.
  bool SkipSpaceToEnd() {
    while (pos_ < data_.size() && IsSpace(data_[pos_])) ++pos_;
    return pos_ >= data_.size();
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  std::string_view data_;
  size_t pos_ = 0;
  bool hit_end_ = false;
};

// A fault that the body's values (not its syntax) have.
struct ValueFault {
  enum class Kind { WrongType, UnknownMember };
  Kind kind;
  std::string name;  // the record's key (wrong type) or the key as sent (unknown)
  size_t position = 0;
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ParseUint32(std::string_view s, uint32_t* out) {
  if (!AllDigits(s) || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool ParseInt32(std::string_view s, int32_t* out) {
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (!AllDigits(s) || s.size() > 10) return false;
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool SameKey(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// SAX events of one JSON value, applied to a record. The root must be an
// object (or null); values of the record's members are checked for their
// type; values that cannot be used (containers where a scalar belongs,
// unknown members) are skipped as a whole. Only the first fault is kept, and
// parsing goes on so that a later syntax error still wins.
class RecordHandler {
 public:
  enum class Kind { Null, Bool, Number, String };

  RecordHandler(const JSONRecord& record, const BodyStream& stream)
      : record_(record), stream_(stream) {}

  const std::optional<ValueFault>& fault() const { return fault_; }

  bool Null() { return Scalar(Kind::Null, false, {}); }
  bool Bool(bool b) { return Scalar(Kind::Bool, b, {}); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(Kind::Number, false, {s, n});
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(Kind::String, false, {s, n});
  }
  // Numbers arrive as RawNumber (kParseNumbersAsStringsFlag).
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(int64_t) { return true; }
  bool Uint64(uint64_t) { return true; }
  bool Double(double) { return true; }

  bool StartObject() { return StartContainer(true); }
  bool StartArray() { return StartContainer(false); }
  bool EndObject(rapidjson::SizeType) { return EndContainer(); }
  bool EndArray(rapidjson::SizeType) { return EndContainer(); }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skip_base_ != 0 || depth_ != 1) return true;
    std::string_view key(s, n);
    member_ = Find(key);
    if (member_ == nullptr) {
      Fault(ValueFault::Kind::UnknownMember, std::string(key));
    }
    return true;
  }

 private:
  const JSONMember* Find(std::string_view key) const {
    for (const auto& m : record_) {
      if (m.key == key) return &m;
    }
    for (const auto& m : record_) {
      if (SameKey(m.key, key)) return &m;
    }
    return nullptr;
  }

  // Notes a fault found once the stream is `past` bytes beyond the value's end.
  void Fault(ValueFault::Kind kind, std::string name, size_t past = 0) {
    if (!fault_) fault_ = ValueFault{kind, std::move(name), stream_.Tell() + past};
  }

  bool StartContainer(bool object) {
    if (skip_base_ == 0) {
      if (depth_ == 0 && object) {
        depth_ = 1;  // the record itself
        return true;
      }
      // A container where a scalar belongs (or an unknown member's value):
      // skip it and report the member once its end is known.
      skip_base_ = depth_ + 1;
      skip_report_ = depth_ == 0 || member_ != nullptr;
      skip_name_ = member_ != nullptr ? member_->key : "";
      member_ = nullptr;
    }
    ++depth_;
    return true;
  }

  bool EndContainer() {
    if (skip_base_ != 0 && depth_ == skip_base_) {
      skip_base_ = 0;
      // The iterative reader reports the end of a container before it takes
      // the closing bracket: the value ends one byte further.
      if (skip_report_) Fault(ValueFault::Kind::WrongType, skip_name_, 1);
    }
    --depth_;
    return true;
  }

  bool Scalar(Kind kind, bool flag, std::string_view text) {
    if (skip_base_ != 0) return true;
    if (depth_ == 0) {
      if (kind != Kind::Null) Fault(ValueFault::Kind::WrongType, "");
      return true;
    }
    const JSONMember* member = member_;
    member_ = nullptr;
    if (member != nullptr && kind != Kind::Null && !Apply(*member, kind, flag, text)) {
      Fault(ValueFault::Kind::WrongType, member->key);
    }
    return true;
  }

  static bool Apply(const JSONMember& m, Kind kind, bool flag, std::string_view text) {
    if (auto* s = std::get_if<std::string*>(&m.target)) {
      if (kind != Kind::String) return false;
      **s = ValidUTF8(text);
      return true;
    }
    if (auto* b = std::get_if<bool*>(&m.target)) {
      if (kind != Kind::Bool) return false;
      **b = flag;
      return true;
    }
    if (auto* u = std::get_if<uint32_t*>(&m.target)) {
      return kind == Kind::Number && ParseUint32(text, *u);
    }
    const auto& set = std::get<JSONMember::Int32Setter>(m.target);
    int32_t v = 0;
    if (kind != Kind::Number || !ParseInt32(text, &v)) return false;
    set(v);
    return true;
  }

  const JSONRecord& record_;
  const BodyStream& stream_;
  int depth_ = 0;                       // containers open around the current event
  const JSONMember* member_ = nullptr;  // the member whose value comes next
  int skip_base_ = 0;                   // depth of the container being skipped, or 0
  bool skip_report_ = false;
  std::string skip_name_;
  std::optional<ValueFault> fault_;
};

Error Malformed(int status, std::string msg) {
  return MalformedRequest{status, std::move(msg)}.Err();
}

Error BadlyFormed(size_t position) {
  return Malformed(
      400, fmt::format("Request body contains badly-formed JSON (at position {})", position));
}

// A failure to read the body: too large (413) or what the server reported.
Error ReadFailure(const Error& body_error) {
  if (helvox::Is(body_error, ErrBodyTooLarge)) {
    return Malformed(413, "Request body must not be larger than 1MB");
  }
  return body_error;
}

Error FromValueFault(const ValueFault& f) {
  if (f.kind == ValueFault::Kind::UnknownMember) {
    return Malformed(400, "Request body contains unknown field " + helvox::QuoteJSON(f.name));
  }
  return Malformed(400, fmt::format("Request body contains an invalid value for the {} field (at "
                                    "position {})",
                                    helvox::QuoteJSON(f.name), f.position));
}

}  // namespace

Error DecodeJSONBody(ResponseWriter& w, const Request& r, const JSONRecord& dst) {
  if (r.header.Has("Content-Type") && r.header.Get("Content-Type") != "application/json") {
    return Malformed(415, "Content-Type header is not application/json");
  }
  std::string_view body = r.body;
  Error body_error = r.body_error;
  if (body.size() > kMaxBodyBytes) {
    body = body.substr(0, kMaxBodyBytes);
    body_error = ErrBodyTooLarge;
  }
  if (helvox::Is(body_error, ErrBodyTooLarge)) w.CloseConnection();

  BodyStream stream(body);
  if (BodyStream(body).SkipSpaceToEnd()) {
    if (body_error) return ReadFailure(body_error);
    return Malformed(400, "Request body must not be empty");
  }
  RecordHandler handler(dst, stream);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, handler);
  if (parsed.IsError()) {
    if (!stream.hit_end()) return BadlyFormed(parsed.Offset() + 1);
    if (body_error) return ReadFailure(body_error);
    return Malformed(400, "Request body contains badly-formed JSON");
  }
  if (handler.fault()) return FromValueFault(*handler.fault());
  if (!stream.SkipSpaceToEnd() || body_error) {
    return Malformed(400, "Request body must only contain a single JSON object");
  }
  return {};
}

}  // namespace tarsel::server::api
