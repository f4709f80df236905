// A link with a round-trip time, for trying things by hand:
//
//   delay-proxy --listen 127.0.0.1:PORT --to 127.0.0.1:PORT [--delay-ms 10]
//
// relays every connection to --to with --delay-ms each way (see
// bench/delay_proxy.hpp for the model) until SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/delay_proxy.hpp"

int main(int argc, char** argv) {
  tarsel::bench::DelayProxy::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--listen") options.listen = value;
    if (key == "--to") options.target = value;
    if (key == "--delay-ms") {
      options.one_way =
          std::chrono::microseconds(static_cast<long long>(std::atof(value.c_str()) * 1000.0));
    }
  }
  if (options.target.empty()) {
    std::fprintf(
        stderr, "usage: delay-proxy --listen 127.0.0.1:PORT --to 127.0.0.1:PORT [--delay-ms 10]\n");
    return 2;
  }
  // The signals are taken by sigwait below, in this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tarsel::bench::DelayProxy proxy;
  if (helvox::Error err = proxy.Start(options)) {
    std::fprintf(stderr, "delay-proxy: %s\n", err.Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "delay-proxy: %s -> %s, %.1f ms each way\n", proxy.address().c_str(),
               options.target.c_str(), static_cast<double>(options.one_way.count()) / 1000.0);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  std::fprintf(stderr, "delay-proxy: stopping after %zu connections\n", proxy.Accepted());
  proxy.Stop();
  return 0;
}
