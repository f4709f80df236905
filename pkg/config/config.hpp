// The service's layered configuration.
//
// NewContext builds it once at start-up: the built-in default profile, the
// vendor profile chosen at build time (Config), the custom file app.toml in
// the configuration folder, app.toml in the working directory and the
// --config file, each laid over the ones before it key by key, keys matched
// without regard to case. From the result it fills the records below and
// gives the logger its working form (log.hpp).
//
// Folders are made only by what writes into them: the log writer makes the
// log folder at its first line, SetServer the configuration folder, `service
// install` the folders the unit lets the service write to. Commands that
// write nothing (--help, `service unit`, `devices` with logging off) leave
// the file system as it was, and work for a user who could not create them.
//
// Other settings are read through settings.hpp (config::GetString("events.url")).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "helvox/pkg/core/errors.hpp"
#include "pkg/config/builtin.hpp"

namespace tarsel::config {

// What the command line hands over: each override only when its flag was given.
struct Overrides {
  std::string config_file;           // --config; empty when not given
  std::optional<bool> terminal;      // --terminal
  std::optional<std::string> level;  // --level
};

// Where the service finds its files. The simulated board and the tests point
// the absolute paths elsewhere; the real board leaves everything empty.
struct Environment {
  // Prefixed to every absolute path of path.linux (and to Rooted paths);
  // empty for the real root. Taken from the environment variable TARSEL_ROOT.
  std::string root;
  // Folder of the working-directory app.toml; empty for the current directory.
  std::string work_dir;
  // The vendor profile laid over "default"; empty for Config.
  std::string profile;
  // The built-in tree; empty for the tree compiled into the program.
  std::span<const BuiltinFile> tree;
};

// The environment of this process: root from TARSEL_ROOT, the rest empty.
Environment EnvironmentFromProcess();

// The table vendor.
struct VendorSettings {
  std::string Vendor;
  std::string VendorMainFolder;
  std::string VendorInstallDir;
  std::string ProductName;
  std::string ProductDisplayName;
  std::string ProductDescription;
  std::string ProductLink;
};

// The table path.linux, with the root of the environment applied.
struct PathSettings {
  std::string Executable;  // folder of the running executable
  std::string Config;
  std::string SSLCert;
  std::string SSLKey;
  std::string Log;
  std::string Data;
};

// The table server: the address the local API can change at run time.
struct ServerSettings {
  std::string Ip;
  uint32_t Port = 0;
  friend bool operator==(const ServerSettings&, const ServerSettings&) = default;
};

// Builds the process-wide configuration (see the top of this file). Errors:
// "loadConfig error: %w", "setLogger error: %w", "cannot unmarshal vendor: %w",
// "getServer error: %w". Runs once at start-up, before other threads read it.
helvox::Error NewContext(const Overrides& overrides);
helvox::Error NewContext(const Overrides& overrides, const Environment& environment);

// log.level of the built-in profiles ("default" with the build's vendor
// profile laid over it): the level of a run that neither a configuration file
// nor --level sets. Reads no file.
std::string BuiltinLogLevel();

// The steps of NewContext, on the process-wide configuration.
helvox::Error loadConfig(const std::string& configFile);
// Fills the paths record from path.linux; creates no folder.
helvox::Error configPaths();
// Creates `path` and its missing parents (0777 before the umask); for the
// writers of a folder, just before they write.
helvox::Result<std::string> createPath(const std::string& path);
// Fills the server record from the table server.
helvox::Error getServer();

// Copies of the records; safe from any thread.
VendorSettings CurrentVendor();
PathSettings CurrentPaths();
ServerSettings CurrentServer();

// The root of the environment ("" for the real one) and `path` below it:
// Rooted("/sys/class/tty") is "/tmp/board/sys/class/tty" with root
// "/tmp/board"; relative paths are returned unchanged.
std::string Root();
std::string Rooted(std::string_view path);

}  // namespace tarsel::config
