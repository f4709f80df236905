// Setting the terminal's server address through the local HTTP API.
#pragma once

#include <functional>
#include <string>

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/errors.hpp"
#include "pkg/server/http.hpp"

namespace tarsel::server::api::config {

// Stores a new server address (the record's ip and port) and persists it.
using ServerStore = std::function<helvox::Error(const helvox::model::Network&)>;

// What Network answers while the program has not set a store.
extern const helvox::Error ErrStoreNotConfigured;  // "server address store not configured"

// Sets the store that Network hands decoded records to; an empty function
// restores the unconfigured state. Safe to call while requests run.
void SetServerStore(ServerStore store);

// POST /api/config/network: decodes a Network record from the body and hands
// it to the store. 200 with {} on success; the decoder's status and message
// for a bad body; 400 with the store's error text when storing fails; 500
// for any other failure to read the body.
void Network(ResponseWriter& w, const Request& r);

// The record with all its fields and their names, for the request log.
std::string NetworkText(const helvox::model::Network& n);

}  // namespace tarsel::server::api::config
