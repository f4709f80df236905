// Plug-ins: the way a driver or a feature extractor joins the process.
//
// Every plug-in module keeps one instance (its New()) and adds it to Registry
// from a static initialiser, before main runs:
//
//   namespace { const bool registered = plugins::Register("name", New()); }
//
// The library is linked whole into programs (WHOLE_ARCHIVE), otherwise the
// linker would drop plug-in objects that nothing references.
#pragma once

#include <any>
#include <map>
#include <string>
#include <string_view>

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/errors.hpp"

namespace helvox::plugins {

// A plug-in's service object, type-erased: a device plug-in hands out a
// std::shared_ptr<devices::Manager>, the extractor plug-in a
// std::shared_ptr<extractor::Extractor>, a plug-in without a service an empty
// object.
using Service = std::any;

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The plug-in's live status record (not a copy).
  virtual model::Plugin& Details() = 0;
  virtual Error Exit() = 0;
  // Starts the plug-in and hands out its service object. A second call after
  // a successful one returns the same object and does nothing else.
  virtual Result<Service> Init() = 0;
};

// Registration name -> plug-in. Plug-ins live until the process ends.
using PluginTable = std::map<std::string, Plugin*, std::less<>>;

// The process-wide registry, constructed on first use. Written only by static
// initialisers (one thread, before main); read-only afterwards.
PluginTable& Registry();
// Adds `plugin` under `name` unless the name is present (the first entry
// stays). True when it was added.
bool Register(PluginTable& table, std::string_view name, Plugin& plugin);
inline bool Register(std::string_view name, Plugin& plugin) {
  return Register(Registry(), name, plugin);
}

// The plug-in manager: operations over a registry. It has no state of its own.
class Manager {
 public:
  explicit Manager(PluginTable& table) : table_(table) {}

  int Count() const;
  // Name -> live status record of every registered plug-in.
  std::map<std::string, model::Plugin*> Details() const;
  // Initialises every plug-in and discards their service objects. A failure
  // is logged at error level and the others go on; always succeeds. A
  // plug-in whose vendor library is not installed (sdk::NotInstalled) is one
  // info entry naming the library, not an error.
  Error Init() const;
  // The registered plug-in, or "no plugin for <name>".
  Result<plugins::Plugin*> Plugin(std::string_view name) const;
  // The registry itself.
  PluginTable& Plugins() const { return table_; }

 private:
  PluginTable& table_;
};

// The manager over Registry; always the same object.
Manager& New();

}  // namespace helvox::plugins
