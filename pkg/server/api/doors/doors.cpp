/*
 * Serves the door operations: opening one door, switching the lockdown, and reporting the doors'
 * state as JSON. Both open routes go through Open, which checks the door and the body, hands a
 * release to the installed Control and then waits on a future until the release's callback reports
 * on the output. The Control is the state the handlers share here; SetControl must have installed
 * one before an open can succeed. Open and Lockdown write their journal entry before they answer
 * with 200.
 */
#include "pkg/server/api/doors/doors.hpp"

#include <fmt/format.h>

#include <ctime>
#include <future>
#include <mutex>

#include "helvox/pkg/core/json_text.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/controller/decision_log.hpp"
#include "pkg/controller/lockdown.hpp"
#include "pkg/health/health.hpp"
#include "pkg/journal/journal.hpp"
#include "pkg/server/api/decoder.hpp"

namespace tarsel::server::api::doors {
namespace {

using helvox::Error;

std::mutex g_mu;
Control g_control;  // guarded by g_mu

// Hands out a copy, so g_mu is held only while copying. Open can then wait up to kReleaseWait
// without blocking SetControl or the other handlers.
Control Current() {
  std::lock_guard lock(g_mu);
  return g_control;
}

// The fields are set before WriteHeader because later changes to the header have no effect on the
// answer.
void WriteJSON(ResponseWriter& w, int status, const std::string& body) {
  // No Access-Control-Allow-Origin: a page of another site reads none of it.
  w.header().Set("Content-Type", "application/json; charset=UTF-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(body + "\n");
}

bool OnBoard(health::Door door) {
  for (health::Door d : health::BoardDoors()) {
    if (d == door) return true;
  }
  return false;
}

// RFC 3339 in UTC with milliseconds, as the health report writes times.
std::string Time(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // gmtime_r fills the caller's own tm; gmtime would share one static buffer between the handler
  // threads.
  gmtime_r(&secs, &tm);
  return fmt::format("\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z\"", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// A JSON body's members, or the answer already written (false).
bool Decode(ResponseWriter& w, const Request& r, const JSONRecord& members) {
  Error err = DecodeJSONBody(w, r, members);
  if (!err) return true;
  // A fault of the body goes to the client with its own status and message. Any other error is
  // only logged in detail, and the client sees a plain 500.
  if (auto bad = AsMalformedRequest(err)) {
    WriteError(w, bad->Msg, bad->Status);
  } else {
    helvox::log::Error().Msg(err.Message());
    WriteError(w, "Internal Server Error", 500);
  }
  return false;
}

// Number 2 means the exit and any other number the entry. The steps run from cheap checks to the
// release itself, so a bad request is refused before the controller hears of it.
void Open(ResponseWriter& w, const Request& r, int number) {
  const health::Door door = number == 2 ? health::Door::Exit : health::Door::Entry;
  const std::string name(health::DoorName(door));
  if (!OnBoard(door)) return WriteError(w, "404 page not found", 404);
  std::string reason;
  // The body is optional: without one, decoding and its Content-Type check are skipped. An empty
  // body with body_error set still goes to Decode, so a failed read is not taken for "no body".
  if (!r.body.empty() || r.body_error) {
    if (!Decode(w, r, {{"reason", &reason}})) return;
    // The limit counts bytes, not characters: 128 letters of two bytes each just fit, 129 make 258
    // and give 400.
    if (reason.size() > kMaxReason) {
      return WriteError(w, fmt::format("reason must be at most {} bytes", kMaxReason), 400);
    }
  }
  Control control = Current();
  if (!control.release) return WriteError(w, "doors not ready", 503);

  // The promise is shared because the callback can still run after the wait below has timed out
  // and Open has returned; its copy of the pointer keeps the promise alive. The timeout does not
  // withdraw the release.
  auto switched = std::make_shared<std::promise<bool>>();
  std::future<bool> on = switched->get_future();
  // The controller gets the fixed reason "remote open"; the client's own text goes only into the
  // journal entry below.
  Error err = control.release(number, {.reason = "remote open",
                                       .token = w.token(),
                                       .released = [switched](bool s) { switched->set_value(s); }});
  if (helvox::Is(err, controller::ErrAlreadyReleasing)) {
    return WriteError(w, name + " is already releasing", 409);
  }
  if (helvox::Is(err, controller::ErrLockedDown)) {
    return WriteError(w, "lockdown: the entry side lets nobody in", 423);
  }
  if (err) return WriteError(w, err.Message(), 503);
  // The answer goes out once the release output is on.
  bool released = false;
  if (on.wait_for(kReleaseWait) == std::future_status::ready) {
    try {
      released = on.get();
    } catch (const std::future_error&) {  // the service stopped first
      return WriteError(w, "doors not ready", 503);
    }
  } else {
    return WriteError(w, name + " did not release in time", 503);
  }
  if (!released) return WriteError(w, name + " release output did not switch on", 503);
  // Reached only once the output is reported on, so a refused or timed-out open leaves no
  // "remote_open" entry here.
  journal::Record({"remote_open", name,
                   {{"client", r.remote}, {"token", w.token()}, {"reason", reason}}});
  WriteJSON(w, 200, fmt::format(R"({{"door":{},"released":true}})", helvox::QuoteJSON(name)));
}

}  // namespace

void SetControl(Control control) {
  std::lock_guard lock(g_mu);
  g_control = std::move(control);
}

void EntryOpen(ResponseWriter& w, const Request& r) { Open(w, r, 1); }
void ExitOpen(ResponseWriter& w, const Request& r) { Open(w, r, 2); }

void Lockdown(ResponseWriter& w, const Request& r) {
  // A member left out leaves its target as it was: decoded from both
  // starting values, a missing "on" shows as two different results.
  bool on = false, on_too = true;
  // If the first decode fails, || skips the second, so only one error answer is written.
  if (!Decode(w, r, {{"on", &on}}) || !Decode(w, r, {{"on", &on_too}})) return;
  // {"on":true} gives true and true, {"on":false} gives false and false. An absent or null "on"
  // leaves false and true, which differ, so the lockdown is not touched.
  if (on != on_too) return WriteError(w, R"(Request body must hold "on": true or false)", 400);

  // The state is read before and after the call because SetLockdown can fail and still have
  // changed it; the log, the journal and the answer go by what holds now.
  const bool was = controller::LockedDown();
  Error err = controller::SetLockdown(on);
  const bool now = controller::LockedDown();
  auto line = err ? helvox::log::Error() : helvox::log::Warn();
  if (err) line.Err(err);
  line.Str("client", r.remote).Str("token", w.token()).Msg(now ? "lockdown on" : "lockdown off");
  // A failed call that still changed the state is recorded, and so is a successful one that
  // changed nothing, such as "on" while already on. Only a failure without a change is left out.
  if (now != was || !err) {
    journal::Record({"lockdown", "", {{"on", now}, {"client", r.remote}, {"token", w.token()}}});
  }
  if (err) {
    return WriteError(w,
                      now ? err.Message() + " (the lockdown is on until the service restarts)"
                          : err.Message() + " (the lockdown stays on)",
                      500);
  }
  WriteJSON(w, 200, fmt::format(R"({{"lockdown":{}}})", now ? "true" : "false"));
}

void Doors(ResponseWriter& w, const Request&) {
  Control control = Current();
  // The variable hides the namespace only where no :: follows, so health::DoorName below still
  // names the namespace.
  health::Snapshot health = health::Get();
  std::string doors;
  for (health::Door door : health.doors) {
    int number = door == health::Door::Exit ? 2 : 1;
    // Without an installed status function a default DoorStatus stands in, so this route answers
    // even where the open routes give 503.
    controller::DoorStatus status = control.status ? control.status(number)
                                                   : controller::DoorStatus{};
    auto last = controller::LastDecisionOf(door);
    std::string last_json =
        last ? fmt::format(R"({{"time":{},"decision":{},"reason":{}}})", Time(last->time),
                           helvox::QuoteJSON(last->decision), helvox::QuoteJSON(last->reason))
             : "null";
    std::string input =
        status.input_active
            ? fmt::format(R"({{"role":{},"active":{}}})",
                          helvox::QuoteJSON(controller::InputRoleName(status.role)),
                          *status.input_active ? "true" : "false")
            : "null";
    if (!doors.empty()) doors += ",";
    doors += fmt::format(R"({{"door":{},"releasing":{},"last_decision":{},"reader":{},"input":{}}})",
                         helvox::QuoteJSON(health::DoorName(door)),
                         status.releasing ? "true" : "false", last_json,
                         helvox::QuoteJSON(health.ReaderOf(door).online ? "online" : "offline"),
                         input);
  }
  WriteJSON(w, 200,
            fmt::format(R"({{"lockdown":{},"doors":[{}]}})",
                        controller::LockedDown() ? "true" : "false", doors));
}

}  // namespace tarsel::server::api::doors
