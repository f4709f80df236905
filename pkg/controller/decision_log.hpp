// The decision line: one info-level line per scanned code that says what
// became of it, so that "why didn't the door open for ticket X?" has an
// answer at level info. It comes in addition to the access loop's own lines.
//
//   {"level":"info",...,"door":"entry","code":"9f86d081","decision":"refused",
//    "reason":"no action","outputs":"none","service_message":"ticket expired",
//    "duration":412.5,"message":"code decision"}
//
// An offline decision names its reason as the offline store gave it
// ("offline: not remembered") and the holder as the store's own "offline
// decision" line names it, so that both lines are found by one key.
//
// The code itself is never written here, only its fingerprint
// (model::CodeFingerprint, pkg/model/code_text.hpp), whatever log.codes says.
// Safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "helvox/pkg/devices/device.hpp"
#include "pkg/health/health.hpp"
#include "pkg/model/code_text.hpp"

namespace tarsel::controller {

using model::CodeFingerprint;

struct Decision {
  std::string_view decision;  // granted, refused, failed, antipassback, dropped
  std::string reason;         // why, in a few words; offline: the store's exact reason
  std::string outputs;        // what the door's outputs did
  std::string service_message{};  // the events service's "message", if it answered one
  std::string holder{};           // offline: the holder as the offline decision line names it
  std::string error{};            // failed: why no answer could be obtained
  // The name of the API token behind a remote release (field "token"); "" for none.
  std::string token{};
};

// The last decision line written for a door, for the API's view of the doors.
struct LastDecision {
  std::chrono::system_clock::time_point time;
  std::string decision, reason;
};
std::optional<LastDecision> LastDecisionOf(health::Door door);

// The longest service message the decision line carries, in characters.
inline constexpr size_t kServiceMessageChars = 200;

// Writes the decision line for `code` read at `door`, which took `took`.
void LogDecision(health::Door door, std::string_view code, const Decision& d,
                 std::chrono::nanoseconds took);

// Writes the decision line of a release that no code asked for (an exit
// button, a remote release): the same line without the member "code".
void LogRelease(health::Door door, const Decision& d, std::chrono::nanoseconds took);

// Has a serial code reader report the codes it drops (those that arrived
// while its loop was busy with an earlier code, a release for example): each
// gets a decision line "dropped". Other devices drop nothing to report.
void LogDroppedCodes(const helvox::devices::DevicePtr& reader, health::Door door);

}  // namespace tarsel::controller
