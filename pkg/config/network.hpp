// The server address that the local API sets at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/errors.hpp"

namespace tarsel::config {

// The longest host name a server address may hold.
inline constexpr size_t kMaxHostNameBytes = 253;

// The host rule shared by the server address and the events service's URL:
// an IPv4 address in dotted decimal without leading zeros, an IPv6 address,
// or a host name of RFC 1123 labels (at most 253 bytes) whose last label is
// neither all digits nor hexadecimal ("0x1f"). Numeric forms that resolvers
// read differently from certificate checks (0177.0.0.1, 127.1, 0x7f.1) are
// neither.
bool IsHostOrAddress(const std::string& host);

// Accepts an empty ip or an IPv4/IPv6 literal or a host name of RFC 1123
// labels (at most 253 bytes), and a port of 0 (none) or 1..65535. The error
// text ("invalid server address: ...") is meant for the API's client.
helvox::Error CheckServerAddress(const std::string& ip, uint32_t port);

// Stores network's ip and port as server.ip and server.port in the custom
// file (the configuration folder's app.toml), keeping every other key, then in
// the server record, and prints "ip port" on standard output.
//
// The file is replaced atomically (a crash leaves the old or the new file
// whole), keeps its permissions (never world-writable; 0600 when new), and is
// left alone when it exists but cannot be read or parsed. Calls are
// serialised; readers of CurrentServer() see the old or the new address.
// An address that CheckServerAddress refuses changes nothing; so does a
// rewrite that would make the file larger than the loader reads.
// Errors: "network is nil", "invalid server address: ...",
// "could not update server settings: %w".
helvox::Error SetServer(const helvox::model::Network* network);

}  // namespace tarsel::config
