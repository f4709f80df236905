#include "pkg/config/config.hpp"

#include <cstdlib>

#include "helvox/pkg/core/once.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/config/files.hpp"
#include "pkg/config/known_keys.hpp"
#include "pkg/config/log.hpp"
#include "pkg/config/settings.hpp"
#include "pkg/config/state.hpp"
#include "pkg/config/toml_tree.hpp"

namespace tarsel::config {

using helvox::Error;
using helvox::Errorf;
using helvox::Result;

namespace detail {
State& Process() { return helvox::Singleton<State>(); }
}  // namespace detail

namespace {

constexpr std::string_view kDefaultProfile = "default";
constexpr std::string_view kProfileFile = "conf/app.toml";
constexpr std::string_view kCustomFile = "app.toml";

// An empty tree in the environment stands for the compiled-in one, so a caller cannot ask for a
// tree without files.
std::span<const BuiltinFile> TreeOf(const Environment& env) {
  return env.tree.empty() ? BuiltinTree() : env.tree;
}

bool HasFolder(std::span<const BuiltinFile> tree, const std::string& folder) {
  for (const auto& f : tree) {
    // The tree lists files only, so a folder exists when some path lies below it. The added slash
    // keeps "def" from matching "default/conf/app.toml".
    if (f.path.starts_with(folder + "/")) return true;
  }
  return false;
}

const BuiltinFile* FindFile(std::span<const BuiltinFile> tree, const std::string& path) {
  for (const auto& f : tree) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// The conf/app.toml of one folder of the built-in tree.
Result<toml::table> LoadBuiltin(std::span<const BuiltinFile> tree, const std::string& folder) {
  // Checked apart from the file below, so that a misspelt profile name and a profile without
  // conf/app.toml give different messages. Both wrap ErrNotExist.
  if (!HasFolder(tree, folder)) {
    return Errorf("could not open %s dir: %w", folder, Errorf("open %s: %w", folder, ErrNotExist));
  }
  std::string path = JoinPath(folder, kProfileFile);
  const BuiltinFile* file = FindFile(tree, path);
  if (file == nullptr) {
    return Errorf("could not open %s config: %w", folder, Errorf("open %s: %w", path, ErrNotExist));
  }
  auto table = ParseTOML(file->content, path);
  if (!table) return Errorf("cannot load config: %w", table.error());
  return table;
}

// Errors are passed on without context; both callers add "cannot load config".
Result<toml::table> LoadFile(const std::string& path) {
  auto text = ReadSmallFile(path);
  if (!text) return text.error();
  return ParseTOML(*text, path);
}

// One warning per key of an operator's file that nothing reads, with the
// known key one edit away when there is one.
void WarnOfUnknownKeys(const toml::table& layer, const toml::table& builtin,
                       const std::string& path) {
  for (const UnknownKey& u : FindUnknownKeys(layer, builtin)) {
    using Kind = helvox::log::Field::Kind;
    StartupWarning w{.fields = {{"file", path, Kind::Text},
                                {"line", std::to_string(u.line), Kind::Number},
                                {"key", u.key, Kind::Text}},
                     .message = "unknown setting ignored"};
    if (!u.hint.empty()) {
      w.fields.push_back({"hint", "did you mean " + u.hint + "?", Kind::Text});
      w.message = "unknown setting ignored; did you mean " + u.hint + "?";
    }
    DeferWarning(std::move(w));
  }
}

// A custom layer that may be missing or broken: a warning, and start-up goes on.
void MergeOptional(toml::table& merged, const toml::table& builtin, const std::string& path) {
  auto layer = LoadFile(path);
  if (!layer) {
    // A file that is not there is the usual case, not worth a word on the console.
    if (!helvox::Is(layer.error(), ErrNotExist)) {
      DeferWarning({.error = Errorf("cannot load config: %w", layer.error()),
                    .message = "configuration file skipped: the settings of the other files apply"});
    } else {
      helvox::log::Warn().Err(Errorf("cannot load config: %w", layer.error())).Send();
    }
    return;
  }
  WarnOfUnknownKeys(*layer, builtin, path);
  MergeInto(merged, *layer);
}

// Stores a copy, so loadConfig can go on merging into its own table while holders of the published
// one see no change.
void Publish(const toml::table& merged) {
  detail::Put(&detail::State::merged,
              std::shared_ptr<const toml::table>(std::make_shared<const toml::table>(merged)));
}

// The table at `dotted`, null when absent; an error when it is not a table.
Result<const toml::table*> OptionalTable(const toml::table& root, std::string_view dotted) {
  const toml::node* node = FindPath(root, dotted);
  if (node == nullptr) return static_cast<const toml::table*>(nullptr);
  if (!node->is_table()) {
    return Errorf("'%s' expected a table, got %s", std::string(dotted),
                  std::string(TypeName(*node)));
  }
  return node->as_table();
}

Result<PathSettings> DecodePaths(const toml::table& table) {
  PathSettings p;
  for (auto [key, field] : {std::pair{"config", &p.Config},
                            {"sslCert", &p.SSLCert},
                            {"sslKey", &p.SSLKey},
                            {"log", &p.Log},
                            {"data", &p.Data}}) {
    if (auto err = DecodeText(table, key, *field)) return err;
  }
  return p;
}

// Without a vendor table the record is stored empty. A value that fails to decode returns before
// the Put, which leaves the record as NewContext reset it.
Error FillVendor() {
  auto merged = detail::Get(&detail::State::merged);
  auto table = OptionalTable(*merged, "vendor");
  if (!table) return table.error();
  VendorSettings v;
  if (*table != nullptr) {
    const toml::table& t = **table;
    for (auto [key, field] : {std::pair{"vendor", &v.Vendor},
                              {"vendorMainFolder", &v.VendorMainFolder},
                              {"vendorInstallDir", &v.VendorInstallDir},
                              {"productName", &v.ProductName},
                              {"productDisplayName", &v.ProductDisplayName},
                              {"productDescription", &v.ProductDescription},
                              {"productLink", &v.ProductLink}}) {
      if (auto err = DecodeText(t, key, *field)) return err;
    }
  }
  detail::Put(&detail::State::vendor, std::move(v));
  return {};
}

}  // namespace

Environment EnvironmentFromProcess() {
  Environment env;
  if (const char* root = std::getenv("TARSEL_ROOT")) env.root = root;
  return env;
}

// Repeats the first two layers of loadConfig without publishing anything, and ignores a profile or
// tree set in the Environment. It has no way to report failure: a layer that does not load is
// skipped, and without a log table the result is empty.
std::string BuiltinLogLevel() {
  toml::table merged;
  for (const std::string& folder : {std::string(kDefaultProfile), std::string(Config)}) {
    auto layer = LoadBuiltin(BuiltinTree(), folder);
    if (layer) MergeInto(merged, *layer);
  }
  std::string level;
  if (const toml::table* log = FindTable(merged, "log")) (void)DecodeText(*log, "level", level);
  return level;
}

Error loadConfig(const std::string& configFile) {
  const Environment env = detail::Get(&detail::State::environment);
  const auto tree = TreeOf(env);
  const std::string profile = env.profile.empty() ? std::string(Config) : env.profile;

  toml::table merged;
  for (const std::string& folder : {std::string(kDefaultProfile), profile}) {
    auto layer = LoadBuiltin(tree, folder);
    if (!layer) return layer.error();
    MergeInto(merged, *layer);
  }
  Publish(merged);
  if (auto err = configPaths()) return Errorf("cannot config internal paths: %w", err);

  const toml::table builtin = merged;
  MergeOptional(merged, builtin, JoinPath(CurrentPaths().Config, kCustomFile));
  MergeOptional(merged, builtin, JoinPath(env.work_dir, kCustomFile));
  if (!configFile.empty()) {
    auto layer = LoadFile(configFile);
    if (!layer) return Errorf("cannot load config: %w", layer.error());
    WarnOfUnknownKeys(*layer, builtin, configFile);
    MergeInto(merged, *layer);
  }
  Publish(merged);
  if (auto err = configPaths()) return Errorf("cannot config custom paths: %w", err);
  return {};
}

Error configPaths() {
  auto executable = ExecutableDir();
  if (!executable) return Errorf("can't find Executable: %w", executable.error());
  auto merged = detail::Get(&detail::State::merged);
  const toml::node* linux_table = FindPath(*merged, "path.linux");
  if (linux_table == nullptr) return Error::New("no config for linux");
  if (!linux_table->is_table()) {
    return Errorf("cannot unmarshal: %w",
                  Errorf("'linux' expected a table, got %s", std::string(TypeName(*linux_table))));
  }
  auto paths = DecodePaths(*linux_table->as_table());
  if (!paths) return Errorf("cannot unmarshal: %w", paths.error());
  for (std::string* p :
       {&paths->Config, &paths->SSLCert, &paths->SSLKey, &paths->Log, &paths->Data}) {
    *p = Rooted(*p);
  }
  // Set after the loop so the root is not put before it: this is where the program really runs
  // from, even with a simulated board.
  paths->Executable = *executable;
  detail::Put(&detail::State::paths, *paths);
  return {};
}

Result<std::string> createPath(const std::string& path) {
  if (auto err = MakeDirs(path, 0777)) return Errorf("can't create path: %w", err);
  return path;
}

// Without a server table the record keeps its defaults, an empty address and port 0. Both keys
// must decode before it is stored, so a bad port does not leave a new address behind.
Error getServer() {
  auto merged = detail::Get(&detail::State::merged);
  ServerSettings server;
  auto table = OptionalTable(*merged, "server");
  if (!table) return Errorf("cannot unmarshal server: %w", table.error());
  if (*table != nullptr) {
    if (auto err = DecodeText(**table, "ip", server.Ip)) {
      return Errorf("cannot unmarshal server: %w", err);
    }
    if (auto err = DecodeUint32(**table, "port", server.Port)) {
      return Errorf("cannot unmarshal server: %w", err);
    }
  }
  detail::Put(&detail::State::server, std::move(server));
  return {};
}

Error NewContext(const Overrides& overrides) {
  return NewContext(overrides, EnvironmentFromProcess());
}

Error NewContext(const Overrides& overrides, const Environment& environment) {
  {
    detail::State& s = detail::Process();
    std::lock_guard lock(s.mu);
    s.overrides = overrides;
    s.environment = environment;
    s.merged = std::make_shared<const toml::table>();
    s.vendor = {};
    s.paths = {};
    s.log = {};
    s.server = {};
    s.warnings.clear();
  }
  if (auto err = loadConfig(overrides.config_file)) {
    WriteStartupWarnings();
    return Errorf("loadConfig error: %w", err);
  }
  Error logger = setLogger();
  WriteStartupWarnings();
  if (logger) return Errorf("setLogger error: %w", logger);
  if (auto err = FillVendor()) return Errorf("cannot unmarshal vendor: %w", err);
  if (auto err = getServer()) return Errorf("getServer error: %w", err);
  return {};
}

VendorSettings CurrentVendor() { return detail::Get(&detail::State::vendor); }
PathSettings CurrentPaths() { return detail::Get(&detail::State::paths); }
ServerSettings CurrentServer() { return detail::Get(&detail::State::server); }

std::string Root() { return detail::Get(&detail::State::environment).root; }

// Apply it once per path. The entries of CurrentPaths already carry the root, and a second call
// would put it in front again.
std::string Rooted(std::string_view path) {
  std::string root = Root();
  if (root.empty() || !path.starts_with('/')) return std::string(path);
  return JoinPath(root, path);
}

}  // namespace tarsel::config
