// Shared helpers of the access-rule tests: a clock fixed at a chosen local
// time, and times written as wall-clock readings in a given zone.
#pragma once

#include <chrono>

#include "pkg/access/access.hpp"

namespace tarsel::access::test {

using namespace std::chrono_literals;

// The instant whose wall-clock reading in the zone `offset` east of UTC is
// the given date and time of day.
inline Time Wall(int y, unsigned mo, unsigned d, int h, int mi, int s,
                 std::chrono::seconds offset) {
  using namespace std::chrono;
  sys_seconds wall = sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
  return In(wall - offset, offset);
}

class FixedClock : public Clock {
 public:
  explicit FixedClock(Time now) : now_(now) {}
  Time Now() const override { return now_; }

 private:
  Time now_;
};

}  // namespace tarsel::access::test
