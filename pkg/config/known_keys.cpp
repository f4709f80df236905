#include "pkg/config/known_keys.hpp"

#include <algorithm>
#include <cctype>

namespace tarsel::config {
namespace {

// Grouped by the table that holds them.
constexpr std::string_view kKnown[] = {
    // log (beside the keys of the built-in log table)
    "log.codes",
    // events service
    "events.url", "events.ca_file", "events.prepare", "events.prepare_refresh",
    "events.heartbeat_spread",
    // hardware
    "gpio.chip", "tty.sysfs_root", "tty.dev_dir",
    // local API
    "api.listen", "api.metrics", "api.tls_cert", "api.tls_key", "api.tokens",
    "api.protect_reads",
    // doors
    "controller.doors", "controller.antipassback_code", "controller.entry_input",
    "controller.exit_input", "controller.entry_input_active", "controller.exit_input_active",
    "doors.passage_grace", "doors.sensor_debounce", "doors.sensor_held_after",
    "doors.held_open_after",
    // server address (POST /api/config/network)
    "server.ip", "server.port",
    // offline decisions
    "offline.policy", "offline.window", "offline.max_entries", "offline.unreachable_for",
    "offline.journal_age", "offline.journal_entries", "offline.database",
    // events journal
    "journal.capacity", "journal.upload", "journal.seal_cert", "journal.database",
    // read by the log setup, set by no profile
    "log.file.filepath",
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void CollectLeaves(const toml::table& table, const std::string& prefix,
                   std::vector<std::pair<std::string, const toml::node*>>* out) {
  for (const auto& [key, node] : table) {
    std::string dotted = prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
    if (const toml::table* sub = node.as_table()) {
      CollectLeaves(*sub, dotted, out);
    } else {
      out->emplace_back(dotted, &node);
    }
  }
}

std::vector<std::string> LowerLeaves(const toml::table& table) {
  std::vector<std::pair<std::string, const toml::node*>> leaves;
  CollectLeaves(table, "", &leaves);
  std::vector<std::string> keys;
  for (const auto& leaf : leaves) keys.push_back(Lower(leaf.first));
  return keys;
}

}  // namespace

std::span<const std::string_view> KnownSettings() { return kKnown; }

bool OneEditApart(std::string_view a, std::string_view b) {
  if (a == b) return false;
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  if (a.size() == b.size()) {
    if (a.substr(i + 1) == b.substr(i + 1)) return true;  // one substitution
    return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] &&
           a.substr(i + 2) == b.substr(i + 2);  // two neighbours swapped
  }
  return a.substr(i) == b.substr(i + 1);  // one insertion
}

std::vector<UnknownKey> FindUnknownKeys(const toml::table& layer, const toml::table& builtin) {
  std::vector<std::string> known = LowerLeaves(builtin);
  known.insert(known.end(), std::begin(kKnown), std::end(kKnown));
  std::vector<std::pair<std::string, const toml::node*>> leaves;
  CollectLeaves(layer, "", &leaves);
  std::vector<UnknownKey> unknown;
  for (const auto& [dotted, node] : leaves) {
    std::string lower = Lower(dotted);
    if (std::find(known.begin(), known.end(), lower) != known.end()) continue;
    UnknownKey u{.key = dotted, .line = static_cast<int>(node->source().begin.line)};
    for (const std::string& k : known) {
      if (OneEditApart(lower, k)) {
        u.hint = k;
        break;
      }
    }
    unknown.push_back(std::move(u));
  }
  std::stable_sort(unknown.begin(), unknown.end(),
                   [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; });
  return unknown;
}

}  // namespace tarsel::config
