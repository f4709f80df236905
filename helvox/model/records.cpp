/*
 * Checks that a timestamp falls in years 1 to 9999 and that its nanoseconds stay below one second.
 */
#include "helvox/model/records.hpp"

namespace helvox::model {

bool IsValid(const Timestamp& t) {
  constexpr int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr int64_t kMaxSeconds = 253402300800;  // 10000-01-01T00:00:00Z
  return t.seconds >= kMinSeconds && t.seconds < kMaxSeconds && t.nanos >= 0 &&
         t.nanos <= 999999999;
}

}  // namespace helvox::model
