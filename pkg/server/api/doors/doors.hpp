// The door routes of the local API: a guard's remote open, the lockdown and
// the doors' state (docs/server.md, "Door operations"). They exist only with
// a tokens file (api.tokens), so no door is ever opened without a token;
// the router puts the guard in front of them.
//
//   POST /api/doors/entry/open, POST /api/doors/exit/open   (body: none, or {"reason": "..."})
//   POST /api/doors/lockdown                                 (body: {"on": true|false})
//   GET  /api/doors
//
// Threads: the handlers run on the API's handler threads; they wait at most
// kReleaseWait for a release output to switch on.
#pragma once

#include <chrono>
#include <functional>

#include "helvox/pkg/core/errors.hpp"
#include "pkg/controller/controller.hpp"
#include "pkg/server/http.hpp"

namespace tarsel::server::api::doors {

// What the routes use of the access controller; the service installs the
// process-wide controller's Release and Status. Unset: the open routes answer
// 503 "doors not ready".
struct Control {
  std::function<helvox::Error(int number, controller::ReleaseRequest request)> release;
  std::function<controller::DoorStatus(int number)> status;
};
void SetControl(Control control);

// The longest an open waits for the door task to switch the release on.
inline constexpr std::chrono::seconds kReleaseWait{5};
// The longest reason an open takes, in bytes.
inline constexpr size_t kMaxReason = 256;

void EntryOpen(ResponseWriter& w, const Request& r);
void ExitOpen(ResponseWriter& w, const Request& r);
void Lockdown(ResponseWriter& w, const Request& r);
void Doors(ResponseWriter& w, const Request& r);

}  // namespace tarsel::server::api::doors
