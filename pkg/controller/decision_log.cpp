#include "pkg/controller/decision_log.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "helvox/pkg/log/log.hpp"
#include "pkg/terminal/tty/device.hpp"

namespace tarsel::controller {

std::string CodeFingerprint(std::string_view code) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), digest);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

void LogDecision(health::Door door, std::string_view code, const Decision& d,
                 std::chrono::nanoseconds took) {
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
  helvox::log::Info()
      .Str("door", health::DoorName(door))
      .Str("decision", d.decision)
      .Str("reason", d.reason)
      .Str("outputs", d.outputs)
      .Dur("duration", took)
      .Msg("code decision");
}

void LogDroppedCodes(const helvox::devices::DevicePtr& reader, health::Door door) {
  auto serial = std::dynamic_pointer_cast<terminal::tty::Device>(reader);
  if (!serial) return;
  serial->OnDropped([door](std::string_view code) {
    LogDecision(door, code, {"dropped", "scanned while the door was busy", "none"}, {});
  });
}

}  // namespace tarsel::controller
