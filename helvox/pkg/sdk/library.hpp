// Run-time loading of vendor SDK libraries.
//
// The program never links against a vendor SDK: each driver loads its library
// when its plug-in starts and resolves every function it uses, once, into a
// table of function pointers (see Symbols). A library is looked for first as
// lib/<file name> under the working directory, then by its file name through
// the system's library search path. Missing libraries and symbols are plain
// errors carrying the loader's message, so a driver without its SDK fails to
// start and everything else goes on; a library found nowhere carries
// NotInstalled.
//
// Vendor bundles: a library taken from lib/ may need further libraries of
// that folder (DT_NEEDED) or load them by bare name at run time. Before it is
// loaded, its folder's libraries are loaded by absolute path (the ones it
// needs first), so that the loader finds them as already loaded by their
// soname. A folder library is skipped when a library of that soname is loaded
// already (ours win), and, unless the vendor library needs it through
// DT_NEEDED, when the system provides that soname: a file in the working
// directory never stands in for a library of the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "helvox/pkg/core/errors.hpp"

namespace helvox::sdk {

// The folder below the working directory that is searched first.
inline constexpr std::string_view kLocalLibDir = "lib";

// The detail of the error for a library that is neither in lib/ under the
// working directory nor on the system's search path: not installed, which is
// not a fault of the library.
struct NotInstalled : ErrorDetail {
  std::string file_name;
};

class Library {
 public:
  // Loads `file_name` (e.g. "libdpfpdd.so.3"). When lib/<file_name> exists
  // under the working directory that file is loaded, and a failure to load it
  // is reported as such (no silent fallback to another copy); otherwise the
  // system's search path is used. Error: "cannot load <file name>: <loader
  // message>", with NotInstalled when the file was found nowhere.
  //
  // A loaded library stays mapped until the process ends, also when every
  // Library object is gone: vendor code may leave threads or exit handlers
  // behind that must not run into unmapped code.
  static Result<std::shared_ptr<const Library>> Open(std::string_view file_name);

  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The file name asked for, and the path that was loaded.
  const std::string& FileName() const { return file_name_; }
  const std::string& Path() const { return path_; }

  // The address of an exported symbol. Error: "cannot resolve <name> in
  // <file name>: <loader message>".
  Result<void*> Symbol(const std::string& name) const;

 private:
  Library(std::string file_name, std::string path, void* handle)
      : file_name_(std::move(file_name)), path_(std::move(path)), handle_(handle) {}
  std::string file_name_;
  std::string path_;
  void* handle_;
};

// Fills a function table from a library; the first failure is kept and later
// Bind calls do nothing.
//
//   sdk::Symbols s(*lib);
//   s.Bind("vendor_init", api.init);
//   s.Bind("vendor_exit", api.exit);
//   if (Error err = s.error()) return err;
class Symbols {
 public:
  explicit Symbols(const Library& library) : library_(library) {}

  template <typename Fn>
  void Bind(const std::string& name, Fn*& slot) {
    static_assert(std::is_function_v<Fn>, "bind function pointers only");
    if (error_) return;
    auto symbol = library_.Symbol(name);
    if (!symbol.ok()) {
      error_ = symbol.error();
      return;
    }
    slot = reinterpret_cast<Fn*>(*symbol);
  }

  Error error() const { return error_; }

 private:
  const Library& library_;
  Error error_;
};

// Loads `file_name` and fills a new function table with `bind(symbols,
// &table)`; the table keeps the library in its `library` member.
//
//   void BindAll(sdk::Symbols& s, Api* api) { s.Bind("vendor_init", api->init); }
//   return sdk::LoadTable<Api>("libvendor.so", BindAll);
template <typename Table, typename BindFn>
Result<std::shared_ptr<const Table>> LoadTable(std::string_view file_name, BindFn bind) {
  auto library = Library::Open(file_name);
  if (!library.ok()) return library.error();
  auto table = std::make_shared<Table>();
  table->library = *library;
  Symbols s(**library);
  bind(s, table.get());
  if (Error err = s.error()) return err;
  return std::shared_ptr<const Table>(std::move(table));
}

}  // namespace helvox::sdk
