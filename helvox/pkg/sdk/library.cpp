#include "helvox/pkg/sdk/library.hpp"

#include <dlfcn.h>

#include <filesystem>

namespace helvox::sdk {

namespace {
std::string LoaderMessage() {
  const char* message = ::dlerror();
  return message ? message : "unknown loader error";
}

// lib/<file name> under the working directory when it exists, else the bare
// file name for the system's search path.
std::string PathToLoad(std::string_view file_name) {
  std::error_code ec;
  std::filesystem::path local = std::filesystem::current_path(ec) / kLocalLibDir / file_name;
  if (!ec && std::filesystem::exists(local, ec)) return local.string();
  return std::string(file_name);
}
}  // namespace

Result<std::shared_ptr<const Library>> Library::Open(std::string_view file_name) {
  std::string path = PathToLoad(file_name);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Errorf("cannot load %s: %s", std::string(file_name), LoaderMessage());
  return std::shared_ptr<const Library>(new Library(std::string(file_name), path, handle));
}

Result<void*> Library::Symbol(const std::string& name) const {
  ::dlerror();  // clear a stale message
  void* address = ::dlsym(handle_, name.c_str());
  if (address == nullptr) {
    return Errorf("cannot resolve %s in %s: %s", name, file_name_, LoaderMessage());
  }
  return address;
}

}  // namespace helvox::sdk
