// The settings this program knows, for the start-up check of the operator's
// files: a key that no part of the program reads is most often a typing
// mistake (`ulr = "https://..."` in [events]), which would otherwise leave the
// setting at its default without a word.
//
// Known are the keys of the built-in profiles (also those nothing reads:
// cron, path.windows, vendor.*) and the list in known_keys.cpp. A part that
// reads a new setting adds its dotted name there; tests check that every
// setting the README's settings table names, and every dotted key the
// sources pass to the settings readers, is in it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace tarsel::config {

// The dotted names, lower case, of the settings read beyond the built-in
// profiles' keys.
std::span<const std::string_view> KnownSettings();

struct UnknownKey {
  std::string key{};   // dotted, as the file spells it ("events.ulr")
  int line = 0;        // in the file; 0 when not known
  std::string hint{};  // a known key one edit away ("events.url"), or ""
};

// The keys of `layer` (leaf values, dotted) that are neither in `builtin`
// nor in KnownSettings(), in the order of the file's lines. Case is ignored.
std::vector<UnknownKey> FindUnknownKeys(const toml::table& layer, const toml::table& builtin);

// True when `a` becomes `b` by one insertion, deletion, substitution or
// swap of two neighbouring characters.
bool OneEditApart(std::string_view a, std::string_view b);

}  // namespace tarsel::config
