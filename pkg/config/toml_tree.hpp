// Case-insensitive access to TOML tables: lookup by dotted name, layered
// merging and typed decoding. Keys keep the spelling they were first given.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::config {

// ASCII comparison without regard to case.
bool KeyEquals(std::string_view a, std::string_view b);

// The child of `table` whose key equals `key` without regard to case, or null.
const toml::node* FindChild(const toml::table& table, std::string_view key);
// The node a dotted name ("server.ip") addresses through nested tables, or null.
const toml::node* FindPath(const toml::table& table, std::string_view dotted);
// The table a dotted name addresses; null when absent or not a table.
const toml::table* FindTable(const toml::table& table, std::string_view dotted);

// Lays `from` over `into`: a key of `from` replaces the key of `into` that
// equals it without regard to case (keeping the spelling of `into`), tables
// on both sides are merged key by key, everything else is replaced whole.
void MergeInto(toml::table& into, const toml::table& from);

// Sets the value at a dotted name, creating the tables on the way; a value
// that is not a table on the way is replaced by a table.
void SetPath(toml::table& table, std::string_view dotted, std::string value);
void SetPath(toml::table& table, std::string_view dotted, int64_t value);

// "string", "integer", "boolean", "table", ...
std::string_view TypeName(const toml::node& node);

// Decoders for record fields. Each leaves `out` as it is when `key` is absent
// from `table` and fails with "'key' expected ..., got ..." on a wrong type.
helvox::Error DecodeText(const toml::table& table, std::string_view key, std::string& out);
helvox::Error DecodeTextList(const toml::table& table, std::string_view key,
                             std::vector<std::string>& out);
helvox::Error DecodeInt64(const toml::table& table, std::string_view key, int64_t& out);
helvox::Error DecodeInt(const toml::table& table, std::string_view key, int& out);
helvox::Error DecodeUint32(const toml::table& table, std::string_view key, uint32_t& out);
helvox::Error DecodeBool(const toml::table& table, std::string_view key, bool& out);

// Parses TOML text; `source` names it in the error ("path:line:column: what").
helvox::Result<toml::table> ParseTOML(std::string_view text, std::string_view source);
// Writes a table as TOML text: double-quoted strings, no indentation.
std::string FormatTOML(const toml::table& table);

}  // namespace tarsel::config
