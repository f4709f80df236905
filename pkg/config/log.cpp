#include "pkg/config/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "helvox/pkg/core/json_text.hpp"
#include "helvox/pkg/core/paths.hpp"
#include "helvox/pkg/log/file_writer.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/config/files.hpp"
#include "pkg/config/state.hpp"
#include "pkg/config/toml_tree.hpp"

namespace tarsel::config {
namespace {

namespace hlog = helvox::log;
using helvox::Error;
using helvox::Errorf;

// The table at `key` of `parent`; null when absent, an error when not a table.
helvox::Result<const toml::table*> SubTable(const toml::table& parent, std::string_view key) {
  const toml::node* node = FindChild(parent, key);
  if (node == nullptr) return static_cast<const toml::table*>(nullptr);
  if (!node->is_table()) {
    return Errorf("'%s' expected a table, got %s", std::string(key), std::string(TypeName(*node)));
  }
  // Points into parent, so the caller must keep that table alive; setLogger does so by holding
  // merged.
  return node->as_table();
}

// Keys absent from the table leave the matching fields of s as they were.
Error DecodeFile(const toml::table& file, LogSettings& s) {
  if (auto err = DecodeText(file, "level", s.File.Level)) return err;
  if (auto err = DecodeText(file, "file_name", s.File.FileName)) return err;
  if (auto err = DecodeText(file, "filepath", s.File.FilePath)) return err;
  if (auto err = DecodeInt64(file, "max_size", s.File.MaxSize)) return err;
  if (auto err = DecodeInt(file, "max_backups", s.File.MaxBackups)) return err;
  return DecodeBool(file, "compress", s.File.Compress);
}

// A missing log table is no error: it yields the defaults, with no modes and empty level names.
helvox::Result<LogSettings> DecodeLog(const toml::table& root) {
  LogSettings s;
  auto log = SubTable(root, "log");
  if (!log) return log.error();
  if (*log == nullptr) return s;
  const toml::table& t = **log;
  if (auto err = DecodeTextList(t, "mode", s.Mode)) return err;
  if (auto err = DecodeText(t, "level", s.Level)) return err;
  auto console = SubTable(t, "console");
  if (!console) return console.error();
  if (*console != nullptr) {
    if (auto err = DecodeText(**console, "level", s.Console.Level)) return err;
  }
  auto file = SubTable(t, "file");
  if (!file) return file.error();
  if (*file != nullptr) {
    if (auto err = DecodeFile(**file, s)) return err;
  }
  return s;
}

std::shared_ptr<hlog::Writer> MakeFileWriter(const LogSettings& s, const std::string& path) {
  hlog::FileWriterOptions options;
  options.path = path;
  options.max_size = s.File.MaxSize;
  options.max_backups = s.File.MaxBackups;
  options.owner = hlog::SudoOwner();
  return std::make_shared<hlog::FileWriter>(std::move(options));
}

// The entry of a kept warning, as a writer receives it.
hlog::Entry EntryOf(const StartupWarning& w) {
  hlog::Entry e;
  e.level = hlog::Level::Warn;
  e.time = std::chrono::system_clock::now();
  e.caller = helvox::BaseName(w.where.file_name()) + ":" + std::to_string(w.where.line());
  e.task = hlog::TaskID();
  if (w.error) e.fields.push_back({"error", w.error.Message()});
  for (const auto& f : w.fields) e.fields.push_back(f);
  e.message = w.message;
  return e;
}

void SendThroughLogger(const StartupWarning& w) {
  auto entry = hlog::Warn(w.where);
  if (!entry.enabled()) return;
  if (w.error) entry.Err(w.error);
  for (const auto& f : w.fields) {
    if (f.kind == hlog::Field::Kind::Number) {
      entry.Int(f.key, std::stoll(f.value));
    } else {
      entry.Str(f.key, f.value);
    }
  }
  entry.Msg(w.message);
}

// The level names as the settings accept them, for the message about any other.
constexpr const char* kLevelNames = "trace, debug, info, warn, error, fatal, panic";

}  // namespace

void DeferWarning(StartupWarning warning) {
  detail::State& s = detail::Process();
  std::lock_guard lock(s.mu);
  s.warnings.push_back(std::move(warning));
}

void WarnOnStandardError(const StartupWarning& warning) {
  hlog::ConsoleWriter(STDERR_FILENO).Write(EntryOf(warning));
}

void WriteStartupWarnings() {
  std::vector<StartupWarning> warnings;
  {
    detail::State& s = detail::Process();
    std::lock_guard lock(s.mu);
    warnings.swap(s.warnings);
  }
  const LogSettings settings = CurrentLog();
  const bool console_shows =
      hlog::GetLevel() <= hlog::Level::Warn &&
      std::find(settings.Mode.begin(), settings.Mode.end(), "console") != settings.Mode.end();
  for (const StartupWarning& w : warnings) {
    SendThroughLogger(w);
    if (!console_shows) WarnOnStandardError(w);
  }
}

Error setLogger() {
  auto merged = detail::Get(&detail::State::merged);
  auto settings = DecodeLog(*merged);
  if (!settings) return Errorf("cannot unmarshal log: %w", settings.error());
  LogSettings& s = *settings;

  const Overrides overrides = detail::Get(&detail::State::overrides);
  if (overrides.level && !overrides.level->empty()) s.Level = *overrides.level;
  if (overrides.terminal.value_or(false)) s.Mode.push_back("console");
  if (s.Console.Level.empty()) s.Console.Level = s.Level;
  if (s.File.Level.empty()) s.File.Level = s.Level;
  const std::string file_path = JoinPath(CurrentPaths().Log, s.File.FileName);
  detail::Put(&detail::State::log, s);

  // Each writer sets the level of its own level text as it is made; the
  // logger's level below replaces them, so they do not filter.
  std::vector<std::shared_ptr<hlog::Writer>> writers;
  for (const std::string& mode : s.Mode) {
    if (mode == "file") {
      hlog::SetLevel(hlog::ParseLevel(s.File.Level));
      writers.push_back(MakeFileWriter(s, file_path));
    } else if (mode == "console") {
      hlog::SetLevel(hlog::ParseLevel(s.Console.Level));
      writers.push_back(std::make_shared<hlog::ConsoleWriter>(2));
    } else {
      return Errorf("log mode %s, does not exist", mode);
    }
  }
  if (writers.empty()) return {};
  const hlog::Level level = hlog::ParseLevel(s.Level);
  if (level == hlog::Level::Off) {
    // Said once, where it is seen: the logger itself lets nothing through.
    WarnOnStandardError({.message = fmt::format("log level {} is not one of {}: logging is off",
                                                helvox::QuoteJSON(s.Level), kLevelNames)});
  }
  hlog::SetLevel(level);
  hlog::SetWriters(std::move(writers));
  return {};
}

LogSettings CurrentLog() { return detail::Get(&detail::State::log); }

}  // namespace tarsel::config
