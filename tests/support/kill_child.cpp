/*
 * Collects the child's bytes from before and after the kill in one string, and turns those past
 * the ready line into lines.
 */
#include "tests/support/kill_child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tarsel::testsupport {

Killed RunAndKillAfterReady(const std::function<void(int fd)>& child,
                            std::chrono::milliseconds after) {
  Killed killed;
  int fds[2];
  if (pipe(fds) != 0) return killed;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
    _exit(127);
  }
  // While the parent held this write end open, the draining read below would never reach end of
  // file.
  close(fds[1]);
  std::string out;
  char buf[4096];
  size_t ready = std::string::npos;  // where the "R" line ends
  while (ready == std::string::npos) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
    // The line must stand alone: in "a\nR\nb" the match is at 1, so ready is 4, the index of "b".
    if (out.rfind("R\n", 0) == 0) ready = 2;
    else if (size_t at = out.find("\nR\n"); at != std::string::npos) ready = at + 3;
  }
  killed.started = ready != std::string::npos;
  std::this_thread::sleep_for(after);
  kill(pid, SIGKILL);
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!killed.started) return killed;
  for (size_t at = ready, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    killed.lines.push_back(out.substr(at, end - at));
  }
  return killed;
}

}  // namespace tarsel::testsupport
