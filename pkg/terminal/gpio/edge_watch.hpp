// Waiting for the edges of several inputs at once, on one thread.
//
//   gpio::EdgeWatch watch({sensor, button});
//   auto seen = watch.Wait(ctx, std::chrono::steady_clock::now() + 1s);
//   for (const auto& s : seen.value()) ... s.index, s.edge.value, s.edge.time
//
// Inputs with edge events (Pin::EdgeFd) are waited for with poll(2) on their
// descriptors; the wait ends at the first edge, at `until` or when the
// context ends (an eventfd that the context's end signals). An input without
// edge events is sampled instead: the wait then wakes every kSamplePeriod at
// the latest, and a level other than the last one sampled is an edge stamped
// with the time it was seen. Not safe for concurrent Waits.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/core/errors.hpp"
#include "pkg/terminal/gpio/line_io.hpp"
#include "pkg/terminal/gpio/pin_linux.hpp"

namespace tarsel::terminal::gpio {

// How often an input without edge events is sampled.
inline constexpr std::chrono::milliseconds kSamplePeriod{10};

class EdgeWatch {
 public:
  struct Seen {
    size_t index = 0;  // of the input in the list given to the watch
    Edge edge;
  };

  // Watches `inputs` (none may be null). Their current levels are the
  // starting point of the sampled ones.
  explicit EdgeWatch(std::vector<std::shared_ptr<Pin>> inputs);
  ~EdgeWatch();
  EdgeWatch(const EdgeWatch&) = delete;
  EdgeWatch& operator=(const EdgeWatch&) = delete;

  // The edges read, oldest first per input; empty when `until` passed or the
  // context ended first. A failed read is returned as "can't read edges of
  // input %d: %w" (the index).
  helvox::Result<std::vector<Seen>> Wait(const helvox::Context& ctx,
                                         std::chrono::steady_clock::time_point until);

 private:
  std::vector<std::shared_ptr<Pin>> inputs_;
  std::vector<int> sampled_level_;  // -1: not sampled (has edge events) or unread
  int wake_fd_ = -1;
};

}  // namespace tarsel::terminal::gpio
