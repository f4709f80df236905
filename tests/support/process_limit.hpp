// Runs a piece of a test in a child process that may not make a single
// thread: RLIMIT_NPROC 1, as a user other than root when the test runs as
// root (whom the limit does not bind). Header-only, so that the library's
// tests use it too.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tarsel::testsupport {

struct LimitedRun {
  std::string out;  // what `body` returned
  int status = -1;  // the child's wait status
};

inline LimitedRun UnderAProcessLimitOfOne(const std::function<std::string()>& body) {
  LimitedRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rlimit one{.rlim_cur = 1, .rlim_max = 1};
    if (getuid() == 0 && (setgid(64123) != 0 || setuid(64123) != 0)) _exit(2);
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(3);
    std::string out = body();
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) run.out.append(buf, n);
  close(fds[0]);
  waitpid(pid, &run.status, 0);
  return run;
}

}  // namespace tarsel::testsupport
