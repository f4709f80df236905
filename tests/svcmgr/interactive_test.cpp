/*
 * Runs InteractiveFrom over a table of start situations, with the facts passed as arguments, so
 * neither the test's real environment nor its parent process matters.
 */
#include <gtest/gtest.h>

#include "pkg/svcmgr/svcmgr.hpp"

namespace tarsel::svcmgr {
namespace {

TEST(Interactive, OnlyTheProcessSystemdStartedIsManaged) {
  struct Case {
    const char* what;
    const char* exec_pid;
    const char* invocation_id;
    long parent;
    bool terminal;
    bool interactive;
  } cases[] = {
      {"the unit's own process", "4242", "abc", 1, false, false},
      {"a unit's script runs us (newer systemd)", "4000", "abc", 4000, false, true},
      {"a grandchild of a unit", "4000", "abc", 4100, true, true},
      {"a malformed exec pid", "42x", "abc", 1, false, true},
      {"older systemd: started by init with an invocation id", nullptr, "abc", 1, false, false},
      {"older systemd: a unit's descendant", nullptr, "abc", 4000, false, true},
      {"no systemd facts: a shell", nullptr, nullptr, 3000, true, true},
      {"no systemd facts: a daemon under init", nullptr, nullptr, 1, false, false},
      {"no systemd facts: under init with a terminal", nullptr, nullptr, 1, true, true},
      {"empty variables count as absent", "", "", 3000, false, true},
  };
  // Our own pid is 4242 in every case, so exec pid 4242 means managed and 4000 means interactive.
  // A malformed one isn't treated as absent: with parent 1 and an invocation id, absent gives
  // managed but 42x gives interactive.
  for (const auto& c : cases) {
    EXPECT_EQ(InteractiveFrom(c.exec_pid, c.invocation_id, 4242, c.parent, c.terminal),
              c.interactive)
        << c.what;
  }
}

}  // namespace
}  // namespace tarsel::svcmgr
