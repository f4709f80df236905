// The time source of the passage-sensor watch, replaceable in tests.
#pragma once

#include <chrono>
#include <memory>

#include "helvox/pkg/core/context.hpp"

namespace tarsel::terminal::gpio {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Sleeps for `d`, or less when `ctx` ends first.
  virtual void Sleep(const helvox::Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The monotonic system clock.
std::shared_ptr<Clock> SystemClock();

}  // namespace tarsel::terminal::gpio
