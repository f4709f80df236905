// DecodeJSONBody and the Network handler on any body, with and without a
// Content-Type header; the stand-in store checks the address as SetServer does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "helvox/pkg/log/log.hpp"
#include "pkg/config/network.hpp"
#include "pkg/server/api/config/network.hpp"
#include "pkg/server/api/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarsel::server;
  static const bool ready = [] {
    helvox::log::SetLevel(helvox::log::Level::Off);
    api::config::SetServerStore([](const helvox::model::Network& n) {
      return tarsel::config::CheckServerAddress(n.ip, n.port);
    });
    return true;
  }();
  (void)ready;
  Request r;
  r.method = "POST";
  r.uri = r.path = "/api/config/network";
  r.body.assign(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] % 2 == 0) r.header.Add("Content-Type", "application/json");
  helvox::model::Network network;
  ResponseWriter w1;
  (void)api::DecodeJSONBody(w1, r, &network);
  ResponseWriter w2;
  api::config::Network(w2, r);
  if (w2.status() == 200 && w2.body() != "{}\n") __builtin_trap();
  return 0;
}
