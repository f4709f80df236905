// The terminal's serial number: the name-based UUID of the first physical
// network hardware address, derived once and kept for the life of the process.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "helvox/pkg/core/errors.hpp"
#include "pkg/client/interfaces.hpp"

namespace tarsel::client {

// How long the interface listing may take.
inline constexpr std::chrono::milliseconds kListingBound{5000};
// The name used when no interface qualifies.
inline constexpr std::string_view kNoSerial = "NO_SERIAL";

// Derives the serial number from one lister and caches it. Safe for
// concurrent callers: one derivation at a time; a failed derivation keeps
// nothing, so the next call tries again.
class SerialNumber {
 public:
  explicit SerialNumber(std::shared_ptr<InterfaceLister> lister,
                        std::chrono::milliseconds bound = kListingBound);

  helvox::Result<std::string> Get();

 private:
  helvox::Result<std::string> Derive();

  std::shared_ptr<InterfaceLister> lister_;
  std::chrono::milliseconds bound_;
  std::mutex mu_;
  std::string serial_;  // empty until derived
};

// The process's serial number, from the system's interfaces unless
// SetInterfaceLister gave another source.
helvox::Result<std::string> getSerie();

// Makes `lister` the source of the process's serial number and forgets the
// serial number derived so far. For tests and the simulated board.
void SetInterfaceLister(std::shared_ptr<InterfaceLister> lister,
                        std::chrono::milliseconds bound = kListingBound);

}  // namespace tarsel::client
