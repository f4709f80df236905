// The logger's working form, made from the table log and the command line's
// --terminal and --level overrides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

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

}  // namespace tarsel::config
