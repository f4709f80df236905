/*
 * Checks how a context ends and who learns of it. An end comes from a cancel function or a
 * deadline, passes down to children but not up to the parent, and keeps its first reason. Waiters
 * wake and callbacks run once, on whichever thread ends the context. Several tests use real
 * threads and short sleeps, so their time limits are kept generous.
 */
#include "helvox/pkg/core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace helvox {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  // False means the time ran out first; a context that ends during the wait gives true.
  EXPECT_FALSE(bg.WaitFor(10ms));
}

TEST(Context, CancelEndsContextAndChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());

  cancel_parent();
  cancel_parent();  // twice is harmless
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
  cancel_grandchild();
}

TEST(Context, DeadlineEndsWithoutAnyoneWaiting) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> called{false};
  // Nobody waits on the context, so the callback must be run by some other thread while this one
  // sleeps, hence the atomic flag.
  ctx.OnDone([&] { called = true; });
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(called.load());
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded)) << "the first reason stays";
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 50ms);
  // The child asks for an hour but cannot outlive its parent, so both report the same 50 ms
  // deadline. The 5 s wait is only an upper bound.
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  Context::Clock::time_point pd, cd;
  ASSERT_TRUE(parent.Deadline(&pd));
  ASSERT_TRUE(child.Deadline(&cd));
  EXPECT_EQ(pd, cd);
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  cancel_child();
  cancel_parent();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0, removed_runs = 0;
  ctx.OnDone([&] { ++runs; });
  auto id = ctx.OnDone([&] { ++removed_runs; });
  // True means the callback was still pending and will not run.
  EXPECT_TRUE(ctx.RemoveCallback(id));
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  // Registered after the end: runs at once.
  ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

// The caller frees what its callback uses once RemoveCallback returns (a
// descriptor, the object itself): a callback already running on the ending
// thread must have returned by then. One removing a sibling does not wait.
TEST(Context, RemoveCallbackReturnsOnlyOnceARunningCallbackHas) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> entered, release;
  std::atomic<bool> finished{false};
  auto id = ctx.OnDone([&] {
    entered.set_value();
    // Holds the callback open until the test lets go; the 10 s limit turns a lost signal into a
    // failure, not a hang.
    release.get_future().wait_for(10s);
    finished = true;
  });
  uint64_t sibling = ctx.OnDone([] {});
  ctx.OnDone([&] { ctx.RemoveCallback(sibling); });  // must not deadlock
  std::thread ender([&] { cancel(); });
  // Removal must start only once the callback is running, or it would simply be removed while
  // pending.
  entered.get_future().wait();
  auto removed = std::async(std::launch::async, [&] {
    // finished is read after RemoveCallback returns, so an early return would be caught as false.
    bool forgotten = ctx.RemoveCallback(id);
    return std::pair{forgotten, finished.load()};
  });
  removed.wait_for(100ms);  // time for a RemoveCallback that does not wait to return
  release.set_value();
  auto [forgotten, finished_before_return] = removed.get();
  ender.join();
  EXPECT_FALSE(forgotten);
  EXPECT_TRUE(finished_before_return);
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  // The reason is the parent's cancel, not the child's own timeout.
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  cancel_child();
}

TEST(Context, ConcurrentCancelsAndChildren) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, r = root] {
      for (int k = 0; k < 200; ++k) {
        // Timeouts of 0 to 6 microseconds make the deadline race the cancel on odd rounds; even
        // rounds end by deadline alone. Each Wait must return, giving 1600 ends.
        auto [c, cancel] = WithTimeout(r, std::chrono::microseconds(k % 7));
        if (k % 2) cancel();
        c.Wait();
        ++ended;
        cancel();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended.load(), 8 * 200);
  cancel_root();
}

}  // namespace
}  // namespace helvox
