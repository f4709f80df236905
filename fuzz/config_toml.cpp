// The configuration's TOML reading and writing, and the server address round
// trip: whatever table the loader accepts, with whatever address the API
// accepts set in it, is written so that the loader reads the same address
// back, or refused as too large.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/config/files.hpp"
#include "pkg/config/network.hpp"
#include "pkg/config/toml_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarsel::config;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // "<ip>\n<port>\n<custom file>"
  size_t first = all.find('\n');
  if (first == std::string_view::npos) return 0;
  size_t second = all.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  std::string ip(all.substr(0, first));
  uint32_t port = 0;
  for (char c : all.substr(first + 1, second - first - 1)) port = port * 10 + (c & 15);
  auto table = ParseTOML(all.substr(second + 1), "fuzz.toml");
  if (!table) return 0;
  if (CheckServerAddress(ip, port)) return 0;
  SetPath(*table, "server.ip", ip);
  SetPath(*table, "server.port", static_cast<int64_t>(port));
  std::string text = FormatTOML(*table);
  if (text.size() > kMaxConfigFileBytes) return 0;  // SetServer refuses this
  auto back = ParseTOML(text, "written.toml");
  if (!back) __builtin_trap();
  const toml::node* ip_back = FindPath(*back, "server.ip");
  const toml::node* port_back = FindPath(*back, "server.port");
  if (ip_back == nullptr || ip_back->value_or(std::string()) != ip) __builtin_trap();
  if (port_back == nullptr || port_back->value_or(int64_t{-1}) != port) __builtin_trap();
  return 0;
}
