// TLS for the local API: the server's certificate and key, loaded once at
// start-up from the settings api.tls_cert and api.tls_key (PEM paths, taken
// as given).
//
// A listener with a TLS context speaks only TLS 1.2 or newer; there is no
// plain HTTP on its port. Loading fails, and the API must not start, when
//   - only one of the two paths is set: "api.tls_cert and api.tls_key must be
//     set together";
//   - the key file can be read or written by its group or others:
//     "tls key %s is readable or writable by group or others (chmod 600 it)";
//   - a file cannot be read or does not hold what it should:
//     "can't load tls certificate %s: ..." / "can't load tls key %s: ..." /
//     "tls key %s does not match the certificate".
#pragma once

#include <memory>
#include <string>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::server {

// The server side's TLS set-up, shared by all its connections (opaque here;
// pkg/server/tls_context.hpp holds the Asio context for the connection layer).
class TLSContext;

// Null when neither path is set (plain HTTP); the loaded context otherwise.
helvox::Result<std::shared_ptr<TLSContext>> LoadTLS(const std::string& cert_file,
                                                    const std::string& key_file);

// True when `path` exists and grants its group or others any of read or write
// (the test for key and token files). `*err` is set when it cannot be looked at.
bool OpenToOthers(const std::string& path, helvox::Error* err);

}  // namespace tarsel::server
