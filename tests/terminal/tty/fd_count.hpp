#pragma once

#include <filesystem>

namespace tarsel::terminal::tty {

// The number of descriptors this process has open.
inline int OpenFdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace tarsel::terminal::tty
