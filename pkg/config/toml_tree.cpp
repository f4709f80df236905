/*
 * Searches, merges, edits, decodes, parses and prints toml++ tables. The library compares keys
 * exactly, so lookups here walk the entries with KeyEquals, and writes first adopt the spelling a
 * table already uses; otherwise "Port" and "port" could end up side by side. Dotted names are
 * split and followed table by table. The Decode functions share one rule: an absent key succeeds
 * and leaves the output unchanged, while a wrong type is an error and also changes nothing.
 */
#include "pkg/config/toml_tree.hpp"

#include <limits>
#include <sstream>

namespace tarsel::config {
namespace {

// Folds ASCII letters only and ignores the locale; the bytes of other UTF-8 characters pass
// unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

toml::node* FindChildMutable(toml::table& table, std::string_view key) {
  for (auto&& [k, v] : table) {
    if (KeyEquals(k.str(), key)) return &v;
  }
  return nullptr;
}

// The key of `table` equal to `key` without regard to case, else `key` itself.
std::string ExistingSpelling(const toml::table& table, std::string_view key) {
  for (auto&& [k, v] : table) {
    if (KeyEquals(k.str(), key)) return std::string(k.str());
  }
  return std::string(key);
}

// Copies any node into `table` under `key`, replacing what was there.
void Assign(toml::table& table, const std::string& key, const toml::node& node) {
  // insert_or_assign needs a concrete type, which visit supplies; the value is copied, so the two
  // tables share no nodes.
  node.visit([&](const auto& concrete) { table.insert_or_assign(key, concrete); });
}

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty name gives one empty part. The
// result therefore has at least one element, which ParentFor's use of back() relies on. The views
// point into dotted and must not outlive it.
std::vector<std::string_view> SplitDotted(std::string_view dotted) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = dotted.find('.', start);
    // In "server.ip" the first dot is at 6, giving substr(0, 6), "server"; the next search from 7
    // finds none, and npos as the length takes the rest, "ip".
    parts.push_back(dotted.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The table that holds the last part of `dotted`, created as needed.
toml::table& ParentFor(toml::table& table, std::string_view dotted, std::string& last_key) {
  auto parts = SplitDotted(dotted);
  toml::table* current = &table;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::node* child = FindChildMutable(*current, parts[i]);
    // A value in the way is replaced by an empty table: with server = 5, setting "server.ip" drops
    // the 5.
    if (child == nullptr || !child->is_table()) {
      std::string key = ExistingSpelling(*current, parts[i]);
      current->insert_or_assign(key, toml::table{});
      // The new table was moved into the tree, so its address there has to be fetched; the
      // exact-match get succeeds because key is the spelling just stored.
      child = current->get(key);
    }
    current = child->as_table();
  }
  // If the table holds "Port" and the caller asks for "port", last_key is "Port", so the old entry
  // is overwritten.
  last_key = ExistingSpelling(*current, parts.back());
  return *current;
}

helvox::Error WrongType(std::string_view key, std::string_view expected, const toml::node& n) {
  return helvox::Errorf("'%s' expected %s, got %s", std::string(key), std::string(expected),
                        std::string(TypeName(n)));
}

}  // namespace

bool KeyEquals(std::string_view a, std::string_view b) {
  // Equal sizes are also what keeps b[i] within range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// If keys differ only in case, the first in the table's iteration order wins.
const toml::node* FindChild(const toml::table& table, std::string_view key) {
  for (auto&& [k, v] : table) {
    if (KeyEquals(k.str(), key)) return &v;
  }
  return nullptr;
}

const toml::node* FindPath(const toml::table& table, std::string_view dotted) {
  const toml::table* current = &table;
  const toml::node* node = nullptr;
  for (std::string_view part : SplitDotted(dotted)) {
    if (current == nullptr) return nullptr;
    node = FindChild(*current, part);
    if (node == nullptr) return nullptr;
    // Null when the node is not a table. After the last part that does no harm, but with parts
    // left the next round returns null: for "a.b.c" with a.b = 5, "c" finds no table.
    current = node->as_table();
  }
  return node;
}

// Returns null both for an absent name and for a value that is not a table; use FindPath to tell
// them apart.
const toml::table* FindTable(const toml::table& table, std::string_view dotted) {
  const toml::node* node = FindPath(table, dotted);
  return node ? node->as_table() : nullptr;
}

// Tables merge key by key, while other values, arrays included, are replaced whole. Merging Server
// = {Port = 2} into server = {ip = "x", port = 1} keeps ip and gives port = 2 under the spellings
// of `into`.
void MergeInto(toml::table& into, const toml::table& from) {
  for (auto&& [k, v] : from) {
    toml::node* existing = FindChildMutable(into, k.str());
    if (existing != nullptr && existing->is_table() && v.is_table()) {
      MergeInto(*existing->as_table(), *v.as_table());
      continue;
    }
    Assign(into, ExistingSpelling(into, k.str()), v);
  }
}

void SetPath(toml::table& table, std::string_view dotted, std::string value) {
  std::string key;
  // ParentFor fills key before insert_or_assign reads it, an order that C++17 and later guarantee
  // for a call on a returned object.
  ParentFor(table, dotted, key).insert_or_assign(key, std::move(value));
}

void SetPath(toml::table& table, std::string_view dotted, int64_t value) {
  std::string key;
  ParentFor(table, dotted, key).insert_or_assign(key, value);
}

std::string_view TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "nothing";
  }
}

helvox::Error DecodeText(const toml::table& table, std::string_view key, std::string& out) {
  const toml::node* n = FindChild(table, key);
  if (n == nullptr) return {};
  if (!n->is_string()) return WrongType(key, "a string", *n);
  out = n->as_string()->get();
  return {};
}

helvox::Error DecodeTextList(const toml::table& table, std::string_view key,
                             std::vector<std::string>& out) {
  const toml::node* n = FindChild(table, key);
  if (n == nullptr) return {};
  if (!n->is_array()) return WrongType(key, "a list of strings", *n);
  // Gathered apart so that a bad item leaves out untouched; a valid list replaces the earlier one
  // instead of extending it, and an empty list clears it.
  std::vector<std::string> list;
  for (const toml::node& item : *n->as_array()) {
    if (!item.is_string()) return WrongType(key, "a list of strings", item);
    list.push_back(item.as_string()->get());
  }
  out = std::move(list);
  return {};
}

helvox::Error DecodeInt64(const toml::table& table, std::string_view key, int64_t& out) {
  const toml::node* n = FindChild(table, key);
  if (n == nullptr) return {};
  if (!n->is_integer()) return WrongType(key, "an integer", *n);
  out = n->as_integer()->get();
  return {};
}

helvox::Error DecodeInt(const toml::table& table, std::string_view key, int& out) {
  // Starting from out preserves it when the key is absent: DecodeInt64 leaves wide alone, and the
  // old value is written back.
  int64_t wide = out;
  if (auto err = DecodeInt64(table, key, wide)) return err;
  // Checked before narrowing: 3000000000 fits int64_t but exceeds a 32-bit int's 2147483647, and
  // the cast would yield a different number.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return helvox::Errorf("'%s' out of range: %d", std::string(key), static_cast<long long>(wide));
  }
  out = static_cast<int>(wide);
  return {};
}

helvox::Error DecodeUint32(const toml::table& table, std::string_view key, uint32_t& out) {
  int64_t wide = out;
  if (auto err = DecodeInt64(table, key, wide)) return err;
  // Without this check the cast would turn -1 into 4294967295 and 4294967296 into 0.
  if (wide < 0 || wide > std::numeric_limits<uint32_t>::max()) {
    return helvox::Errorf("'%s' out of range: %d", std::string(key), static_cast<long long>(wide));
  }
  out = static_cast<uint32_t>(wide);
  return {};
}

helvox::Error DecodeBool(const toml::table& table, std::string_view key, bool& out) {
  const toml::node* n = FindChild(table, key);
  if (n == nullptr) return {};
  if (!n->is_boolean()) return WrongType(key, "a boolean", *n);
  out = n->as_boolean()->get();
  return {};
}

// Reports a syntax error as source:line:column: reason. The parse_error handler must come first,
// because that type derives from std::exception and the general handler would lose the position.
helvox::Result<toml::table> ParseTOML(std::string_view text, std::string_view source) {
  try {
    return toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return helvox::Errorf("%s:%d:%d: %s", std::string(source), e.source().begin.line,
                          e.source().begin.column, std::string(e.description()));
  } catch (const std::exception& e) {
    return helvox::Errorf("%s: %s", std::string(source), e.what());
  }
}

// A parsed table holds neither comments nor the original layout, so text that passes through
// ParseTOML and back loses both.
std::string FormatTOML(const toml::table& table) {
  // Clearing these flags has strings written in double quotes with escapes instead of single
  // quotes, and nested tables without indentation.
  constexpr auto flags =
      toml::toml_formatter::default_flags &
      ~(toml::format_flags::allow_literal_strings | toml::format_flags::indentation);
  std::ostringstream out;
  out << toml::toml_formatter(table, flags);
  std::string text = out.str();
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

}  // namespace tarsel::config
