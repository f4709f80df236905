/*
 * Turns the kernel's list of links into names, broadcast flags and printable hardware addresses,
 * and tests such an address against a table of virtual-adapter prefixes. Listing filters nothing
 * by prefix: the serial derivation calls List first and then applies isPhysicalInterface itself.
 * The table is in upper case and the printed addresses in lower case, so the comparison has to
 * fold case.
 */
#include "pkg/client/interfaces.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tarsel::client {
namespace {

// Address prefixes of virtual adapters (hypervisors, emulators, tunnels).
constexpr std::array<std::string_view, 17> kVirtualPrefixes = {
    "00:03:FF", "00:0D:3A", "00:12:5A",       "00:15:5D", "00:17:FA", "00:1D:D8",
    "00:50:F2", "0A:00:27", "00:00:00:00:00", "00:50:56", "00:1C:14", "00:0C:29",
    "00:05:69", "00:0F:4B", "00:16:3E",       "08:00:27", "7A:79",
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  // Keeps the index below within `s`; an empty or too short address therefore matches no prefix.
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

}  // namespace

std::string HardwareAddressText(const unsigned char* bytes, size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

bool isPhysicalInterface(std::string_view address) {
  return std::none_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                      [&](std::string_view prefix) { return StartsWithFold(address, prefix); });
}

helvox::Result<std::vector<NetInterface>> SystemInterfaceLister::List() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return helvox::Errorf("getifaddrs: %s", std::strerror(errno));
  }
  std::vector<NetInterface> out;
  // One AF_PACKET entry per link, in interface-index order.
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs yields an entry per address, so an interface with IPv4 and IPv6 appears several
    // times; ifa_addr may also be null.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    // sll_halen can exceed the eight bytes of sll_addr (InfiniBand addresses have 20), so longer
    // addresses are cut to stay inside the array.
    size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
    out.push_back(NetInterface{
        .name = it->ifa_name ? it->ifa_name : "",
        .broadcast = (it->ifa_flags & IFF_BROADCAST) != 0,
        .hardware_address = HardwareAddressText(link->sll_addr, length),
    });
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tarsel::client
