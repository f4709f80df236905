/*
 * Turns the command line into one call of a command function and an exit status, and hands the
 * configuration to the packages that use it. Execute parses first and settles help, usage errors
 * and refused install arguments; then it loads the configuration through initConfig, which ends in
 * ApplySettings, and calls the command that was parsed. The order matters: commands read settings
 * that ApplySettings has stored elsewhere, and the root of `service unit` must be in the
 * environment before the configuration is read. InstallArguments goes the other way and turns
 * parsed flags back into arguments for the installed service.
 */
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "cmd/tarsel/cmd/cmd.hpp"
#include "cmd/tarsel/cmd/fingerprint.hpp"
#include "helvox/pkg/log/log.hpp"
#include "helvox/pkg/plugins/plugin.hpp"
#include "pkg/client/settings.hpp"
#include "pkg/config/network.hpp"
#include "pkg/config/settings.hpp"
#include "pkg/controller/controller.hpp"
#include "pkg/controller/supervision.hpp"
#include "pkg/health/health.hpp"
#include "pkg/journal/service.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/model/code_text.hpp"
#include "pkg/offline/offline.hpp"
#include "pkg/server/api/config/network.hpp"
#include "pkg/server/serve.hpp"
#include "pkg/terminal/gpio/chip_setting.hpp"
#include "pkg/terminal/tty/manager.hpp"
#include "pkg/version.hpp"

namespace tarsel::cmd {
namespace log = helvox::log;
using helvox::Errorf;

namespace {

// Falls back on any error and logs nothing, unlike the two helpers below, which report every error
// except ErrNoSetting.
std::string SettingOr(std::string_view key, std::string fallback = "") {
  auto v = config::GetString(key);
  return v.ok() ? v.value() : fallback;
}

// A true/false setting; a value of another type is logged and ignored.
bool FlagSettingOr(std::string_view key, bool fallback) {
  auto v = config::GetBool(key);
  if (v.ok()) return v.value();
  // An unset flag is the normal case and takes the fallback silently; only a setting that is there
  // but can't be used deserves an entry.
  if (!helvox::Is(v.error(), config::ErrNoSetting)) {
    log::Warn().Err(v.error()).Msg(fallback ? "setting ignored, kept true"
                                            : "setting ignored, kept false");
  }
  return fallback;
}

// A duration setting ("30s", "2m" or a bare number of seconds); nullopt when
// unset, and when malformed (logged).
std::optional<std::chrono::seconds> DurationSetting(std::string_view key) {
  auto d = config::GetDuration(key);
  if (d.ok()) return *d;
  if (!helvox::Is(d.error(), config::ErrNoSetting)) {
    log::Warn().Err(d.error()).Str("setting", std::string(key)).Msg("setting ignored");
  }
  return std::nullopt;
}

// log.codes: "fingerprint" (the default) or "clear", which is said at every
// start while it is on.
void ApplyCodeLogging(const std::string& value) {
  // Only the exact word counts: "Clear" is warned about below and codes stay fingerprinted. The
  // result is passed on when false too, so applying the settings again can switch clear logging
  // off.
  const bool clear = value == "clear";
  model::SetCodesInClear(clear);
  if (clear) {
    log::Warn()
        .Str("setting", model::kCodesKey)
        .Msg("scanned codes are written to the log in clear: a log folder given away holds "
             "working tickets; remove the setting once the reader is debugged");
  } else if (!value.empty() && value != "fingerprint") {
    log::Warn()
        .Str("setting", model::kCodesKey)
        .Str("value", value)
        .Msg("setting ignored: want \"fingerprint\" or \"clear\"; codes are logged by their fingerprint");
  }
}

void PrintHelp(const CLI::App* app) { std::cout << app->help(); }

// The root of `service unit --root`: absolute, without a trailing slash.
std::string UnitRoot(const std::string& given) {
  // Normalizing keeps a trailing slash, so it is cut here: "/srv/img/" becomes "/srv/img", while
  // "/" alone is kept by the size check. UnitCommand appends its own slash when it compares
  // folders with the root and would match nothing if one were left.
  std::string root = std::filesystem::absolute(given).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// A usage line without the positional arguments that a command refuses.
class NoPositionalUsage : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    return "Usage: " + (name.empty() ? app->get_name() : name) + " [OPTIONS]\n";
  }
};

}  // namespace

// Loads the configuration and applies it. Terminal and level override it only when their flag was
// given; otherwise the default in Flags would replace what the configuration says.
void initConfig(const Flags& flags) {
  config::Overrides overrides;
  overrides.config_file = flags.config;
  if (flags.terminal_given) overrides.terminal = flags.terminal;
  if (flags.level_given) overrides.level = flags.level;
  if (helvox::Error err = config::NewContext(overrides)) {
    log::Fatal().Err(Errorf("initConfig.NewContext error: %w", err)).Send();
    std::this_thread::sleep_for(std::chrono::seconds(5));  // fatal entries held back
    return;
  }
  ApplySettings();
}

// Reads the settings from the current configuration and hands them to the packages that act on
// them, so the configuration must be loaded before. It runs ahead of every command that needs the
// configuration and not just `run`: JournalCommand, for one, opens the store named by the journal
// settings stored here. A refused setting is logged and the rest are still applied.
void ApplySettings() {
  client::Settings events;
  events.events_url = SettingOr("events.url");
  events.ca_file = SettingOr("events.ca_file");
  events.prepare = FlagSettingOr("events.prepare", true);
  // Assigned only when there is a usable value, so the default of client::Settings survives an
  // unset or malformed one. "2m" is stored as 120 seconds.
  if (auto refresh = DurationSetting("events.prepare_refresh")) events.prepare_refresh = *refresh;
  events.heartbeat_spread = FlagSettingOr("events.heartbeat_spread", false);
  if (helvox::Error err = client::Configure(events)) {
    log::Error().Err(err).Msg("events service settings refused");
  }
  terminal::gpio::SetChipSetting(SettingOr(terminal::gpio::kChipSettingKey));
  terminal::tty::New()->SetPaths(SettingOr("tty.sysfs_root"), SettingOr("tty.dev_dir"));
  server::SetListenAddress(SettingOr("api.listen", std::string(server::kDefaultListenAddress)));
  server::SetSecurity({
      .tls_cert = SettingOr("api.tls_cert"),
      .tls_key = SettingOr("api.tls_key"),
      .tokens = SettingOr("api.tokens"),
      .protect_reads = FlagSettingOr("api.protect_reads", false),
  });
  metrics::SetEnabled(FlagSettingOr(metrics::kEnabledKey, true));
  controller::SetAntipassbackCode(SettingOr(controller::kAntipassbackKey));
  controller::SetDoorSettings(controller::ReadDoorSettings(config::Current()));
  offline::SetSettings(offline::ReadSettings(config::Current(), config::CurrentPaths().Data));
  journal::SetSettings(journal::ReadSettings(config::Current(), config::CurrentPaths().Data));
  // Without a readable list SetBoardDoors isn't called at all, and the doors stay as the health
  // package has them.
  if (auto doors = config::GetStringList(health::kDoorsKey); doors.ok()) {
    if (helvox::Error err = health::SetBoardDoors(*doors)) {
      log::Warn()
          .Err(err)
          .Str("setting", health::kDoorsKey)
          .Msg("setting ignored, both doors kept");
    }
  }
  ApplyCodeLogging(SettingOr(model::kCodesKey));
  // The API stores a changed server through this callback. SetServer gets the address of the
  // caller's object, which is only sure to exist during the call.
  server::api::config::SetServerStore(
      [](const helvox::model::Network& n) { return config::SetServer(&n); });
}

// Builds the arguments the installed service is started with. Only flags that were given are
// written out, so the others still follow the configuration at each start. `-t --level debug`
// gives run, --level=debug, --terminal=true; an explicit --terminal=false is carried along as
// well. Each flag and its value form one argument.
std::vector<std::string> InstallArguments(const std::vector<std::string>& positional,
                                          const Flags& flags) {
  std::vector<std::string> args = {"run"};
  args.insert(args.end(), positional.begin(), positional.end());
  // Byte order of the flag names: config, level, terminal.
  if (flags.config_given) args.push_back("--config=" + flags.config);
  if (flags.level_given) args.push_back("--level=" + flags.level);
  if (flags.terminal_given)
    args.push_back(std::string("--terminal=") + (flags.terminal ? "true" : "false"));
  return args;
}

std::string LevelHelp(const std::string& builtin_level) {
  return "Log level output (default: log.level of the configuration, \"" + builtin_level +
         "\" when no file sets it)";
}

int Execute(int argc, char** argv) {
  CLI::App app{"Controller for access control", "Controller"};
  // Lets the global flags stand after a subcommand, as in `tarsel run --level debug`. Subcommands
  // inherit this when they are created, so it has to be set before the first add_subcommand.
  app.fallthrough();
  // The parser writes straight into the variables bound to its options, so this one and the other
  // option variables below must live until app.parse has returned.
  Flags flags;
  auto* config_opt =
      app.add_option("-c,--config", flags.config, "config file (default is app.toml)");
  auto* terminal_opt = app.add_flag("-t,--terminal", flags.terminal, "Log output to terminal");
  const std::string level_help = LevelHelp(config::BuiltinLogLevel());
  auto* level_opt = app.add_option("-l,--level", flags.level, level_help);
  app.set_version_flag("--version", VersionLine(),
                       "Print version, vendor profile, build type and source revision");
  // A repeated option is no error and the last one wins: `-l info -l debug` logs at debug.
  for (auto* o : {config_opt, terminal_opt, level_opt}) {
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  // A subcommand's own help doesn't list the options of the root command, so this text is added as
  // a footer. It is written by hand and has to be kept in step with the three options above.
  const std::string persistent =
      "Global flags:\n  -c,--config TEXT   config file (default is app.toml)\n"
      "  -t,--terminal      Log output to terminal\n"
      "  -l,--level TEXT    " + level_help + "\n";

  // Words after `run` land in `ignored` and are never read; without an option to take them the
  // parser would refuse the command line.
  std::vector<std::string> ignored, positional;
  auto* run = app.add_subcommand("run", "Run the program from command line.");
  run->add_option("args", ignored);
  auto* service = app.add_subcommand("service", "Service command to install, uninstall, start...");
  service->alias("s")->alias("svc");
  service->footer(
      "Service Command allows you to install and control the service in this executable.\n"
      "You may need to run this command with administravive privileges.\n\n" +
      persistent);
  auto* install = service->add_subcommand("install", "install as a service");
  // Words after install are taken only to be refused with a clear message
  // (RefuseInstallArguments); its help shows none.
  install->add_option("config", positional)->group("");
  install->formatter(std::make_shared<NoPositionalUsage>());
  auto* remove = service->add_subcommand("remove", "Remove existing service");
  auto* start = service->add_subcommand("start", "Start an installed service");
  auto* stop = service->add_subcommand("stop", "Stop a running service");
  auto* restart = service->add_subcommand("restart", "restart a service");
  // Not in the help: a tool for building packages (docs/service.md).
  UnitOptions unit_options;
  auto* unit = service->add_subcommand("unit", "Print the unit file that install writes");
  unit->group("");
  unit->add_option("--executable", unit_options.executable, "executable path in ExecStart=");
  unit->add_option("--working-directory", unit_options.working_directory,
                   "the service's working directory");
  unit->add_option("--root", unit_options.root,
                   "read the configuration as on a system below this folder");
  unit->add_flag("--name", unit_options.name_only, "print the unit's file name only");
  for (auto* sub : {run, install, remove, start, stop, restart}) sub->footer(persistent);
  FingerprintCommands fingerprint(&app, persistent);
  auto* offline_cmd = app.add_subcommand(
      "offline", "Print the journal of offline decisions (JSON lines) and the store's size");
  offline_cmd->footer(persistent);
  auto* journal_cmd = app.add_subcommand(
      "journal", "Print the events journal (JSON lines) and one summary line");
  journal_cmd->footer(persistent);
  std::string token_name, token_file;
  auto* token_cmd = app.add_subcommand("token", "Add or remove a token of the local API");
  auto* token_add = token_cmd->add_subcommand(
      "add", "Make a token, print it once and add it to the tokens file (api.tokens)");
  auto* token_remove = token_cmd->add_subcommand("remove", "Take a token out of the tokens file");
  for (auto* sub : {token_add, token_remove}) {
    sub->add_option("name", token_name, "the token's name")->required();
    sub->add_option("--tokens", token_file, "the tokens file (default: api.tokens)");
    sub->footer(persistent);
  }

  // Help and version requests arrive as exceptions too. Their types derive from ParseError, so
  // they must be caught before it, or asking for help would end as a usage error with status 1.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints. Its return value is dropped because the parser has a code
    // of its own for each kind of error, while this program returns 1 for all of them.
    app.exit(e);
    log::Error().Err(helvox::Error::New(e.what())).Send();
    return 1;
  }
  // The values alone can't tell a flag that was left out from one given with its default value;
  // the counts can. initConfig and InstallArguments depend on the difference.
  flags.config_given = config_opt->count() > 0;
  flags.terminal_given = terminal_opt->count() > 0;
  flags.level_given = level_opt->count() > 0;

  // A bare call shows the help and returns before any configuration is read, so it works even when
  // the configuration is broken.
  if (!run->parsed() && !service->parsed() && !fingerprint.Parsed() && !offline_cmd->parsed() &&
      !journal_cmd->parsed() && !token_cmd->parsed()) {
    PrintHelp(&app);
    return 0;
  }
  if (install->parsed() && !positional.empty()) return RefuseInstallArguments(positional);
  if (unit->parsed() && !unit_options.root.empty()) {
    // This has to come before initConfig, because the root decides where the configuration is
    // read. A root of "/" means the running system and is turned into an empty string, so that
    // UnitCommand skips cutting the root off its folders.
    unit_options.root = UnitRoot(unit_options.root);
    if (unit_options.root == "/") unit_options.root.clear();
    setenv("TARSEL_ROOT", unit_options.root.c_str(), 1);
  }
  initConfig(flags);
  if (run->parsed()) {
    // Started here, once the log has its configured form, and only for the
    // service: the other commands start the plug-ins they use themselves.
    if (helvox::Error err = helvox::plugins::New().Init()) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
    return RunCommand();
  }
  if (fingerprint.Parsed()) return fingerprint.Run();
  if (offline_cmd->parsed()) return OfflineCommand();
  if (journal_cmd->parsed()) return JournalCommand();
  // The parser marks a parent as parsed along with its subcommand, so `token add` sets both
  // token_add and token_cmd. The subcommands are therefore tested first, and the parent's test
  // catches only a `token` without one.
  if (token_add->parsed()) return TokenAddCommand(token_name, token_file);
  if (token_remove->parsed()) return TokenRemoveCommand(token_name, token_file);
  if (token_cmd->parsed()) {
    PrintHelp(token_cmd);
    return 0;
  }
  // `positional` is empty by now, since any word after install was refused above; only the flags
  // reach the service's arguments.
  if (install->parsed()) return InstallCommand(InstallArguments(positional, flags));
  if (unit->parsed()) return UnitCommand(InstallArguments({}, flags), unit_options);
  if (remove->parsed()) return RemoveCommand();
  if (start->parsed()) return StartCommand();
  if (stop->parsed()) return StopCommand();
  if (restart->parsed()) return RestartCommand();
  // Reached only by `service` without a subcommand.
  PrintHelp(service);
  return 0;
}

}  // namespace tarsel::cmd
