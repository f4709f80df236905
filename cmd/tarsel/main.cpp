#include <malloc.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "cmd/tarsel/cmd/cmd.hpp"

namespace {
// Nothing should throw this far; if something does, say what before aborting
// so that a crash report names its cause.
[[noreturn]] void ReportUncaught() {
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarsel: uncaught exception %s: %s\n", typeid(e).name(), e.what());
    } catch (...) {
      std::fprintf(stderr, "tarsel: uncaught exception of unknown type\n");
    }
  } else {
    std::fprintf(stderr, "tarsel: terminate called without an exception\n");
  }
  std::abort();
}
}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(ReportUncaught);
  // Kernels built with transparent huge pages "always" (Debian's arm64 one
  // among them) back any 2 MiB-aligned stretch of an anonymous mapping with
  // one huge page at its first touch: a thread stack that happens to end on
  // such a boundary then holds 2 MiB for the few KiB it uses. This service
  // has no large working set that huge pages would speed up: small pages
  // only. A refusal (an older kernel) changes nothing else.
  (void)prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  // glibc gives every thread that allocates an arena of its own (up to 8 per
  // core), each keeping its freed memory; this service's threads mostly wait,
  // so two shared arenas cost no contention and keep private memory small.
  // MALLOC_ARENA_MAX in the environment still decides when set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // Large buffers (an events answer of up to 4 MiB, the API's request
  // bodies) get mappings of their own, handed back whole when freed. glibc
  // would raise this threshold after the first such free and keep the next
  // large buffers in the heap, where their pages stay after they are freed;
  // a fixed threshold stops that. MALLOC_MMAP_THRESHOLD_ still decides when set.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A peer that hangs up must end that exchange, not the service.
  std::signal(SIGPIPE, SIG_IGN);
  // The plug-ins are started by the commands that use them (run, devices,
  // capture, enroll), not for --help or the service commands.
  int code = tarsel::cmd::Execute(argc, argv);
  // The heartbeat and the reader loops run on detached threads until the
  // process ends; running static destructors under them could crash an
  // orderly stop. Log lines are written straight to their files, so only
  // the standard streams need flushing.
  std::fflush(nullptr);
  std::_Exit(code);
}
