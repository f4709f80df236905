/*
 * Maps a request's exact path to a route, checks the method and calls the route's handler, or
 * answers with a redirect, 405 or 404 of its own. NewRouter builds the table: it wraps each
 * handler in its checks and the request log and passes it to Handle with its quick flag. TakesBody
 * and Quick tell the server how to treat a request ahead of the call; they use the same Find as
 * the call itself, so all three agree on the route.
 */
#include "pkg/server/router.hpp"

#include <fmt/format.h>

#include <cstring>

#include "pkg/metrics/metrics.hpp"
#include "pkg/priority/doors_first.hpp"
#include "pkg/server/api/config/network.hpp"
#include "pkg/server/api/doors/doors.hpp"
#include "pkg/server/api/status/health.hpp"
#include "pkg/server/api/status/metrics.hpp"
#include "pkg/server/api/status/ping.hpp"
#include "pkg/server/logger.hpp"

namespace tarsel::server {

const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = {
      {"Ping", "GET", "/api/status/ping", api::status::Ping},
      {"Health", "GET", "/api/status/health", api::status::Health},
      {"Network", "POST", "/api/config/network", api::config::Network},
      {"Metrics", "GET", "/metrics", api::status::Metrics},
  };
  return routes;
}

const std::vector<Route>& DoorRoutes() {
  static const std::vector<Route> routes = {
      {"Doors", "GET", "/api/doors", api::doors::Doors},
      {"EntryOpen", "POST", "/api/doors/entry/open", api::doors::EntryOpen},
      {"ExitOpen", "POST", "/api/doors/exit/open", api::doors::ExitOpen},
      {"Lockdown", "POST", "/api/doors/lockdown", api::doors::Lockdown},
  };
  return routes;
}

// "/api//doors/../metrics/" becomes "/api/metrics/": the empty segment is dropped, ".." removes
// "doors", and the trailing slash is kept. A ".." with nothing left to remove is ignored, so the
// result never climbs above "/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t start = 0;
  // `start` may equal the size, which reads the empty segment after a trailing slash; the step to
  // end + 1 then ends the loop before substr could be given a position out of range.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kKeep[] = "-._~/!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : path) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // strchr also finds the terminating NUL of kKeep, so without the test for 0 a NUL byte would
    // pass unescaped. "%" and "?" are not kept: "a?b" becomes "a%3Fb" and cannot start a query.
    if (alnum || (c != 0 && std::strchr(kKeep, c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// `routes_` and `quick_` must grow together, since Quick uses a route's index in one to read the
// other. Adding a route may move the table and invalidate pointers that Find returned.
void Router::Handle(Route route, bool quick) {
  routes_.push_back(std::move(route));
  quick_.push_back(quick);
}

// Compares the path only, and the first match wins: a second route with the same pattern but
// another method would never be reached.
const Route* Router::Find(std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.Pattern == path) return &route;
  }
  return nullptr;
}

bool Router::TakesBody(const Request& r) const {
  const Route* route = Find(r.path);
  return route != nullptr && route->Method == r.method && r.method != "GET" &&
         r.method != "HEAD";
}

bool Router::Quick(const Request& r) const {
  const Route* route = Find(r.path);
  if (route == nullptr || route->Method != r.method) return true;
  return quick_[static_cast<size_t>(route - routes_.data())];
}

namespace {
void Redirect(ResponseWriter& w, const Request& r, std::string_view path) {
  std::string location = EscapePath(path);
  // Tests has_query rather than the query's length, so a bare "?" survives the redirect.
  if (r.has_query) location += "?" + r.query;
  w.header().Set("Location", location);
  w.WriteHeader(301);
}
}  // namespace

void Router::operator()(ResponseWriter& w, const Request& r) const {
  priority::YieldToDoors();  // a door between a code and its release goes first
  // A route's pattern is in clean form: a path equal to one needs no cleaning.
  const Route* route = Find(r.path);
  if (route == nullptr) {
    // The cleaned path need not be a route: "//x" is sent to "/x", which then gets the 404.
    // CleanPath keeps a trailing slash, so "/metrics/" counts as clean and falls to the next test,
    // while "//metrics/" takes two redirects to reach "/metrics".
    std::string clean = CleanPath(r.path);
    if (clean != r.path) return Redirect(w, r, clean);
    if (r.path.size() > 1 && r.path.back() == '/') {
      if (const Route* slashless = Find(std::string_view(r.path).substr(0, r.path.size() - 1))) {
        return Redirect(w, r, slashless->Pattern);
      }
    }
    return WriteError(w, "404 page not found", 404);
  }
  if (route->Method != r.method) {
    w.header().Set("Allow", route->Method);
    w.WriteHeader(405);
    return;
  }
  route->Handler(w, r);
}

namespace {
bool ChangesState(const std::string& method) { return method != "GET" && method != "HEAD"; }

// A request that sends no body declares no type: a route that takes no body
// too (`body_optional`) lets it through. A page of another site still cannot
// send one with a token: the Authorization header needs a preflight.
Handler JSONOnly(Handler handler, bool body_optional) {
  return [handler = std::move(handler), body_optional](ResponseWriter& w, const Request& r) {
    // A body that failed to arrive may look empty, so body_error rules out the exemption; so does
    // a Content-Type header that is present but empty.
    bool none = body_optional && r.body.empty() && !r.body_error && !r.header.Has("Content-Type");
    if (!none && r.header.Get("Content-Type") != "application/json") {
      return WriteError(w, "Content-Type header is not application/json", 415);
    }
    handler(w, r);
  };
}
}  // namespace

// The wrappers nest from the inside out: JSONOnly, then Authorized, then Logger. Logger must stay
// outermost so that refusals by the other two are logged as well. Whether metrics are enabled and
// tokens are set is read once here; a later change does not alter a router already built.
Router NewRouter(const std::vector<Route>& routes, std::shared_ptr<RequestLogBudget> budget,
                 std::shared_ptr<Guard> guard) {
  Router router;
  const bool guarded = guard && guard->TokensSet();
  for (const auto& route : routes) {
    if (route.Name == "Metrics" && !metrics::Enabled()) continue;  // setting api.metrics
    bool quick = route.Name == "Ping" || route.Name == "Health" || route.Name == "Metrics";
    bool body_optional = route.Name == "EntryOpen" || route.Name == "ExitOpen";
    Handler handler =
        ChangesState(route.Method) ? JSONOnly(route.Handler, body_optional) : route.Handler;
    if (guarded && (ChangesState(route.Method) || guard->ProtectsReads())) {
      handler = Authorized(std::move(handler), guard);
      quick = false;
    }
    router.Handle({route.Name, route.Method, route.Pattern,
                   Logger(std::move(handler), route.Name, budget)},
                  quick);
  }
  return router;
}

Router NewRouter(std::shared_ptr<Guard> guard) {
  std::vector<Route> routes = Routes();
  if (guard && guard->TokensSet()) {
    // Both calls return the same static vector, so the two iterators form one range.
    routes.insert(routes.end(), DoorRoutes().begin(), DoorRoutes().end());
  }
  return NewRouter(routes, std::make_shared<RequestLogBudget>(), std::move(guard));
}

}  // namespace tarsel::server
