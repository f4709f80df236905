// The server address that the local API sets at run time.
#pragma once

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/errors.hpp"

namespace tarsel::config {

// Stores network's ip and port as server.ip and server.port in the custom
// file (the configuration folder's app.toml), keeping every other key, then in
// the server record, and prints "ip port" on standard output.
//
// The file is replaced atomically (a crash leaves the old or the new file
// whole), keeps its permissions (never world-writable; 0600 when new), and is
// left alone when it exists but cannot be read or parsed. Calls are
// serialised; readers of CurrentServer() see the old or the new address.
// Errors: "network is nil", "could not update server settings: %w".
helvox::Error SetServer(const helvox::model::Network* network);

}  // namespace tarsel::config
