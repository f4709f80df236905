// Pauses between attempts at something that may recover.
//
// Backoff: a bounded, doubling pause for local things (a GPIO chip that
// appears, a port that becomes free).
//
// JitteredBackoff: the pause between reconnects to a remote service that a
// whole fleet of terminals shares (the events service). The base pause starts
// at `initial` and is multiplied by `multiplier` after every attempt; each
// pause handed out is the base moved by a random amount of up to ± `jitter`
// of itself, so terminals that failed together do not try again together.
// `max` is the longest pause ever handed out: the base stops growing at
// max / (1 + jitter), so that the jitter still spreads the pauses once it has
// stopped (with the defaults and max 10 s: 6.7 to 10 s). Reset after a
// success starts again from `initial`.
//
//   health::JitteredBackoff backoff({.max = std::chrono::seconds(10)});
//   while (!Connect()) ctx.WaitFor(backoff.Next());   // ~1, 1.6, 2.6, 4.1 s ...
//   backoff.Reset();
//
// Not thread-safe: one object per retrying loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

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

struct BackoffPolicy {
  std::chrono::milliseconds initial{1000};
  double multiplier = 1.6;
  double jitter = 0.2;  // a fraction of the pause, 0 to 1
  std::chrono::milliseconds max{10000};
};

class JitteredBackoff {
 public:
  // Seeded from the system's random source.
  explicit JitteredBackoff(BackoffPolicy policy) : JitteredBackoff(policy, std::random_device{}()) {}
  // A fixed seed gives a repeatable sequence (tests).
  JitteredBackoff(BackoffPolicy policy, uint64_t seed) : random_(seed) {
    policy.jitter = std::clamp(policy.jitter, 0.0, 1.0);
    policy.multiplier = std::max(policy.multiplier, 1.0);
    policy.initial = std::max(policy.initial, std::chrono::milliseconds(1));
    policy.max = std::max(policy.max, policy.initial);
    policy_ = policy;
    cap_ = std::max(1.0, static_cast<double>(policy.max.count()) / (1.0 + policy.jitter));
    Reset();
  }

  // The pause before the next attempt.
  std::chrono::milliseconds Next() {
    std::uniform_real_distribution<double> spread(-policy_.jitter, policy_.jitter);
    double pause = base_ * (1.0 + spread(random_));
    base_ = std::min(base_ * policy_.multiplier, cap_);
    auto ms = static_cast<int64_t>(pause + 0.5);
    return std::clamp(std::chrono::milliseconds(ms), std::chrono::milliseconds(1), policy_.max);
  }
  // After a success: the next pause starts from `initial` again.
  void Reset() { base_ = std::min(static_cast<double>(policy_.initial.count()), cap_); }

  const BackoffPolicy& policy() const { return policy_; }

 private:
  BackoffPolicy policy_;
  double cap_ = 0;   // the base's ceiling, in ms
  double base_ = 0;  // the next pause before its jitter, in ms
  std::mt19937_64 random_;
};

// `period` moved by a random amount of up to ± `jitter` of itself (a refresh
// or any other periodic work that must not line a fleet up).
inline std::chrono::milliseconds Jittered(std::chrono::milliseconds period, double jitter = 0.2) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  jitter = std::clamp(jitter, 0.0, 1.0);
  std::uniform_real_distribution<double> spread(-jitter, jitter);
  auto ms = static_cast<int64_t>(static_cast<double>(period.count()) * (1.0 + spread(random)) + 0.5);
  return std::chrono::milliseconds(std::max<int64_t>(ms, 0));
}

}  // namespace tarsel::health
