// JSON and text forms of the program's records.
//
// Writing: one object per record, every member in declaration order with its
// lowerCamelCase key, also when empty ("" , 0, false); absent references and
// empty lists as null; durations as integer nanoseconds; times as RFC 3339
// local time with the clock's fraction (trailing zeros dropped) and the local
// offset ("Z" at zero); text escaped like the library's records. Nested
// library records use the library's own JSON form.
//
// Reading: member keys match exactly first, otherwise without regard to
// letter case; unknown members are skipped; null leaves a field at its zero
// value; a member of the wrong JSON type is an error. The reader fills what it
// can and returns the first error.
#pragma once

#include <rapidjson/document.h>

#include <string>
#include <string_view>

#include "helvox/pkg/core/errors.hpp"
#include "pkg/model/records.hpp"

namespace tarsel::model {

// Writing fails only for a temperature that is not a finite number.
helvox::Error AppendJSON(std::string& out, const AccessRequest& r);
helvox::Error AppendJSON(std::string& out, const AccessResponse& r);
helvox::Error AppendJSON(std::string& out, const Action& r);
helvox::Error AppendJSON(std::string& out, const Confirmation& r);
helvox::Error AppendJSON(std::string& out, const StatusRequest& r);
helvox::Error AppendJSON(std::string& out, const IOActions& r);
helvox::Error AppendJSON(std::string& out, const IOAssociation& r);

template <typename Record>
helvox::Result<std::string> ToJSON(const Record& r) {
  std::string out;
  if (auto err = AppendJSON(out, r)) return err;
  return out;
}

helvox::Error ReadJSON(const rapidjson::Value& v, AccessRequest* r);
helvox::Error ReadJSON(const rapidjson::Value& v, AccessResponse* r);
helvox::Error ReadJSON(const rapidjson::Value& v, Action* r);
helvox::Error ReadJSON(const rapidjson::Value& v, Confirmation* r);
helvox::Error ReadJSON(const rapidjson::Value& v, StatusRequest* r);
helvox::Error ReadJSON(const rapidjson::Value& v, IOActions* r);
helvox::Error ReadJSON(const rapidjson::Value& v, IOAssociation* r);

// Parses the first JSON value of `text` (whatever follows it is ignored) and
// reads `r` from it.
helvox::Error ParseFirstValue(std::string_view text, rapidjson::Document* doc);
template <typename Record>
helvox::Error FromJSON(std::string_view text, Record* r) {
  rapidjson::Document doc;
  if (auto err = ParseFirstValue(text, &doc)) return err;
  return ReadJSON(doc, r);
}

// RFC 3339 text of `t` in local time: 2024-02-22T11:34:17.1234+01:00.
std::string FormatTime(Time t);
// Reads RFC 3339 text with any offset ("Z", "z" or +hh:mm/-hh:mm).
helvox::Result<Time> ParseTime(std::string_view text);

// Field-by-field renderings for log entries: {Name:value ...}.
std::string ToText(const AccessRequest& r);
std::string ToText(const AccessResponse& r);
std::string ToText(const Action& r);
std::string ToText(const Confirmation& r);
std::string ToText(const StatusRequest& r);
std::string ToText(const IOActions& r);
std::string ToText(const IOAssociation& r);

// The status request's field values in order, without names, on one line.
std::string Dump(const StatusRequest& r);

}  // namespace tarsel::model
