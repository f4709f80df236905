/*
 * Turns journal entries into the JSON sent to the events service and reads its answer. MembersJSON
 * makes the text that EventJSON places inside an event, and BatchJSON wraps finished events in the
 * request body. Names and string values are escaped when they are first written; text that is
 * already JSON is joined in unchanged, so it must be valid when it arrives.
 */
#include "pkg/journal/wire.hpp"

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <ctime>

#include "helvox/pkg/core/json_text.hpp"

namespace tarsel::journal {

// The offset is the one in force at t, daylight saving included, not the one in force now.
int32_t LocalOffset(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

std::string FormatTime(TimePoint t, int32_t utc_offset) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t local_ms = ms + int64_t{utc_offset} * 1000;
  // Rounds down for times before 1970 too: -1 ms gives second -1 and 999 ms, where plain division
  // would give second 0 and -1 ms.
  int64_t secs = local_ms >= 0 ? local_ms / 1000 : (local_ms - 999) / 1000;
  int millis = static_cast<int>(local_ms - secs * 1000);
  std::time_t as_time = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The offset is already added, so gmtime_r splits the local time without applying the process's
  // time zone again.
  gmtime_r(&as_time, &tm);
  // The sign is written apart from the digits: -12600 seconds is 210 minutes and prints as -03:30.
  int offset_min = (utc_offset < 0 ? -utc_offset : utc_offset) / 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis,
                     utc_offset < 0 ? '-' : '+', offset_min / 60, offset_min % 60);
}

std::string MembersJSON(const std::vector<Member>& members) {
  std::string out;
  for (const auto& m : members) {
    if (!out.empty()) out += ',';
    helvox::AppendJSONString(out, m.name);
    out += ':';
    std::visit(
        [&out](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            out += "null";
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out += std::to_string(v);
          } else {
            helvox::AppendJSONString(out, v);
          }
        },
        m.value);
  }
  return out;
}

std::string EventJSON(const Entry& e, bool late) {
  std::string out =
      fmt::format("{{\"id\":{},\"time\":\"{}\",\"type\":", e.id, FormatTime(e.time, e.utc_offset));
  helvox::AppendJSONString(out, e.type);
  if (!e.door.empty()) {
    out += ",\"door\":";
    helvox::AppendJSONString(out, e.door);
  }
  out += late ? ",\"late\":true" : ",\"late\":false";
  // The members are stored without braces, so the comma is added just when there are some.
  if (!e.members.empty()) out += "," + e.members;
  return out + "}";
}

// Exactly 60 seconds is not yet late. If the clock went back behind the event's time the
// difference is negative, and the recorded flag decides alone.
bool SentLate(const Entry& e, TimePoint now) { return e.late || now - e.time > kLateAfter; }

std::string BatchJSON(std::string_view serial, std::string_view journal,
                      const std::vector<std::string>& events) {
  std::string out = "{\"serialNumber\":";
  helvox::AppendJSONString(out, serial);
  out += ",\"journal\":";
  helvox::AppendJSONString(out, journal);
  out += ",\"events\":[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    out += events[i];
  }
  return out + "]}";
}

helvox::Result<int64_t> ParseAccepted(std::string_view body) {
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  if (doc.HasParseError() || !doc.IsObject()) return helvox::Error::New("not a JSON object");
  auto it = doc.FindMember("accepted");
  // A fraction, a string or a number beyond 64 bits is refused here; whether the id fits the batch
  // is for the caller to test.
  if (it == doc.MemberEnd() || !it->value.IsInt64()) {
    return helvox::Error::New("no integer \"accepted\"");
  }
  return it->value.GetInt64();
}

}  // namespace tarsel::journal
