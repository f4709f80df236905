/*
 * Keeps one pair of process-wide atomic counters per sink; CountLine adds to one of the pair and
 * Lines reads both.
 */
#include "helvox/pkg/log/line_counts.hpp"

#include <atomic>
#include <cstddef>

namespace helvox::log {
namespace {

// kCount must stay last in Sink: File is 0 and Console 1, so each array gets 2 slots.
constexpr size_t kSinks = static_cast<size_t>(Sink::kCount);
std::atomic<uint64_t> g_written[kSinks];
std::atomic<uint64_t> g_failed[kSinks];

}  // namespace

void CountLine(Sink sink, bool written) {
  auto& counter = written ? g_written : g_failed;
  counter[static_cast<size_t>(sink)].fetch_add(1, std::memory_order_relaxed);
}

LineCounts Lines(Sink sink) {
  auto i = static_cast<size_t>(sink);
  // Two separate loads: lines counted meanwhile may show in one number only.
  return {g_written[i].load(std::memory_order_relaxed),
          g_failed[i].load(std::memory_order_relaxed)};
}

}  // namespace helvox::log
