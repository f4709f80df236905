// The command tree: run, and service with install, remove, start, stop and
// restart. Persistent flags --config/-c, --terminal/-t and --level/-l are
// accepted before or after the command names.
#pragma once

#include <string>
#include <vector>

#include "pkg/config/config.hpp"
#include "pkg/svcmgr/svcmgr.hpp"

namespace tarsel::cmd {

// Parses the command line and runs the selected command; returns the exit
// status (fatal entries end the process themselves with 255).
int Execute(int argc, char** argv);

// The flags of one invocation, each with whether it was given.
struct Flags {
  std::string config;
  bool config_given = false;
  bool terminal = false;
  bool terminal_given = false;
  std::string level;
  bool level_given = false;
};

// Hands the logging overrides to the configuration and builds it; a failure
// is a fatal entry "initConfig.NewContext error: %w".
void initConfig(const Flags& flags);

// Passes the configured settings on to the parts that use them.
void ApplySettings();

// The arguments an installed service runs with: "run", the positional
// arguments of install, then "--name=value" for every flag given, in byte
// order of the flag names.
std::vector<std::string> InstallArguments(const std::vector<std::string>& positional,
                                          const Flags& flags);

// The help text of --level, naming the level of a run that no file and no
// --level sets (`builtin_level`, config::BuiltinLogLevel()).
std::string LevelHelp(const std::string& builtin_level);

// The adapter for a new program; without a configuration, one with the
// vendor's name, display name and description.
svcmgr::Service* getService(const svcmgr::Config* config = nullptr);

// The command actions; each returns the exit status.
int RunCommand();
int InstallCommand(const std::vector<std::string>& arguments);
// `service install FILE`: refused, as `run` ignores positional arguments and
// the file would silently go unused; exit status 1.
int RefuseInstallArguments(const std::vector<std::string>& positional);
// `service unit`: prints the unit that `service install` writes, built from
// the same configuration and arguments, without installing anything. For
// packages: `executable` and `working_directory` replace the running
// executable and the current folder; with `root`, the configuration is read
// as on a system below that folder (its folders are created there) and the
// unit names the folders as that system sees them. `name_only` prints the
// unit's file name instead ("oxa.service").
struct UnitOptions {
  std::string executable;
  std::string working_directory;
  std::string root;
  bool name_only = false;
};
int UnitCommand(const std::vector<std::string>& arguments, const UnitOptions& options);
// `offline`: prints the journal of offline decisions as JSON lines and the
// store's size; exit status 1 when the store cannot be read.
int OfflineCommand();
// `journal`: prints the events journal as JSON lines (the objects of the
// wire with "delivered") and one summary line; exit status 1 when the
// journal cannot be read.
int JournalCommand();
// `token add NAME [--tokens FILE]`: makes a token, prints it once and adds its
// line to the tokens file (api.tokens unless FILE is given); `token remove
// NAME [--tokens FILE]` takes it out. Exit status 1 on any failure.
int TokenAddCommand(const std::string& name, const std::string& file);
int TokenRemoveCommand(const std::string& name, const std::string& file);
int RemoveCommand();
int StartCommand();
int StopCommand();
int RestartCommand();

}  // namespace tarsel::cmd
