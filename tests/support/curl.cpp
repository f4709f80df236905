#include "tests/support/curl.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/support/scratch_dir.hpp"

namespace tarsel::testsupport {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string CurlResult::Header(const std::string& name) const {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos || Lower(line.substr(0, colon)) != Lower(name)) continue;
    size_t value = line.find_first_not_of(' ', colon + 1);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "";
}

CurlResult Curl(const std::vector<std::string>& args) {
  ScratchDir dir;
  std::string body = dir.Path("body"), head = dir.Path("head"), errors = dir.Path("errors");
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS",  "--noproxy", "*", "--max-time", "10",
                                   "-o",            body,   "-D",        head};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-w", "%{http_code} %{num_connects}\n"});
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::close(out[0]);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    _exit(127);
  }
  ::close(out[1]);
  std::string written;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) written.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  CurlResult r;
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // One line per URL: its status and the connections it opened.
  std::istringstream lines(written);
  std::string line;
  while (std::getline(lines, line)) {
    int status = 0, connects = 0;
    if (std::sscanf(line.c_str(), "%d %d", &status, &connects) != 2) continue;
    r.status = status;
    r.connections += connects;
  }
  r.body = dir.Read("body");
  r.errors = dir.Read("errors");
  // -D writes every answer's head (a 100 Continue, redirects); keep the last.
  std::string heads = dir.Read("head");
  size_t last = heads.rfind("\nHTTP/");
  r.head = last == std::string::npos ? heads : heads.substr(last + 1);
  return r;
}

}  // namespace tarsel::testsupport
