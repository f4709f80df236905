/*
 * Binds a loopback socket to a port the kernel picks and keeps it listening until it is freed.
 */
#include "tests/support/busy_port.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarsel::testsupport {

BusyPort::BusyPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0 here, which asks for a free one; getsockname then writes the chosen
  // number back.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot hold a port";
  }
  port_ = ntohs(a.sin_port);
}

void BusyPort::Free() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 turns a second call, such as the destructor's, into a no-op.
  fd_ = -1;
}

}  // namespace tarsel::testsupport
