// A listening socket on a free loopback port, as another program holding it.
#pragma once

#include <cstdint>

namespace tarsel::testsupport {

class BusyPort {
 public:
  BusyPort();
  ~BusyPort() { Free(); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;

  uint16_t port() const { return port_; }
  // Closes the socket: the port is free again.
  void Free();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tarsel::testsupport
