// The network-interface listing that the terminal's serial number is derived
// from, behind a seam so that tests and the simulated board can feed their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::client {

struct NetInterface {
  std::string name;
  bool broadcast = false;  // the interface's flags include broadcast
  // Hardware address as two-digit lower-case hexadecimal bytes separated by
  // colons (00:1a:2b:3c:4d:5e); empty when the interface has none.
  std::string hardware_address{};
};

class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  // All interfaces of the system in the system's order (by interface index).
  virtual helvox::Result<std::vector<NetInterface>> List() = 0;
};

// The system's interfaces, from getifaddrs(3) link-layer entries.
class SystemInterfaceLister : public InterfaceLister {
 public:
  helvox::Result<std::vector<NetInterface>> List() override;
};

// The colon-separated lower-case hexadecimal text of `bytes`.
std::string HardwareAddressText(const unsigned char* bytes, size_t length);

// False when `address` begins, without regard to letter case, with a prefix
// used by virtual machines, hypervisors and similar virtual adapters. An
// empty address begins with none and counts as physical.
bool isPhysicalInterface(std::string_view address);

}  // namespace tarsel::client
