// A TCP relay on loopback that makes a link with a round-trip time out of it:
// every byte, in both directions, reaches the other side `one_way` after the
// relay read it, in order; an end of stream (FIN) is passed on as
// shutdown(SHUT_WR) and a reset as a reset (SO_LINGER 0 close), each after
// the same delay.
//
//   DelayProxy proxy;
//   if (auto err = proxy.Start({.target = "127.0.0.1:8443"})) ...;   // 10 ms each way
//   ... connect to proxy.address() ("127.0.0.1:<port>") instead ...
//   proxy.Stop();                                    // also from the destructor
//
// The link model. A client's connect() to the relay returns at once (the
// kernel completes the handshake on loopback), where on a real link it returns
// one round trip after the SYN; the relay charges that round trip to the
// client's data instead: nothing the client sends leaves before one round trip
// after the accept, then it takes the one-way delay like every later byte.
// The server therefore sees the first bytes 3 one-way delays after the
// client's connect began, and the client the server's first answer after 4,
// as on the real link. Measured from the connect, under this model:
//   - a fresh connection with a TLS 1.3 handshake (full or resumed, without
//     early data) and one HTTP request: 3 round trips (TCP, TLS, request);
//   - the same with a TLS 1.2 full handshake: 4; resumed TLS 1.2: 3;
//   - one request on a connection whose handshake is already done: 1.
// The relay connects to the target at the accept (on loopback, at once).
//
// One thread serves every connection with ppoll(2) and timers: nothing spins
// while bytes wait for their time. A direction stops reading its source once
// it holds `queue_limit` bytes, so memory stays bounded whatever the peers do.
// IPv4 addresses only ("a.b.c.d:port").
//
// Errors from Start: "can't listen on <address>: <reason>", "bad address <text>".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::bench {

class DelayProxy {
 public:
  struct Options {
    std::string listen = "127.0.0.1:0";  // port 0: any free port
    std::string target;                  // where every connection is relayed to
    std::chrono::microseconds one_way{10000};
    size_t queue_limit = size_t{1} << 20;  // bytes held per direction before reading pauses
  };

  DelayProxy();
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  // Listens and relays in a thread of its own.
  helvox::Error Start(Options options);
  // Stops relaying and closes every connection. Harmless when not started.
  void Stop();

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>": where clients connect.
  std::string address() const;
  // Connections accepted so far.
  size_t Accepted() const;

 private:
  struct Loop;
  Options options_;
  uint16_t port_ = 0;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace tarsel::bench
