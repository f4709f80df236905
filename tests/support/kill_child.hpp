// Runs a child that reports on a pipe, kills it with SIGKILL a while after it
// says it is ready, and keeps what it reported: for the tests that kill a
// writer at an arbitrary point and then look at what survived.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarsel::testsupport {

struct Killed {
  bool started = false;            // the child wrote its "R" line
  std::vector<std::string> lines;  // the whole lines after it; one cut by the kill is left out
};

// Forks; the child runs `child` with the pipe's write end (it must not
// return: it exits or execs). Once the child has written a line "R", waits
// `after`, kills it and reads the rest.
Killed RunAndKillAfterReady(const std::function<void(int fd)>& child,
                            std::chrono::milliseconds after);

}  // namespace tarsel::testsupport
