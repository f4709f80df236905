// What runs between a fatal (or panic) log entry and the end of the process.
//
//   void LeaveHardwareSafe() { ... }     // must not block on anything a
//   helvox::log::SetFatalHook(LeaveHardwareSafe);  // logging thread may hold
#pragma once

namespace helvox::log {

// A function run once a fatal or panic entry has been written, just before
// the process ends (_exit(255), abort), on the thread that wrote the entry.
// The program sets it to leave its hardware safe (the service switches its
// outputs off). It runs once per process: a fatal entry written meanwhile on
// another thread waits for it to finish, one written by the hook itself ends
// the process without running it again. It must not wait for anything a
// thread that writes a fatal entry may hold. nullptr: none (the default).
using FatalHook = void (*)();
void SetFatalHook(FatalHook hook);

}  // namespace helvox::log
