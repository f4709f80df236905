// The Asio form of the API's TLS context, for the connection layer only.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "pkg/server/tls.hpp"

namespace tarsel::server {

class TLSContext {
 public:
  TLSContext() : ctx_(boost::asio::ssl::context::tls_server) {}
  boost::asio::ssl::context& asio() { return ctx_; }

 private:
  boost::asio::ssl::context ctx_;
};

}  // namespace tarsel::server
