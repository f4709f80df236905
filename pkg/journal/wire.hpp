// The journal's JSON: an event as `tarsel journal` prints it and as the
// events service receives it, the body of `POST {events.url}/events`, and
// the service's acceptance answer (docs/journal.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helvox/pkg/core/errors.hpp"
#include "pkg/journal/journal.hpp"

namespace tarsel::journal {

// An event is sent `late` when it was recorded while the service could not
// be reached or goes out more than this long after its time.
inline constexpr std::chrono::seconds kLateAfter{60};

// The local offset from UTC at `t`, in seconds east.
int32_t LocalOffset(TimePoint t);
// RFC 3339 with milliseconds and the offset: 2027-01-04T13:59:31.250+01:00.
std::string FormatTime(TimePoint t, int32_t utc_offset);
// The members as JSON object members, without braces: "granted":true,"reason":"".
std::string MembersJSON(const std::vector<Member>& members);
// {"id":17,"time":"...","type":"...","door":"entry","late":true, members...}
// (no "door" for the whole terminal).
std::string EventJSON(const Entry& e, bool late);
// Whether `e` goes out late when sent at `now`.
bool SentLate(const Entry& e, TimePoint now);
// {"serialNumber":"...","journal":"...","events":[<events, already JSON>]}
std::string BatchJSON(std::string_view serial, std::string_view journal,
                      const std::vector<std::string>& events);
// The `N` of an answer body {"accepted": N} (other members are ignored).
// Errors: "not a JSON object", "no integer \"accepted\"".
helvox::Result<int64_t> ParseAccepted(std::string_view body);

}  // namespace tarsel::journal
