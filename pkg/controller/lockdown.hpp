// Lockdown: while it is on, nobody is let in. Every code on the entry side is
// refused without asking the events service (decision "refused", reason
// "lockdown"), and so is a release of the entry side that no code asked for
// (a remote open, an exit button wired to the entry side): controler::Release
// answers ErrLockedDown. The exit side keeps working: people must be able to
// leave.
//
// The state is kept in the file "lockdown" of the data folder (0600; "on" or
// "off" and a line end), written before it takes effect, so a restart keeps
// it. A file that cannot be read or holds anything else reads as on (an
// error entry says so): a lockdown is never lost by accident, and the exit
// works either way.
//
// The health report's member "lockdown" and the gauge tarsel_lockdown show it.
// Safe from any thread.
#pragma once

#include <string>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::controller {

// The file name inside the data folder.
inline constexpr const char* kLockdownFile = "lockdown";

// Reads the stored state from `folder`/lockdown (missing: off) and makes
// `folder` where SetLockdown stores it. Logs a file that reads as on by fault.
void LoadLockdown(const std::string& folder);

bool LockedDown();

// Stores `on` and then applies it. When it cannot be stored: a lockdown is
// applied all the same (it then ends with a restart), an end of lockdown is
// not (the stored "on" would come back with a restart); either way the error
// ("can't store the lockdown: %w") is returned.
helvox::Error SetLockdown(bool on);

}  // namespace tarsel::controller
