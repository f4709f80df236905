/*
 * Forks, sends the child's two outputs into one pipe and execs the binary, while the parent
 * gathers the pipe's content on a thread and waits for the exit.
 */
#include "tests/support/tarsel_process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tarsel::testsupport {

Outcome RunTarsel(std::vector<std::string> args, const std::function<void()>& in_child,
                  const std::function<void(pid_t)>& while_running) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    if (in_child) in_child();
    std::string bin = std::string(TARSEL_BINARY_DIR) + "/tarsel";
    std::vector<char*> argv{bin.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  // The reader sees the end only when no write end is open, this one included.
  close(out[1]);
  std::string output;
  // Read while the child runs: a full pipe would block it and waitpid would not return.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, n);
  });
  if (while_running) while_running(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  reader.join();
  close(out[0]);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

}  // namespace tarsel::testsupport
