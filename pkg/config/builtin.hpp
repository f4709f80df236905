// The built-in configuration tree, compiled into the program from configs/.
#pragma once

#include <span>
#include <string_view>

namespace tarsel::config {

// The vendor profile chosen when the program was built: the folder of the
// built-in tree that is laid over "default" (CMake: TARSEL_VENDOR_PROFILE).
extern const std::string_view Config;

struct BuiltinFile {
  std::string_view path;  // "default/conf/app.toml"
  std::string_view content;
};

// Every file of the built-in tree, sorted by path.
std::span<const BuiltinFile> BuiltinTree();

}  // namespace tarsel::config
