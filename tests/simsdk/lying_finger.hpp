// A finger that lies on a simulated scanner: put on, held, lifted. Shared by
// the simulated libraries whose scanners see a finger as long as it lies
// there; callers hold their library's lock.
#pragma once

#include <chrono>
#include <optional>

namespace simsdk {

class LyingFinger {
 public:
  void Reset() { *this = LyingFinger(); }
  // Puts a finger on: `hold_ms` < 0 leaves it there, 0 lifts it once an
  // image was taken of it, more lifts it that long after now.
  void Place(int hold_ms) {
    on_ = true;
    ++placements_;
    lift_when_taken_ = hold_ms == 0;
    lift_at_.reset();
    if (hold_ms > 0) lift_at_ = Clock::now() + std::chrono::milliseconds(hold_ms);
  }
  // What the *_finger_on control functions do: lift, or put on unless one lies there.
  void Set(bool on) {
    if (!on) {
      on_ = false;
    } else if (!On()) {
      Place(-1);
    }
  }
  bool On() {
    if (on_ && lift_at_ && Clock::now() >= *lift_at_) on_ = false;
    return on_;
  }
  // An image was taken of the finger.
  void Taken() {
    last_placement_ = placements_;
    if (lift_when_taken_) on_ = false;
  }
  // The placement (1, 2, ...) the last image was taken of.
  int LastPlacement() const { return last_placement_; }

 private:
  using Clock = std::chrono::steady_clock;
  bool on_ = false;
  bool lift_when_taken_ = false;
  std::optional<Clock::time_point> lift_at_;
  int placements_ = 0;
  int last_placement_ = 0;
};

}  // namespace simsdk
