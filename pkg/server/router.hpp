// The route table and the router of the local HTTP API.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/server/guard.hpp"
#include "pkg/server/http.hpp"
#include "pkg/server/logger.hpp"

namespace tarsel::server {

struct Route {
  std::string Name;     // route name; also the message of the request log line
  std::string Method;   // the one method accepted
  std::string Pattern;  // the exact path
  ::tarsel::server::Handler Handler;
};

// The API's routes: Ping (GET /api/status/ping), Health (GET /api/status/health),
// Network (POST /api/config/network), Metrics (GET /metrics).
const std::vector<Route>& Routes();
// The door routes (api/doors), which exist only with a tokens file:
// Doors (GET /api/doors), EntryOpen (POST /api/doors/entry/open), ExitOpen
// (POST /api/doors/exit/open), Lockdown (POST /api/doors/lockdown).
const std::vector<Route>& DoorRoutes();

// Dispatches requests to routes by exact path and method:
//   - a path not in clean form (empty, "//", "." or ".." segments): 301 to the cleaned path;
//   - a route's pattern with a trailing slash added: 301 to the pattern;
//   - a route's path with another method: 405, empty body;
//   - anything else: 404 "404 page not found" as plain text.
// Redirects keep the request's query. None of these answers reaches a route's handler.
class Router {
 public:
  // Adds a route; its handler is called as given (NewRouter wraps it with
  // Logger). `quick`: the handler neither blocks nor takes long.
  void Handle(Route route, bool quick = false);
  void operator()(ResponseWriter& w, const Request& r) const;
  // True when the request reaches a route's handler with a method that
  // carries a body; every other request is answered without reading one.
  bool TakesBody(const Request& r) const;
  // True when the answer is the router's own (redirect, 404, 405) or comes
  // from a quick route's handler.
  bool Quick(const Request& r) const;

 private:
  const Route* Find(std::string_view path) const;
  std::vector<Route> routes_;
  std::vector<bool> quick_;  // per route
};

// One route per row of `routes`, in order, each wrapped by Logger under its
// name with `budget`. Ping, Health and Metrics, which only read memory, are
// quick. Metrics is left out while metrics::Enabled() is false.
// A route whose method changes state (any but GET and HEAD) takes only JSON:
// a request without exactly "Content-Type: application/json" is answered 415
// "Content-Type header is not application/json" (plain text) before its
// handler runs. A browser page can send a cross-site form or text body
// without asking the server first, but not a JSON one; and such routes never
// answer with Access-Control-Allow-Origin.
//
// With a `guard` that has tokens, every route it protects checks the token
// first (guard.hpp), before the Content-Type; with api.protect_reads the
// read-only routes are then no longer quick (the token file is looked at).
Router NewRouter(const std::vector<Route>& routes,
                 std::shared_ptr<RequestLogBudget> budget = std::make_shared<RequestLogBudget>(),
                 std::shared_ptr<Guard> guard = nullptr);
// The route table, and with a guard that has tokens the door routes, behind
// `guard` (null: no tokens). The open routes also take a request without a
// body (and then without a Content-Type).
Router NewRouter(std::shared_ptr<Guard> guard = nullptr);

// The canonical form of a request path: "/" for an empty path, a leading
// slash, no empty, "." or ".." segments, and a trailing slash only when the
// path had one (and is not "/").
std::string CleanPath(std::string_view path);

// Percent-encodes `path` for a Location header: everything but unreserved
// characters, "/" and the sub-delimiters allowed in a path.
std::string EscapePath(std::string_view path);

}  // namespace tarsel::server
