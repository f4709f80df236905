// The local API server alone, for memory measurements (bench/api_memory.py):
// serves the route table on the address given as the first argument (over TLS
// when a certificate and a key file follow), prints "listening PORT" and
// stops when standard input closes.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/server/api/config/network.hpp"
#include "pkg/server/serve.hpp"

int main(int argc, char** argv) {
  using namespace tarsel::server;
  helvox::log::SetLevel(helvox::log::Level::Off);
  // Every accepted address is "stored" nowhere: the body is what matters here.
  api::config::SetServerStore([](const helvox::model::Network&) { return helvox::Error(); });
  Options options;
  options.address = argc > 1 ? argv[1] : "127.0.0.1:0";
  if (argc > 3) {
    auto tls = LoadTLS(argv[2], argv[3]);
    if (!tls.ok()) {
      std::fprintf(stderr, "%s\n", tls.error().Message().c_str());
      return 1;
    }
    options.tls = tls.value();
  }
  options.on_listen = [](uint16_t port) { std::printf("listening %u\n", port), std::fflush(stdout); };
  auto [ctx, cancel] = helvox::WithCancel(helvox::Context::Background());
  std::thread stopper([cancel = cancel] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    cancel();
  });
  helvox::Error err = Run(ctx, options);
  stopper.join();
  if (err) std::fprintf(stderr, "%s\n", err.Message().c_str());
  return err ? 1 : 0;
}
