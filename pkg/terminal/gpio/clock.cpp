/*
 * Supplies one process-wide monotonic clock, whose Sleep waits on the caller's context; the shared
 * pointer is never destroyed, so it remains valid during exit.
 */
#include "pkg/terminal/gpio/clock.hpp"

namespace tarsel::terminal::gpio {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(const helvox::Context& ctx, std::chrono::nanoseconds d) override { ctx.WaitFor(d); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SteadyClock>());
  return *clock;
}

}  // namespace tarsel::terminal::gpio
