// The unit file that Install writes, and the encodings its settings need.
//
// systemd reads each setting in its own way: ExecStart= splits quoted words,
// undoes C escapes and expands "%" specifiers and "$" variables; path lists
// (ReadWritePaths=) split quoted words and expand specifiers but not
// variables; single paths (WorkingDirectory=) are taken as they stand, with
// specifiers expanded and no quoting at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::svcmgr {

// One word of an ExecStart= command line: double-quoted, C-escaped, "%" and
// "$" doubled, so systemd hands the program exactly `word`.
std::string ExecWord(std::string_view word);
// The whole ExecStart= value. systemd expands "$" in the arguments (argv[0]
// included) but not in the path of the executable, so the path word keeps
// its "$" as they are; a path with "$" is written in the "@path argv0" form
// so that argv[0] still reads as the path.
std::string ExecLine(std::string_view executable, const std::vector<std::string>& arguments);
// systemd refuses to run an executable whose path holds quotes, backslashes
// or control characters ("Executable name contains special characters").
helvox::Error CheckExecutablePath(std::string_view path);
// One word of a path list (ReadWritePaths=): as ExecWord, "$" left alone.
std::string ListWord(std::string_view word);
// A single absolute path (WorkingDirectory=): "%" doubled, nothing else
// changed. Fails for a path that systemd cannot read back as the same
// folder: relative, with a line break or control character, with leading or
// trailing blanks (stripped by the parser), ending in a backslash (a line
// continuation) or not valid UTF-8.
helvox::Result<std::string> PathValue(std::string_view path);

// The sandbox of the service, one "Key=value" per entry. Tuned for what the
// service does: GPIO chips and serial ports, outbound HTTPS, a local HTTP
// port, and writes only below its configuration, log and data folders (added
// as ReadWritePaths= by the unit text). docs/service.md explains each line.
const std::vector<std::string>& Hardening();

// Seconds without a sign of life after which systemd restarts the service.
inline constexpr int kWatchdogSeconds = 30;

}  // namespace tarsel::svcmgr
