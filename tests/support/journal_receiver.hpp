// The receiving side of `POST {events.url}/events`, as docs/journal.md asks a
// site's service to build it: events are kept once per (serialNumber,
// journal, id), a repeated id is ignored, and the answer is 200 with
// {"accepted": N}, N the highest id kept for that journal. A body that is not
// such a batch gets 400.
//
//   JournalReceiver receiver;
//   server.SetHandler("/events/events", [&](const Request& r) { return receiver.Handle(r); });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/https_server.hpp"

namespace tarsel::testsupport {

struct ReceivedEvent {
  std::string serial, journal;
  int64_t id = 0;
  std::string type, door, time;
  bool late = false;
  std::string json;  // the event object as it arrived
};

class JournalReceiver {
 public:
  Reply Handle(const Request& request);
  // Every event kept, in order of arrival.
  std::vector<ReceivedEvent> Kept() const;
  // Every event that arrived, repeats included.
  std::vector<ReceivedEvent> Arrived() const;
  // Called for each event kept (under the receiver's lock).
  std::function<void(const ReceivedEvent&)> on_kept;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, int64_t> highest_;
  std::vector<ReceivedEvent> kept_, arrived_;
};

}  // namespace tarsel::testsupport
