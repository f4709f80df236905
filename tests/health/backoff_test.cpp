#include "pkg/health/backoff.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tarsel::health {
namespace {

using std::chrono::milliseconds;

// Every pause lies within ± jitter of the un-jittered sequence (initial,
// × multiplier, held at max / (1 + jitter)), and never beyond max.
TEST(JitteredBackoff, PausesFollowTheScheduleWithinTheJitter) {
  struct Case {
    BackoffPolicy policy;
    std::vector<double> base;  // the un-jittered pauses, in ms
  };
  const double cap10 = 10000 / 1.2;
  const Case cases[] = {
      {{.max = milliseconds(10000)}, {1000, 1600, 2560, 4096, 6553.6, cap10, cap10, cap10}},
      {{.max = milliseconds(60000)}, {1000, 1600, 2560, 4096, 6553.6, 10485.76, 16777.2, 26843.5}},
      {{.initial = milliseconds(200), .multiplier = 2, .jitter = 0, .max = milliseconds(1000)},
       {200, 400, 800, 1000, 1000}},
  };
  for (const auto& c : cases) {
    for (uint64_t seed = 1; seed <= 50; ++seed) {
      JitteredBackoff backoff(c.policy, seed);
      for (size_t i = 0; i < c.base.size(); ++i) {
        double pause = static_cast<double>(backoff.Next().count());
        double j = c.policy.jitter;
        EXPECT_GE(pause, c.base[i] * (1 - j) - 1) << "step " << i << " seed " << seed;
        EXPECT_LE(pause, c.base[i] * (1 + j) + 1) << "step " << i << " seed " << seed;
        EXPECT_LE(pause, static_cast<double>(c.policy.max.count()));
      }
    }
  }
}

TEST(JitteredBackoff, ResetStartsFromTheInitialPause) {
  JitteredBackoff backoff({.max = milliseconds(10000)}, 7);
  for (int i = 0; i < 10; ++i) (void)backoff.Next();
  EXPECT_GE(backoff.Next().count(), 6666);
  backoff.Reset();
  auto first = backoff.Next().count();
  EXPECT_GE(first, 800);
  EXPECT_LE(first, 1200);
}

// Terminals that failed at the same instant spread out: the pauses of
// differently seeded loops differ, and their spread covers most of ± 20 %.
TEST(JitteredBackoff, DifferentLoopsDoNotRetryTogether) {
  std::set<int64_t> firsts;
  int64_t lowest = 1'000'000, highest = 0;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    auto pause = JitteredBackoff({.max = milliseconds(10000)}, seed).Next().count();
    firsts.insert(pause);
    lowest = std::min(lowest, pause);
    highest = std::max(highest, pause);
  }
  EXPECT_GT(firsts.size(), 100u);
  EXPECT_LT(lowest, 850);
  EXPECT_GT(highest, 1150);
  // The same seed repeats its sequence.
  JitteredBackoff a({.max = milliseconds(10000)}, 3), b({.max = milliseconds(10000)}, 3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.Next(), b.Next());
}

TEST(Jittered, StaysWithinItsShareOfThePeriod) {
  std::set<int64_t> seen;
  for (int i = 0; i < 500; ++i) {
    auto d = Jittered(milliseconds(15000)).count();
    EXPECT_GE(d, 12000);
    EXPECT_LE(d, 18000);
    seen.insert(d);
  }
  EXPECT_GT(seen.size(), 100u);
  EXPECT_EQ(Jittered(milliseconds(15000), 0).count(), 15000);
}

}  // namespace
}  // namespace tarsel::health
