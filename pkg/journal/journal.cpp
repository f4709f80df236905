/*
 * Holds the process-wide sink behind a mutex; recording copies the shared pointer under the lock
 * and calls the sink outside it, so a concurrent replacement cannot destroy it mid-call.
 */
#include "pkg/journal/journal.hpp"

#include <mutex>

namespace tarsel::journal {
namespace {

std::mutex g_mu;
std::shared_ptr<Sink> g_sink;  // guarded by g_mu

}  // namespace

std::shared_ptr<Sink> Install(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_mu);
  std::swap(g_sink, sink);
  return sink;
}

std::shared_ptr<Sink> Installed() {
  std::lock_guard lock(g_mu);
  return g_sink;
}

void Record(Event event) {
  auto sink = Installed();
  if (!sink) return;
  if (!event.time) event.time = std::chrono::system_clock::now();
  sink->Record(std::move(event));
}

}  // namespace tarsel::journal
