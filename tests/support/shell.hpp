// Runs a shell command line for a test and keeps what it printed.
#pragma once

#include <string>

namespace tarsel::testsupport {

struct Ran {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;  // standard output and standard error, interleaved
};

// Runs `cmd` with /bin/sh, standard error folded into the output.
Ran Shell(const std::string& cmd);

}  // namespace tarsel::testsupport
