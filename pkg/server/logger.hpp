// The request log of the local HTTP API.
#pragma once

#include <string>

#include "pkg/server/http.hpp"

namespace tarsel::server {

// Wraps `handler` so that every request it answers writes one info-level line
// with the fields method, uri (as received, with its query), name and
// duration (the handler's run time), and `name` as message.
Handler Logger(Handler handler, std::string name);

}  // namespace tarsel::server
