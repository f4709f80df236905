// How many lines the log writers have written, and how many they could not
// write, since the process started: for monitoring, which reads them from
// outside the library. Any thread; each counts in counters of its own (a load
// and a store per line, no locked step), which a reader sums.
#pragma once

#include <cstdint>

namespace helvox::log {

// The kinds of writer whose lines are counted.
enum class Sink : uint8_t { File, Console, kCount };

// A line handed to a writer of kind `sink`: written whole, or lost or cut short.
void CountLine(Sink sink, bool written);

struct LineCounts {
  uint64_t written = 0;
  uint64_t failed = 0;
};
LineCounts Lines(Sink sink);

}  // namespace helvox::log
