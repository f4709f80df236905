/*
 * Hashes a name into a repeatable UUID through libuuid.
 */
#include "helvox/pkg/core/uuid.hpp"

#include <uuid/uuid.h>

namespace helvox {

std::string UUIDv5(std::string_view name) {
  uuid_t nil;
  uuid_clear(nil);
  uuid_t out;
  uuid_generate_sha1(out, nil, name.data(), name.size());
  // 36 characters of text plus the terminating NUL.
  char text[37];
  uuid_unparse_lower(out, text);
  return text;
}

}  // namespace helvox
