#include "helvox/pkg/log/line_counts.hpp"

#include <atomic>
#include <cstddef>
#include <mutex>

namespace helvox::log {
namespace {

constexpr size_t kSinks = static_cast<size_t>(Sink::kCount);

struct Counts {
  std::atomic<uint64_t> written[kSinks];
  std::atomic<uint64_t> failed[kSinks];
};

// Each thread counts its own lines, so that a line costs no atomic
// read-modify-write shared with other threads; a reader sums the threads'
// counts with those of the threads that have ended.
struct ThreadCounts {
  Counts counts;
  ThreadCounts* next = nullptr;
  ThreadCounts* prev = nullptr;
};

struct Registry {
  std::mutex mu;             // guards the list and the folding of ended threads
  ThreadCounts* first = nullptr;
  Counts ended;              // of the threads that have ended, and of lines counted after
};

Registry& Counters() {
  static auto* r = new Registry();  // never destroyed: threads may count while the process exits
  return *r;
}

void Fold(const Counts& from, Counts& to) {
  for (size_t i = 0; i < kSinks; ++i) {
    to.written[i].fetch_add(from.written[i].load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
    to.failed[i].fetch_add(from.failed[i].load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
  }
}

// A thread's counts live from its first line to its end, when they are
// folded into `ended` under the lock, so a reader never counts them twice or
// misses them. Lines counted after that (by destructors that run as the
// thread ends) go to `ended` directly.
thread_local ThreadCounts* t_counts = nullptr;
thread_local bool t_ended = false;

struct ThreadCountsOwner {
  ThreadCounts* mine = nullptr;
  ~ThreadCountsOwner() {
    t_ended = true;
    t_counts = nullptr;
    Registry& r = Counters();
    std::lock_guard lock(r.mu);
    Fold(mine->counts, r.ended);
    if (mine->prev) mine->prev->next = mine->next;
    if (mine->next) mine->next->prev = mine->prev;
    if (r.first == mine) r.first = mine->next;
    delete mine;
  }
};

Counts* ThisThread() {
  if (t_counts != nullptr) return &t_counts->counts;
  if (t_ended) return nullptr;
  thread_local ThreadCountsOwner owner;
  auto* mine = new ThreadCounts();
  Registry& r = Counters();
  {
    std::lock_guard lock(r.mu);
    mine->next = r.first;
    if (r.first) r.first->prev = mine;
    r.first = mine;
  }
  owner.mine = mine;
  t_counts = mine;
  return &mine->counts;
}

}  // namespace

void CountLine(Sink sink, bool written) {
  const auto i = static_cast<size_t>(sink);
  Counts* counts = ThisThread();
  if (counts == nullptr) {
    auto& counter = written ? Counters().ended.written : Counters().ended.failed;
    counter[i].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Only this thread writes its counts: a load and a store, no locked step.
  auto& counter = written ? counts->written[i] : counts->failed[i];
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

LineCounts Lines(Sink sink) {
  const auto i = static_cast<size_t>(sink);
  Registry& r = Counters();
  std::lock_guard lock(r.mu);
  LineCounts sum{r.ended.written[i].load(std::memory_order_relaxed),
                 r.ended.failed[i].load(std::memory_order_relaxed)};
  for (const ThreadCounts* t = r.first; t != nullptr; t = t->next) {
    sum.written += t->counts.written[i].load(std::memory_order_relaxed);
    sum.failed += t->counts.failed[i].load(std::memory_order_relaxed);
  }
  return sum;
}

}  // namespace helvox::log
