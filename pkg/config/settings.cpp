#include "pkg/config/settings.hpp"

#include <charconv>

#include "helvox/pkg/core/json_text.hpp"
#include "pkg/config/state.hpp"
#include "pkg/config/toml_tree.hpp"

namespace tarsel::config {
namespace {

using helvox::Errorf;

helvox::Error Missing(std::string_view key) {
  return Errorf("setting %s: %w", std::string(key), ErrNoSetting);
}

helvox::Error Mistyped(std::string_view key, std::string_view expected, const toml::node& n) {
  return Errorf("setting %s: expected %s, got %s", std::string(key), std::string(expected),
                std::string(TypeName(n)));
}

}  // namespace

Settings::Settings() : table_(std::make_shared<const toml::table>()) {}

// A null pointer becomes an empty table, which lets the lookups dereference table_ without a
// check.
Settings::Settings(std::shared_ptr<const toml::table> table)
    : table_(table ? std::move(table) : std::make_shared<const toml::table>()) {}

const toml::table& Settings::Table() const { return *table_; }

bool Settings::Has(std::string_view key) const { return FindPath(*table_, key) != nullptr; }

helvox::Result<std::string> Settings::GetString(std::string_view key) const {
  const toml::node* n = FindPath(*table_, key);
  if (n == nullptr) return Missing(key);
  if (!n->is_string()) return Mistyped(key, "a string", *n);
  return n->as_string()->get();
}

helvox::Result<int64_t> Settings::GetInt(std::string_view key) const {
  const toml::node* n = FindPath(*table_, key);
  if (n == nullptr) return Missing(key);
  if (!n->is_integer()) return Mistyped(key, "an integer", *n);
  return n->as_integer()->get();
}

helvox::Result<bool> Settings::GetBool(std::string_view key) const {
  const toml::node* n = FindPath(*table_, key);
  if (n == nullptr) return Missing(key);
  if (!n->is_boolean()) return Mistyped(key, "a boolean", *n);
  return n->as_boolean()->get();
}

helvox::Result<std::vector<std::string>> Settings::GetStringList(std::string_view key) const {
  const toml::node* n = FindPath(*table_, key);
  if (n == nullptr) return Missing(key);
  if (!n->is_array()) return Mistyped(key, "a list of strings", *n);
  std::vector<std::string> list;
  for (const toml::node& item : *n->as_array()) {
    // One wrong item fails the whole list, and the error names that item's type: ["a", 1] reports
    // an integer.
    if (!item.is_string()) return Mistyped(key, "a list of strings", item);
    list.push_back(item.as_string()->get());
  }
  return list;
}

helvox::Result<std::chrono::seconds> Settings::GetDuration(std::string_view key) const {
  auto text = GetString(key);
  if (!text.ok()) {
    auto n = GetInt(key);  // a bare number of seconds
    if (!n.ok()) return text.error();
    text = std::to_string(*n);
  }
  return ParseDuration(*text);
}

helvox::Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  std::string_view unit(end, text.data() + text.size() - end);
  int64_t scale = unit.empty() || unit == "s" ? 1
                  : unit == "m"               ? 60
                  : unit == "h"               ? 3600
                  : unit == "d"               ? 86400
                                              : 0;
  // Beyond this, the time arithmetic of the clock (nanoseconds) would wrap.
  constexpr int64_t kLongest = 100LL * 366 * 86400;
  if (ec != std::errc() || n <= 0 || scale == 0 || n > kLongest / scale) {
    return Errorf(
        "want a positive duration of at most 100 years such as \"72h\", \"30m\", \"45s\" or "
        "\"90d\", got %s",
        helvox::QuoteJSON(text));
  }
  return std::chrono::seconds(n * scale);
}

// Values that belong together should come from one Settings object, since the configuration may be
// replaced between two calls.
Settings Current() { return Settings(detail::Get(&detail::State::merged)); }

}  // namespace tarsel::config
