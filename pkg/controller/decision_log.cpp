#include "pkg/controller/decision_log.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <mutex>

#include "helvox/pkg/log/log.hpp"
#include "pkg/terminal/tty/device.hpp"

namespace tarsel::controller {

std::string CodeFingerprint(std::string_view code) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), digest);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

namespace {

std::mutex g_last_mu;
std::optional<LastDecision> g_last[2];  // by side, guarded by g_last_mu

void Remember(health::Door door, const Decision& d) {
  std::lock_guard lock(g_last_mu);
  g_last[door == health::Door::Exit ? 1 : 0] = LastDecision{
      std::chrono::system_clock::now(), std::string(d.decision), std::string(d.reason)};
}

}  // namespace

std::optional<LastDecision> LastDecisionOf(health::Door door) {
  std::lock_guard lock(g_last_mu);
  return g_last[door == health::Door::Exit ? 1 : 0];
}

void LogDecision(health::Door door, std::string_view code, const Decision& d,
                 std::chrono::nanoseconds took) {
  Remember(door, d);
  helvox::log::Info()
      .Str("door", health::DoorName(door))
      .Str("code", CodeFingerprint(code))
      .Str("decision", d.decision)
      .Str("reason", d.reason)
      .Str("outputs", d.outputs)
      .Dur("duration", took)
      .Msg("code decision");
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
  serial->OnDropped([door](std::string_view code) {
    LogDecision(door, code, {"dropped", "scanned while the door was busy", "none"}, {});
  });
}

}  // namespace tarsel::controller
