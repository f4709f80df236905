// A bounded, doubling pause between attempts at something that may recover
// (a GPIO chip that appears, a port that becomes free).
#pragma once

#include <algorithm>
#include <chrono>

namespace tarsel::health {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
      : first_(first), max_(std::max(first, max)), next_(first) {}

  // The pause before the next attempt: first, then doubled up to max.
  std::chrono::milliseconds Next() {
    auto pause = next_;
    next_ = std::min(next_ * 2, max_);
    return pause;
  }
  void Reset() { next_ = first_; }

 private:
  std::chrono::milliseconds first_, max_, next_;
};

}  // namespace tarsel::health
