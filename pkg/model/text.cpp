// Text renderings of the program's records for log entries and the console.
#include <charconv>

#include "helvox/model/json.hpp"
#include "pkg/model/json.hpp"

namespace tarsel::model {
namespace {

// Nanoseconds are not converted to larger units: a second and a half reads "1500000000ns".
std::string DurationText(Duration d) {
  return d.count() == 0 ? "0s" : std::to_string(d.count()) + "ns";
}

// Infinity and NaN are rendered as text here, where AppendFloat returns an error, so a log entry
// can still show such a temperature.
std::string FloatText(float f) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, res.ptr);
}

// Builds "{Name:value Name:value}" or, without names, "{value value}".
class Fields {
 public:
  explicit Fields(bool named) : named_(named) {}
  // Returns the object itself so that calls can be chained. Values are neither quoted nor escaped:
  // a space or brace inside one looks like structure, so the result is for people to read, not for
  // parsing.
  Fields& Add(std::string_view name, std::string_view value) {
    if (!first_) out_.push_back(' ');
    first_ = false;
    if (named_) {
      out_.append(name);
      out_.push_back(':');
    }
    out_.append(value);
    return *this;
  }
  // The closing brace goes on a copy and out_ stays open.
  std::string Done() { return out_ + "}"; }

 private:
  bool named_;
  bool first_ = true;
  std::string out_ = "{";
};

// The ToText overload is chosen by the record type, so the nested record brings its own braces.
template <typename R>
std::string RefText(const Ref<R>& r) {
  return r ? ToText(*r) : "<nil>";
}

// The library's text is wrapped in braces here, to look like the records rendered by Fields.
std::string UserText(const Ref<helvox::model::User>& u) {
  return u ? "{" + helvox::model::ToText(*u) + "}" : "<nil>";
}

// Elements are separated by spaces and null ones are kept in place, as in "[{Name:a IO:1} <nil>]".
// An empty list gives "[]", where the JSON form has null.
template <typename R, typename Render>
std::string ListText(const RefList<R>& list, Render render) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += list[i] ? render(*list[i]) : "<nil>";
  }
  return out + "]";
}

std::string IOText(const IOAssociation& r, bool named) {
  return Fields(named).Add("Name", r.Name).Add("IO", r.IO).Done();
}

std::string IOActionsText(const IOActions& r, bool named) {
  // Captures `named` so that the nested associations follow the same style as the record around
  // them.
  auto render = [named](const IOAssociation& a) { return IOText(a, named); };
  return Fields(named)
      .Add("Inputs", ListText(r.Inputs, render))
      .Add("Outputs", ListText(r.Outputs, render))
      .Done();
}

// Shared by ToText and Dump, so both show the same fields in the same order. Without names a
// reader has only the position to go by, so moving an Add changes what Dump's output means.
std::string StatusText(const StatusRequest& r, bool named) {
  std::string io = r.IOActions ? IOActionsText(*r.IOActions, named) : "<nil>";
  return Fields(named)
      .Add("SerialNumber", r.SerialNumber)
      .Add("Model", r.Model)
      .Add("Version", r.Version)
      .Add("Uptime", DurationText(r.Uptime))
      .Add("Temperature", FloatText(r.Temperature))
      .Add("Ip", r.Ip)
      .Add("Timestamp", FormatTime(r.Timestamp))
      .Add("IOActions", io)
      .Done();
}

}  // namespace

// The direction is shown through the library's ToString here, while the JSON form writes it as an
// integer.
std::string ToText(const AccessRequest& r) {
  return Fields(true)
      .Add("SerialNumber", r.SerialNumber)
      .Add("Identification", "{" + helvox::model::ToText(r.Identification) + "}")
      .Add("Workcode", std::to_string(r.Workcode))
      .Add("InOut", helvox::model::ToString(r.InOut))
      .Add("Timestamp", FormatTime(r.Timestamp))
      .Done();
}

std::string ToText(const Action& r) {
  return Fields(true)
      .Add("Output", r.Output)
      .Add("Input", r.Input)
      .Add("Timeout", DurationText(r.Timeout))
      .Done();
}

std::string ToText(const Confirmation& r) {
  return Fields(true).Add("Code", r.Code).Add("Confirmed", r.Confirmed ? "true" : "false").Done();
}

std::string ToText(const AccessResponse& r) {
  return Fields(true)
      .Add("User", UserText(r.User))
      .Add("Message", r.Message)
      .Add("Action", RefText(r.Action))
      .Add("Confirmation", RefText(r.Confirmation))
      .Done();
}

std::string ToText(const IOAssociation& r) { return IOText(r, true); }
std::string ToText(const IOActions& r) { return IOActionsText(r, true); }
std::string ToText(const StatusRequest& r) { return StatusText(r, true); }
std::string Dump(const StatusRequest& r) { return StatusText(r, false); }

}  // namespace tarsel::model
