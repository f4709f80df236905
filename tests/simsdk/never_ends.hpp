// A capture that never ends, for the tests of what a program does when a
// vendor library does not honour its cancel: set the named variable to 1 and
// every capture that waits for a finger blocks for good (its cancel still
// answers success).
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace simsdk {

inline bool CaptureNeverEnds(const char* variable) {
  const char* v = std::getenv(variable);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Releases the library's lock (so that its other calls still answer) and
// never returns.
[[noreturn]] inline void BlockForever(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace simsdk
