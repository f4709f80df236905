/*
 * Hands the command to popen, drains its output to the end and only then calls pclose, which waits
 * for the shell and yields its status.
 */
#include "tests/support/shell.hpp"

#include <sys/wait.h>

#include <cstdio>

namespace tarsel::testsupport {

Ran Shell(const std::string& cmd) {
  Ran r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    r.out = "popen failed";
    return r;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace tarsel::testsupport
