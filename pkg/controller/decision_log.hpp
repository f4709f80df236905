// The decision line: one info-level line per scanned code that says what
// became of it, so that "why didn't the door open for ticket X?" has an
// answer at level info. It comes in addition to the access loop's own lines.
//
//   {"level":"info",...,"door":"entry","code":"9f86d081","decision":"refused",
//    "reason":"no action","outputs":"none","duration":412.5,"message":"code decision"}
//
// The code itself is never written here, only its fingerprint: the first 8
// hexadecimal digits of the SHA-256 of its bytes, which anybody holding the
// ticket can compute (printf '%s' CODE | sha256sum | cut -c1-8) and nobody can
// turn back into a ticket of enough entropy. Safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "helvox/pkg/devices/device.hpp"
#include "pkg/health/health.hpp"

namespace tarsel::controller {

// The first 8 hexadecimal digits (lower case) of the SHA-256 of `code`.
std::string CodeFingerprint(std::string_view code);

struct Decision {
  std::string_view decision;  // granted, refused, failed, antipassback, dropped
  std::string_view reason;    // why, in a few words
  std::string outputs;        // what the door's outputs did
};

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
