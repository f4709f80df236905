// The events journal: what the terminal did on its own (offline decisions,
// faults, readers and chips coming and going, starts and stops, a wrong
// clock, alarms), kept on the terminal so that the site can learn it later.
//
// Every facility that has something to report calls Record(event) and goes
// on: recording never touches a door and never fails its caller. Whatever
// goes wrong inside the journal is the journal's to log and report.
//
// This header is the seam. The process-wide journal is installed with
// Install(); until one is installed (and in programs that never install one,
// such as most tests) Record hands events to nobody. Record may be called
// from any thread.
//
//   journal::Record({"reader_lost", "entry", {}});
//   journal::Record({"offline_decision", "exit",
//                    {{"granted", true}, {"reason", ""}, {"holder", "5bdc0e1f2a3b4c5d"}},
//                    {}, code});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarsel::journal {

// A member's value on the wire: null, a boolean, an integer or a text.
using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::string>;

struct Member {
  std::string name;
  Value value;

  Member(std::string n, std::nullptr_t) : name(std::move(n)), value(nullptr) {}
  Member(std::string n, bool v) : name(std::move(n)), value(v) {}
  template <typename Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
  Member(std::string n, Int v) : name(std::move(n)), value(static_cast<std::int64_t>(v)) {}
  Member(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Member(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
};

struct Event {
  std::string type;                // "offline_decision", "reader_lost", ...
  std::string door;                // "entry", "exit", or empty: the whole terminal or the shared sensor
  std::vector<Member> members{};   // the type's own members, in wire order
  // When it happened; Record stamps the wall clock when it is not set.
  std::optional<std::chrono::system_clock::time_point> time{};
  // A scanned code for the site only: the journal seals it to the site's
  // certificate as the member "sealedCode", or drops it when no certificate
  // is set. It is never stored or sent in clear.
  std::string seal{};
};

// Where recorded events go. Implementations are thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Record(Event event) = 0;
};

// Makes `sink` the process-wide journal (null: none). Returns the previous one.
std::shared_ptr<Sink> Install(std::shared_ptr<Sink> sink);
// The process-wide journal, or null.
std::shared_ptr<Sink> Installed();

// Hands `event` to the process-wide journal, stamped with the wall clock when
// it carries no time. Without an installed journal the event goes nowhere.
void Record(Event event);

// The text of a side's number (1 entry, 2 exit) as an event's `door`.
inline const char* DoorName(int number) { return number == 2 ? "exit" : "entry"; }

}  // namespace tarsel::journal
