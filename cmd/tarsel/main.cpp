#include <csignal>
#include <cstdio>

#include "cmd/tarsel/cmd/cmd.hpp"
#include "helvox/pkg/plugins/plugin.hpp"

int main(int argc, char** argv) {
  // A peer that hangs up must end that exchange, not the service.
  std::signal(SIGPIPE, SIG_IGN);
  if (helvox::Error err = helvox::plugins::New().Init()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return tarsel::cmd::Execute(argc, argv);
}
