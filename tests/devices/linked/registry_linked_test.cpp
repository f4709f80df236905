// This program names no plug-in: whatever is in the registry got there by the
// plug-ins' own static initialisers, which only run when the linker kept their
// objects. Keep it that way: referring to a plug-in here would pull its object
// in and hide a build that drops the others.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "helvox/pkg/plugins/plugin.hpp"

namespace helvox::plugins {
namespace {

// Every plug-in the library carries. Add a name here with each new plug-in.
const std::set<std::string> kExpectedPlugins = {
    "dp",
    "dpExtractor",
    "suprema",
};

TEST(LinkedRegistry, HoldsEveryPluginBeforeMain) {
  std::set<std::string> registered;
  for (const auto& [name, plugin] : Registry()) {
    registered.insert(name);
    ASSERT_NE(plugin, nullptr) << name;
    EXPECT_EQ(plugin->Details().name, name);
  }
  EXPECT_EQ(registered, kExpectedPlugins);
}

}  // namespace
}  // namespace helvox::plugins
