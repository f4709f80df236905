// The real tarsel binary of this build run as a child process, its standard
// output and standard error collected together.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tarsel::testsupport {

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string output;  // standard output and standard error together
};

// Runs tarsel with `args`. `in_child` runs in the child just before exec, with
// both outputs already on the pipe (working folder, environment, redirections);
// `while_running` runs in the test while tarsel runs and gets its pid.
Outcome RunTarsel(std::vector<std::string> args, const std::function<void()>& in_child,
                  const std::function<void(pid_t)>& while_running = nullptr);

}  // namespace tarsel::testsupport
