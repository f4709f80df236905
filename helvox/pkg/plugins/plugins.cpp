/*
 * Keeps a table from name to plug-in and starts its entries in name order, which is the order of
 * the map. A failed start is logged and the loop moves on, so one plug-in can't hold back the
 * rest.
 */
#include "helvox/pkg/core/once.hpp"
#include "helvox/pkg/log/log.hpp"
#include "helvox/pkg/plugins/plugin.hpp"
#include "helvox/pkg/sdk/library.hpp"

namespace helvox::plugins {

PluginTable& Registry() {
  // Allocated and never freed: static initialisers may call this in whatever order they run, and
  // the table outlives static destruction at exit.
  static auto* table = new PluginTable();
  return *table;
}

bool Register(PluginTable& table, std::string_view name, Plugin& plugin) {
  // try_emplace leaves an existing entry alone and reports false in `second`, so a duplicate name
  // never replaces the first plug-in.
  return table.try_emplace(std::string(name), &plugin).second;
}

int Manager::Count() const { return static_cast<int>(table_.size()); }

std::map<std::string, model::Plugin*> Manager::Details() const {
  std::map<std::string, model::Plugin*> details;
  for (const auto& [name, plugin] : table_) details.emplace(name, &plugin->Details());
  return details;
}

Error Manager::Init() const {
  for (const auto& [name, plugin] : table_) {
    auto service = plugin->Init();
    if (service.ok()) continue;
    // A board without this vendor's scanners has no reason to carry its library.
    if (auto missing = As<sdk::NotInstalled>(service.error())) {
      log::Info()
          .Str("plugin", name)
          .Str("library", missing->file_name)
          .Msgf("plug-in %s not started: vendor library %s not installed", name,
                missing->file_name);
      continue;
    }
    log::Error().Err(Errorf("could not initialize %s: %w", name, service.error())).Send();
  }
  return {};
}

Result<plugins::Plugin*> Manager::Plugin(std::string_view name) const {
  // The table's transparent comparator lets find take the string_view without building a string.
  auto it = table_.find(name);
  if (it == table_.end()) return Errorf("no plugin for %s", std::string(name));
  return it->second;
}

Manager& New() {
  static auto* manager = new Manager(Registry());
  return *manager;
}

}  // namespace helvox::plugins
