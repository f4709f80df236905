// The first line of a plain HTTP answer on a loopback port.
#pragma once

#include <cstdint>
#include <string>

namespace tarsel::testsupport {

// The status line of GET `path` on the loopback port; "" when nobody answers.
std::string StatusLine(uint16_t port, const std::string& path);

}  // namespace tarsel::testsupport
