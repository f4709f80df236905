#pragma once

#include <string>
#include <string_view>

namespace helvox {

// The name-based SHA-1 UUID (version 5) of `name` in the nil namespace, as
// lower-case canonical text (8-4-4-4-12 hexadecimal digits).
std::string UUIDv5(std::string_view name);

// A random UUID (version 4) from the kernel's random source, as lower-case
// canonical text.
std::string UUIDv4();

}  // namespace helvox
