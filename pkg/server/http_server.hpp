// The HTTP/1.1 connection layer under the local API.
//
// Plain HTTP, or HTTP over TLS when Options::tls is set (one or the other on a
// listener). One I/O thread runs every connection as a coroutine, so a connection that
// sits idle or sends slowly holds no thread; the reading of a request's head
// and of its body each have a time-out. Once the whole request is in, a
// quick one (Options::quick) is answered on the I/O thread at once and the
// others run on a small pool of handler threads. A shutdown stops
// accepting, closes connections that wait for a request and lets the others
// finish the request in hand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "helvox/pkg/core/errors.hpp"
#include "pkg/server/http.hpp"
#include "pkg/server/serve.hpp"

namespace tarsel::server {

class HTTPServer {
 public:
  // Fails only when its handler threads cannot be made (a process limit):
  // "can't start the handler threads: thread: <the system's reason>".
  static helvox::Result<std::shared_ptr<HTTPServer>> Make(Handler handler, const Options& options);
  ~HTTPServer();

  // Opens the listener on options.address.
  helvox::Error Listen();
  // The address and port the listener is bound to.
  std::string Address() const;
  uint16_t Port() const;
  // Serves on the calling thread until a shutdown has completed
  // (ErrServerClosed) or accepting fails for good (that error).
  helvox::Error Serve();
  // Starts the shutdown; safe from any thread, also before Serve.
  void Shutdown();

  class Impl;

 private:
  HTTPServer() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarsel::server
