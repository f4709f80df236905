// Writing the program's records as JSON.
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include "helvox/model/json.hpp"
#include "helvox/pkg/core/json_text.hpp"
#include "pkg/model/json.hpp"

namespace tarsel::model {
namespace {

using helvox::Error;
using helvox::Errorf;

// A moment broken down into local calendar fields, with the part of a second that std::tm cannot
// hold kept beside them.
struct CivilTime {
  std::tm local{};
  int64_t nanos = 0;  // 0 to 999999999
};

CivilTime ToLocal(Time t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so times before 1970 need a correction. For -0.5 s, `secs` is
  // 0 and `frac` is -500000000; this turns them into -1 and 500000000, which is the same moment
  // with a fraction that is not negative.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  CivilTime c;
  c.nanos = frac;
  std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &c.local);
  return c;
}

void AppendFraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  char digits[16];
  // The padding to nine digits keeps leading zeros: 5000000 ns gives "005000000" and ends as
  // ".005". The trimming loop must stop at some digit, because zero has already returned above.
  std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(nanos));
  std::string_view d(digits);
  while (d.back() == '0') d.remove_suffix(1);
  out.push_back('.');
  out.append(d);
}

void AppendOffset(std::string& out, long offset_seconds) {
  if (offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset_seconds < 0 ? '-' : '+';
  // Offsets are written in whole minutes, so leftover seconds are dropped. The remainder keeps the
  // hours to two digits. -19800 s gives 330 minutes and the text "-05:30".
  int minutes = static_cast<int>(std::labs(offset_seconds) / 60 % (100 * 60));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, minutes / 60, minutes % 60);
  out.append(buf);
}

// The key is copied without escaping, so it must be a plain constant. Exactly one member per
// object, the one written first, passes `first` as true; otherwise a comma is missing or
// misplaced.
void AppendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void AppendText(std::string& out, std::string_view key, std::string_view value,
                bool first = false) {
  AppendKey(out, key, first);
  helvox::AppendJSONString(out, value);
}

void AppendInt(std::string& out, std::string_view key, long long value, bool first = false) {
  AppendKey(out, key, first);
  out.append(std::to_string(value));
}

void AppendNanos(std::string& out, std::string_view key, Duration d) {
  AppendInt(out, key, static_cast<long long>(d.count()));
}

Error AppendFloat(std::string& out, std::string_view key, float value) {
  // JSON has no form for infinity or NaN. The check comes before the key is written.
  if (!std::isfinite(value)) {
    return Errorf("unsupported value for %s: %s", std::string(key), std::to_string(value));
  }
  AppendKey(out, key);
  char buf[32];
  // to_chars gives the shortest text that reads back as the same float, and ignores the locale, so
  // the decimal sign is always a point: 23.5f is written as 23.5.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
  return Error();
}

Error AppendTime(std::string& out, std::string_view key, Time t) {
  CivilTime c = ToLocal(t);
  int year = c.local.tm_year + 1900;
  // RFC 3339 has room for four year digits. The year tested is the local one, since that is the
  // one FormatTime prints.
  if (year < 0 || year > 9999) {
    return Errorf("time for %s: year %d outside of range [0,9999]", std::string(key), year);
  }
  AppendKey(out, key);
  out.push_back('"');
  out.append(FormatTime(t));
  out.push_back('"');
  return Error();
}

// A nullable reference: null or the record's own form.
template <typename R>
Error AppendRef(std::string& out, std::string_view key, const Ref<R>& ref, bool first = false) {
  // The key is written even for a null reference, which keeps every member present in the output.
  AppendKey(out, key, first);
  if (!ref) {
    out.append("null");
    return Error();
  }
  return AppendJSON(out, *ref);
}

// A list: null when empty, else an array (a null element as null).
template <typename R>
Error AppendList(std::string& out, std::string_view key, const RefList<R>& list,
                 bool first = false) {
  AppendKey(out, key, first);
  if (list.empty()) {
    out.append("null");
    return Error();
  }
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (!list[i]) {
      out.append("null");
    } else if (auto err = AppendJSON(out, *list[i])) {
      // On an error the array is left open in `out`. The same holds for the objects below: after a
      // failure the text is incomplete and must be thrown away, as ToJSON does.
      return err;
    }
  }
  out.push_back(']');
  return Error();
}

}  // namespace

// Does not check the year itself, as AppendTime does before calling it, so log text can be made
// for a time that the JSON writer refuses. The offset comes from tm_gmtoff for this very moment
// and so follows daylight saving time.
std::string FormatTime(Time t) {
  CivilTime c = ToLocal(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.local.tm_year + 1900,
                c.local.tm_mon + 1, c.local.tm_mday, c.local.tm_hour, c.local.tm_min,
                c.local.tm_sec);
  std::string out(buf);
  AppendFraction(out, c.nanos);
  AppendOffset(out, c.local.tm_gmtoff);
  return out;
}

// The sequence of calls is the order of members in the output. Only the timestamp can make this
// writer report an error.
Error AppendJSON(std::string& out, const AccessRequest& r) {
  out.push_back('{');
  AppendText(out, "serialNumber", r.SerialNumber, true);
  AppendKey(out, "identification");
  helvox::model::AppendJSON(out, r.Identification);
  AppendInt(out, "workcode", r.Workcode);
  AppendInt(out, "inOut", r.InOut);
  if (auto err = AppendTime(out, "ts", r.Timestamp)) return err;
  out.push_back('}');
  return Error();
}

Error AppendJSON(std::string& out, const Action& r) {
  out.push_back('{');
  AppendText(out, "output", r.Output, true);
  AppendText(out, "input", r.Input);
  AppendNanos(out, "timeout", r.Timeout);
  out.push_back('}');
  return Error();
}

Error AppendJSON(std::string& out, const Confirmation& r) {
  out.push_back('{');
  AppendText(out, "code", r.Code, true);
  AppendKey(out, "confirmed");
  out.append(r.Confirmed ? "true" : "false");
  out.push_back('}');
  return Error();
}

Error AppendJSON(std::string& out, const AccessResponse& r) {
  out.push_back('{');
  // The user is the first member, so this key takes no comma, whichever branch follows.
  AppendKey(out, "user", true);
  if (r.User) {
    helvox::model::AppendJSON(out, *r.User);
  } else {
    out.append("null");
  }
  AppendText(out, "message", r.Message);
  if (auto err = AppendRef(out, "action", r.Action)) return err;
  if (auto err = AppendRef(out, "confirmation", r.Confirmation)) return err;
  out.push_back('}');
  return Error();
}

Error AppendJSON(std::string& out, const IOAssociation& r) {
  out.push_back('{');
  AppendText(out, "name", r.Name, true);
  AppendText(out, "io", r.IO);
  out.push_back('}');
  return Error();
}

Error AppendJSON(std::string& out, const IOActions& r) {
  out.push_back('{');
  if (auto err = AppendList(out, "inputs", r.Inputs, true)) return err;
  if (auto err = AppendList(out, "outputs", r.Outputs)) return err;
  out.push_back('}');
  return Error();
}

// Three members can fail: the temperature when not finite, the timestamp by its year, and the
// nested ioActions, whose error is passed on.
Error AppendJSON(std::string& out, const StatusRequest& r) {
  out.push_back('{');
  AppendText(out, "serialNumber", r.SerialNumber, true);
  AppendText(out, "model", r.Model);
  AppendText(out, "version", r.Version);
  AppendNanos(out, "uptime", r.Uptime);
  if (auto err = AppendFloat(out, "temperature", r.Temperature)) return err;
  AppendText(out, "ip", r.Ip);
  if (auto err = AppendTime(out, "ts", r.Timestamp)) return err;
  if (auto err = AppendRef(out, "ioActions", r.IOActions)) return err;
  out.push_back('}');
  return Error();
}

}  // namespace tarsel::model
