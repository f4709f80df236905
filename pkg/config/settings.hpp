// Read access to the merged configuration by dotted name, keys matched without
// regard to case:
//
//   auto url = config::GetString("events.url");
//   if (!url) return helvox::Errorf("no events service: %w", url.error());
//   if (helvox::Is(url.error(), config::ErrNoSetting)) ... // absent, not mistyped
//
// Values are those of the last NewContext; reading is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace tarsel::config {

// The cause when a dotted name addresses nothing.
inline const helvox::Error ErrNoSetting = helvox::Error::New("no such setting");

// An immutable view of one configuration.
class Settings {
 public:
  Settings();  // empty
  explicit Settings(std::shared_ptr<const toml::table> table);

  bool Has(std::string_view key) const;
  // "setting %s: no such setting" when absent (wraps ErrNoSetting);
  // "setting %s: expected a string, got integer" and the like on a wrong type.
  helvox::Result<std::string> GetString(std::string_view key) const;
  helvox::Result<int64_t> GetInt(std::string_view key) const;
  helvox::Result<bool> GetBool(std::string_view key) const;
  helvox::Result<std::vector<std::string>> GetStringList(std::string_view key) const;
  // A duration: text for ParseDuration or an integer number of seconds. A
  // value of another type fails as GetString does; a malformed one with
  // ParseDuration's error.
  helvox::Result<std::chrono::seconds> GetDuration(std::string_view key) const;

  const toml::table& Table() const;

 private:
  std::shared_ptr<const toml::table> table_;
};

// The merged configuration of the last NewContext (empty before it).
Settings Current();

inline helvox::Result<std::string> GetString(std::string_view key) {
  return Current().GetString(key);
}
inline helvox::Result<int64_t> GetInt(std::string_view key) { return Current().GetInt(key); }
inline helvox::Result<bool> GetBool(std::string_view key) { return Current().GetBool(key); }
inline helvox::Result<std::vector<std::string>> GetStringList(std::string_view key) {
  return Current().GetStringList(key);
}
inline helvox::Result<std::chrono::seconds> GetDuration(std::string_view key) {
  return Current().GetDuration(key);
}

// "72h", "30m", "45s", "90d" or a bare number of seconds; at most 100 years.
helvox::Result<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace tarsel::config
