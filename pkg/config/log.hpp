// The logger's working form, made from the table log and the command line's
// --terminal and --level overrides.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

#include "helvox/pkg/core/errors.hpp"
#include "helvox/pkg/log/log.hpp"

namespace tarsel::config {

struct LogSettings {
  std::vector<std::string> Mode;  // writers in order: "file", "console"
  std::string Level;              // the logger's level name
  struct {
    std::string Level;  // filled from Level when empty; does not filter
  } Console;
  struct {
    std::string Level;      // filled from Level when empty; does not filter
    std::string FileName;   // inside path.linux.log
    std::string FilePath;   // not used
    int64_t MaxSize = 0;    // bytes that trigger a rotation
    int MaxBackups = 0;     // older files kept after a clean-up
    bool Compress = false;  // not used: rotated files are not compressed
  } File;
};

// Replaces the process logger's level and writers (see NewContext). Errors:
// "cannot unmarshal log: %w", "log mode %s, does not exist".
helvox::Error setLogger();

// A copy of the log settings as setLogger left them.
LogSettings CurrentLog();

// A warning of the start-up (a custom file that cannot be read, an unknown
// key) made before the logger has its working form, which would only let
// errors through to standard error: it is kept until setLogger has run.
struct StartupWarning {
  helvox::Error error{};                                     // the field "error", if any
  std::vector<helvox::log::Field> fields{};  // after it, texts or numbers
  std::string message{};
  std::source_location where = std::source_location::current();
};

// Keeps `warning` for WriteStartupWarnings.
void DeferWarning(StartupWarning warning);

// Writes the kept warnings, in the order they were made, through the process
// logger (its level decides whether they reach the log file) and to standard
// error unless a console writer of the logger already shows them there; then
// forgets them. NewContext calls it once the logger has its working form, or
// has kept its initial one after a failure.
void WriteStartupWarnings();

// Writes one console line at warning level to standard error, whatever the
// logger's level and writers (for what must be seen while logging is off).
void WarnOnStandardError(const StartupWarning& warning);

}  // namespace tarsel::config
