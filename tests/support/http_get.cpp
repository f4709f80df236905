/*
 * Sends one GET over a loopback socket, collects bytes until the peer closes, then splits the
 * answer at the first blank line. Failures give an answer with status 0.
 */
#include "tests/support/http_get.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarsel::testsupport {

HttpAnswer HttpGet(uint16_t port, const std::string& target, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + timeout;
  HttpAnswer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return answer;
  }
  std::string in;
  for (;;) {
    // The wait is what remains until one fixed deadline, so an answer trickling in does not extend
    // it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::close(fd);
      return answer;  // no complete answer in time
    }
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t end = in.find("\r\n\r\n");
  // Twelve characters are the least that hold a status: in "HTTP/1.0 200" the code starts at index
  // 9 and is three digits long.
  if (end == std::string::npos || in.size() < 12) return answer;
  answer.head = in.substr(0, end);
  answer.body = in.substr(end + 4);
  answer.status = std::atoi(in.substr(9, 3).c_str());
  return answer;
}

}  // namespace tarsel::testsupport
