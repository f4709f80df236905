#include "helvox/pkg/sdk/library.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "helvox/pkg/log/log.hpp"
#include "helvox/pkg/sdk/elf_names.hpp"

namespace helvox::sdk {

namespace fs = std::filesystem;

namespace {

std::string LoaderMessage() {
  const char* message = ::dlerror();
  return message ? message : "unknown loader error";
}

// lib/<file name> under the working directory when it exists (absolute),
// else nothing.
std::optional<fs::path> LocalPath(std::string_view file_name) {
  std::error_code ec;
  fs::path local = fs::current_path(ec) / kLocalLibDir / file_name;
  if (!ec && fs::exists(local, ec)) return local;
  return std::nullopt;
}

// What the loader knows of a library name, without loading anything.
enum class Known { kLoaded, kOnSystem, kNowhere };

Known Lookup(const std::string& soname) {
  ::dlerror();
  void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) {
    ::dlclose(handle);
    return Known::kLoaded;
  }
  // Found on the search path but not loaded: no error. Not found: an error.
  return ::dlerror() == nullptr ? Known::kOnSystem : Known::kNowhere;
}

// One shared object of a bundle folder.
struct Member {
  std::string path;    // canonical
  std::string soname;  // the file name when the file names none
  std::vector<std::string> needed;
};

// The shared objects of `folder`, by every name they answer to (soname and
// file names, symbolic links included).
std::map<std::string, Member> Scan(const fs::path& folder) {
  std::map<std::string, Member> by_name;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string file_name = entry.path().filename().string();
    if (file_name.find(".so") == std::string::npos || !entry.is_regular_file(ec)) continue;
    fs::path canonical = fs::canonical(entry.path(), ec);
    if (ec) continue;
    auto names = ReadElfNames(canonical.string());
    if (!names.ok()) continue;  // not a library of this machine: never loaded
    Member m{canonical.string(), names->soname.empty() ? file_name : names->soname, names->needed};
    by_name.emplace(file_name, m);
    by_name.emplace(m.soname, m);
  }
  return by_name;
}

// Makes the libraries of a vendor's folder findable by the names the vendor
// library asks for, so that a library needing a sibling (DT_NEEDED) or
// loading one by its bare name at run time gets the copy beside it. The
// loader takes an object already loaded under the asked soname before it
// searches any path, so loading the siblings first by absolute path does it.
// Never loaded from the folder: a name that the process has loaded already
// (one of our own libraries); and, unless the vendor library needs it
// directly or through a sibling, a name that the system provides, so that a
// file in the working directory cannot stand in for a system library that we
// load later.
class Bundle {
 public:
  explicit Bundle(const fs::path& folder) : by_name_(Scan(folder)) {}

  // Loads the siblings of `main` (its own needs first), keeping them loaded.
  void LoadFor(const std::string& main) {
    std::error_code ec;
    std::string main_path = fs::canonical(main, ec).string();
    std::string main_soname;
    for (const auto& [name, m] : by_name_) {
      if (m.path != main_path) continue;
      main_soname = m.soname;
      for (const auto& n : m.needed) LoadNeeded(n);
    }
    for (const auto& [name, m] : by_name_) {
      if (m.path != main_path && m.soname != main_soname && name == m.soname &&
          Lookup(m.soname) == Known::kNowhere) {
        Load(m);
      }
    }
  }

 private:
  void LoadNeeded(const std::string& name) {
    auto it = by_name_.find(name);
    if (it != by_name_.end() && Lookup(name) != Known::kLoaded) Load(it->second);
  }

  void Load(const Member& m) {
    std::lock_guard lock(Mutex());
    if (!Tried().insert(m.path).second) return;
    for (const auto& n : m.needed) {
      auto it = by_name_.find(n);
      if (it != by_name_.end() && Lookup(n) != Known::kLoaded) Load(it->second);
    }
    if (Lookup(m.soname) == Known::kLoaded) return;
    // Kept loaded for good, as every vendor library (see Library::Open).
    if (::dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
      log::Debug().Str("library", m.path).Msgf("can't load bundle library: %s", LoaderMessage());
    }
  }

  // The paths tried once in this process; Load may recurse, hence recursive.
  static std::recursive_mutex& Mutex() {
    static auto* mu = new std::recursive_mutex();
    return *mu;
  }
  static std::set<std::string>& Tried() {
    static auto* tried = new std::set<std::string>();
    return *tried;
  }

  std::map<std::string, Member> by_name_;
};

// A failure to load `file_name` by its bare name that says the library
// itself was not found (rather than a library it needs, or a broken file).
bool NotFound(std::string_view file_name, const std::string& message) {
  std::string prefix = std::string(file_name) + ": cannot open shared object file";
  return message.rfind(prefix, 0) == 0;
}

Error LoadError(std::string_view file_name, const std::string& message, bool local) {
  std::string text = "cannot load " + std::string(file_name) + ": " + message;
  if (local || !NotFound(file_name, message)) return Error::New(text);
  auto detail = std::make_shared<NotInstalled>();
  detail->file_name = std::string(file_name);
  return Error::WithDetail(text, std::move(detail));
}

}  // namespace

Result<std::shared_ptr<const Library>> Library::Open(std::string_view file_name) {
  auto local = LocalPath(file_name);
  std::string path = local ? local->string() : std::string(file_name);
  if (local) Bundle(local->parent_path()).LoadFor(path);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return LoadError(file_name, LoaderMessage(), local.has_value());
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
