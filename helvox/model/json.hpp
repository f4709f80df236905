// Text and JSON forms of the shared records.
//
// JSON writing: members in field-number order, snake_case keys, empty members
// left out, a present empty record as {}, enumerations as numbers, byte
// strings as padded standard Base64, timestamps as {"seconds","nanos"}, maps
// sorted by key. Reading: exact key match first, then case-insensitive; unknown
// keys skipped; null leaves the zero value; strict types. A reader fills what
// it can and returns the first error.
//
// Every function is defined for each record type of records.hpp.
#pragma once

#include <rapidjson/document.h>

#include <string>
#include <string_view>

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/errors.hpp"

namespace helvox::model {

// The enumeration's value name ("IMAGE_FORMAT_PNG"), or its digits when the
// number is outside the list ("5").
std::string ToString(ImageFormat v);
std::string ToString(TagType v);
std::string ToString(TagStatus v);
std::string ToString(Finger v);
std::string ToString(Algorithm v);
std::string ToString(InOut v);
std::string ToString(AdminLevel v);
std::string ToString(State v);
std::string ToString(Modality v);
std::string ToString(Technology v);
std::string ToString(PluginType v);
std::string ToString(PluginStatus v);
std::string ToString(ScanMode v);
std::string ToString(ScanStatus v);
std::string ToString(ScanError v);
std::string ToString(ConnectionMode v);

// One-line text form for logs: non-empty fields in field order, with names.
template <typename Record>
std::string ToText(const Record& r);

template <typename Record>
void AppendJSON(std::string& out, const Record& r);

template <typename Record>
std::string ToJSON(const Record& r) {
  std::string out;
  AppendJSON(out, r);
  return out;
}

// Reads `r` from a parsed JSON value. `r` is first reset to the empty record;
// a JSON null leaves it empty, any other non-object is an error. Within the
// object, members match fields by exact key, else by key ignoring ASCII letter
// case (the last of several equal keys wins); unknown members are skipped.
// Numbers must be written as integers (no fraction or exponent, so 1.0 and
// 1e2 are refused) and fit the field. The reader fills what it can and
// returns the first error in field order, e.g.
// "field credentials.tags[0].type: want a number, got a string".
template <typename Record>
Error ReadJSON(const rapidjson::Value& v, Record* r);

// Parses the first JSON value of `text` and reads `r` from it; anything after
// that value is ignored. A syntax error reads
// "invalid json at offset N: <what the parser found>".
template <typename Record>
Error FromJSON(std::string_view text, Record* r);

}  // namespace helvox::model
