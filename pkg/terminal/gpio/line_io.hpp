// The narrow seam between the line manager and the GPIO hardware.
//
// A Chip hands out requested lines; a Line reads or drives one of them. The
// real chip speaks to the kernel's GPIO character device; the simulated chip
// keeps line levels in plain files (see sim_chip.hpp). Both report kernel-style
// failures as Errno values and never throw.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::terminal::gpio {

// The error value of a kernel error number. The same number always gives the
// same value, so callers can test for it with helvox::Is (for example
// helvox::Is(err, Errno(EINVAL))). Its text is the system's description of the
// number ("Invalid argument").
helvox::Error Errno(int number);

// One edge of an input: the line's value right after it (1 after a rising
// edge, 0 after a falling one) and when it happened, on the monotonic clock
// (the kernel's timestamp for the real chip).
struct Edge {
  int value = 0;
  std::chrono::steady_clock::time_point time{};
};

// One requested line.
class Line {
 public:
  virtual ~Line() = default;
  // The line's logical value as the kernel reports it (0 or 1).
  virtual helvox::Result<int> Get() = 0;
  // Drives the line; any value other than 0 drives it high.
  virtual helvox::Error Set(int value) = 0;
  // Gives the line back to the kernel. Called at most once.
  virtual helvox::Error Release() = 0;
  // For an input with edge detection: a descriptor that polls readable while
  // edges wait to be read; -1 when the line has no edge events (an output, or
  // a chip that cannot detect edges on it).
  virtual int EdgeFd() { return -1; }
  // The edges that wait, oldest first, without blocking; empty when none do.
  virtual helvox::Result<std::vector<Edge>> ReadEdges() { return std::vector<Edge>{}; }
};

// An open GPIO chip.
class Chip {
 public:
  virtual ~Chip() = default;
  // Input, no bias setting, no debounce, active-high, with detection of both
  // edges where the chip offers it (Line::EdgeFd, ReadEdges); reading its
  // value is the same either way.
  virtual helvox::Result<std::unique_ptr<Line>> RequestInput(unsigned offset) = 0;
  // Output with the given initial value, active-high, push-pull, no debounce,
  // no edge detection.
  virtual helvox::Result<std::unique_ptr<Line>> RequestOutput(unsigned offset, int initial) = 0;
  // Closes the chip. Lines already requested stay usable until released.
  virtual void Close() = 0;
};

// The consumer label the kernel shows for every line this process requests.
inline constexpr const char* kConsumer = "Helvox";

}  // namespace tarsel::terminal::gpio
