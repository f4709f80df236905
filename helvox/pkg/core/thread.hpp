// Threads that are started without exceptions.
//
// std::thread throws std::system_error when the system cannot make a thread
// (EAGAIN under a process or thread limit, ENOMEM); thrown from a reader
// loop or a request it would end the process through std::terminate.
// StartThread turns that into an error value, and keeps exceptions from
// leaving the thread's body (one that does is written to standard error,
// with the thread's name, and ends the thread, not the process).
//
//   auto worker = helvox::StartThread("offline-store", [this] { Work(); });
//   if (!worker) return Errorf("can't start the offline store: %w", worker.error());
//   worker_ = std::move(*worker);
//
// Errors: "can't start thread %s: %s" (the system's reason, e.g. "Resource
// temporarily unavailable").
//
// Tests make thread creation fail through FailThreadsForTest, wherever a
// process limit would.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "helvox/pkg/core/errors.hpp"

namespace helvox {

// Starts `body` on a new thread named `name` (the first 15 bytes are what
// the system shows).
Result<std::thread> StartThread(std::string name, std::function<void()> body);

// The next `count` StartThread calls fail as under a process limit (EAGAIN);
// 0 ends that. For tests; any thread may call it.
void FailThreadsForTest(int count);

}  // namespace helvox
