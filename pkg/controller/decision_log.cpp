/*
 * Writes the log line for a decision and keeps the latest one per door for the API. LogDecision
 * and LogRelease both store the decision through Remember before they build the entry, so
 * LastDecisionOf answers whatever the log level is. Codes dropped by a serial reader arrive
 * through a callback and take the same path as scanned ones. The two remembered decisions are
 * shared between threads under one mutex.
 */
#include "pkg/controller/decision_log.hpp"

#include <mutex>

#include "helvox/pkg/log/log.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/terminal/tty/device.hpp"

namespace tarsel::controller {

namespace {

// At most `chars` characters of UTF-8 text `s` (a sequence is never cut).
std::string_view FirstCharacters(std::string_view s, size_t chars) {
  size_t at = 0;
  for (size_t n = 0; at < s.size() && n < chars; ++n) {
    // Steps over the lead byte and then its continuation bytes (10xxxxxx), so the cut falls
    // between characters: with chars = 1, the three bytes of "é!" give the two bytes of "é".
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  }
  return s.substr(0, at);
}

std::mutex g_last_mu;
std::optional<LastDecision> g_last[2];  // by side, guarded by g_last_mu

void Remember(health::Door door, const Decision& d) {
  std::lock_guard lock(g_last_mu);
  g_last[door == health::Door::Exit ? 1 : 0] =
      LastDecision{std::chrono::system_clock::now(), std::string(d.decision), d.reason};
}

}  // namespace

std::optional<LastDecision> LastDecisionOf(health::Door door) {
  std::lock_guard lock(g_last_mu);
  return g_last[door == health::Door::Exit ? 1 : 0];
}

void LogDecision(health::Door door, std::string_view code, const Decision& d,
                 std::chrono::nanoseconds took) {
  Remember(door, d);
  auto entry = helvox::log::Info();
  if (!entry.enabled()) return;
  entry.Str("door", health::DoorName(door))
      .Str("code", CodeFingerprint(code))
      .Str("decision", d.decision)
      .Str("reason", d.reason)
      .Str("outputs", d.outputs);
  if (!d.service_message.empty()) {
    entry.Str("service_message", FirstCharacters(d.service_message, kServiceMessageChars));
  }
  if (!d.holder.empty()) entry.Str("holder", d.holder);
  if (!d.error.empty()) entry.Str("error", d.error);
  entry.Dur("duration", took).Msg("code decision");
}

void LogRelease(health::Door door, const Decision& d, std::chrono::nanoseconds took) {
  Remember(door, d);
  auto line = helvox::log::Info();
  line.Str("door", health::DoorName(door))
      .Str("decision", d.decision)
      .Str("reason", d.reason)
      .Str("outputs", d.outputs);
  if (!d.token.empty()) line.Str("token", d.token);
  line.Dur("duration", took).Msg("code decision");
}

void LogDroppedCodes(const helvox::devices::DevicePtr& reader, health::Door door) {
  auto serial = std::dynamic_pointer_cast<terminal::tty::Device>(reader);
  if (!serial) return;
  // The callback holds the door by value because it can run after this call has returned. A
  // dropped code was never processed, so its duration is zero.
  serial->OnDropped([door](std::string_view code) {
    metrics::CountCode(door, metrics::Outcome::Dropped);
    LogDecision(door, code, {"dropped", "scanned while the door was busy", "none"}, {});
  });
}

}  // namespace tarsel::controller
