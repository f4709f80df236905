/*
 * Handles the request that sets the server address: the body is decoded into a record, the record
 * goes to a store callback held in a process-wide slot, and the outcome becomes the HTTP answer.
 * The callback has to be installed through SetServerStore first; until then a well-formed request
 * gets a 400 with the not-configured text.
 */
#include "pkg/server/api/config/network.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "helvox/pkg/log/log.hpp"
#include "pkg/server/api/decoder.hpp"

namespace tarsel::server::api::config {

const helvox::Error ErrStoreNotConfigured =
    helvox::Error::New("server address store not configured");

namespace {

struct StoreSlot {
  std::mutex mu;
  ServerStore store;
};

// The slot is allocated once and never freed, so it stays usable while other static objects are
// being destroyed at exit.
StoreSlot& Slot() {
  static auto* slot = new StoreSlot;
  return *slot;
}

helvox::Error Store(const helvox::model::Network& n) {
  ServerStore store;
  {
    // The function is copied under the lock but called after its release, so a slow store does not
    // hold up SetServerStore, and a store may call SetServerStore itself without deadlock. A
    // request that already took its copy still runs the old store after a replacement.
    std::lock_guard lock(Slot().mu);
    store = Slot().store;
  }
  if (!store) return ErrStoreNotConfigured;
  return store(n);
}

std::string ModeName(helvox::model::ConnectionMode m) {
  switch (m) {
    case helvox::model::CONNECTION_MODE_INVALID: return "CONNECTION_MODE_INVALID";
    case helvox::model::CONNECTION_MODE_DIRECT: return "CONNECTION_MODE_DIRECT";
    case helvox::model::CONNECTION_MODE_SERVER: return "CONNECTION_MODE_SERVER";
  }
  // The decoder casts whatever int32 the client sent, so a value matching no enumerator can arrive
  // here and is logged as its number.
  return std::to_string(static_cast<int32_t>(m));
}

}  // namespace

void SetServerStore(ServerStore store) {
  std::lock_guard lock(Slot().mu);
  Slot().store = std::move(store);
}

std::string NetworkText(const helvox::model::Network& n) {
  return fmt::format(
      "{{connection_mode:{} use_dhcp:{} use_dns:{} ip:{} gateway:{} subnetmask:{} server:{} "
      "port:{} server_port:{} mac:{}}}",
      ModeName(n.connection_mode), n.use_dhcp, n.use_dns, n.ip, n.gateway, n.subnetmask, n.server,
      n.port, n.server_port, n.mac);
}

void Network(ResponseWriter& w, const Request& r) {
  helvox::model::Network network;
  // A body of just null decodes without error and leaves the record as constructed, so it still
  // reaches the store.
  if (helvox::Error err = DecodeJSONBody(w, r, &network)) {
    if (auto bad = AsMalformedRequest(err)) return WriteError(w, bad->Msg, bad->Status);
    helvox::log::Error().Msg(err.Message());
    return WriteError(w, "Internal Server Error", 500);
  }
  if (helvox::Error err = Store(network)) {
    helvox::log::Error().Msg(err.Message());
    return WriteError(w, err.Message(), 400);
  }
  // No Access-Control-Allow-Origin: a page of another site gets no answer
  // from a state-changing route (docs/server.md, "Cross-site requests").
  w.header().Set("Content-Type", "application/json; charset=UTF-8");
  w.WriteHeader(200);
  helvox::log::Debug().Msgf("Request: %s", NetworkText(network));
  w.Write("{}\n");
}

}  // namespace tarsel::server::api::config
