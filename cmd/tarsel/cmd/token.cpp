// `tarsel token add NAME` and `tarsel token remove NAME`: the API's tokens
// file (pkg/server/tokens.hpp), the configured api.tokens unless --tokens
// names another. add prints the new token once, on standard output, and
// nowhere else.
#include <cstdio>

#include "cmd/tarsel/cmd/cmd.hpp"
#include "pkg/config/settings.hpp"
#include "pkg/server/tokens.hpp"

namespace tarsel::cmd {
namespace {

// The file to work on; "" (with a message) when none is given or configured.
std::string TokensFile(const std::string& given) {
  if (!given.empty()) return given;
  auto configured = config::GetString("api.tokens");
  if (configured.ok() && !configured->empty()) return *configured;
  std::fprintf(stderr, "no tokens file: set api.tokens or give --tokens FILE\n");
  return "";
}

}  // namespace

int TokenAddCommand(const std::string& name, const std::string& file_given) {
  std::string file = TokensFile(file_given);
  if (file.empty()) return 1;
  auto token = server::AddToken(file, name);
  if (!token.ok()) {
    std::fprintf(stderr, "%s\n", token.error().Message().c_str());
    return 1;
  }
  std::fprintf(stdout, "%s\n", token->c_str());
  std::fflush(stdout);
  std::fprintf(stderr,
               "token %s added to %s; it is shown this once, and the file keeps only its "
               "SHA-256\n",
               name.c_str(), file.c_str());
  return 0;
}

int TokenRemoveCommand(const std::string& name, const std::string& file_given) {
  std::string file = TokensFile(file_given);
  if (file.empty()) return 1;
  if (helvox::Error err = server::RemoveToken(file, name)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "token %s removed from %s\n", name.c_str(), file.c_str());
  return 0;
}

}  // namespace tarsel::cmd
