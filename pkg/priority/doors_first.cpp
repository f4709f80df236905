#include "pkg/priority/doors_first.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tarsel::priority {
namespace {

std::atomic<int> g_at_work{0};
std::mutex g_mu;
std::condition_variable g_done;

}  // namespace

DoorWork::DoorWork() { g_at_work.fetch_add(1, std::memory_order_acq_rel); }

DoorWork::~DoorWork() {
  if (g_at_work.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Taking the lock orders this end against a waiter between its check and
  // its wait, so that the wake-up is not lost.
  { std::lock_guard lock(g_mu); }
  g_done.notify_all();
}

void YieldToDoors(std::chrono::milliseconds bound) {
  if (g_at_work.load(std::memory_order_acquire) == 0) return;
  std::unique_lock lock(g_mu);
  g_done.wait_for(lock, bound, [] { return g_at_work.load(std::memory_order_acquire) == 0; });
}

int DoorsAtWork() { return g_at_work.load(std::memory_order_acquire); }

}  // namespace tarsel::priority
