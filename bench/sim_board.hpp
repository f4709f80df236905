// The simulated board as the benchmark programs set it up: both code readers
// on pseudo terminals behind the fake sysfs tree, and the service started on
// it as a child process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/sysfs_fixture.hpp"

namespace tarsel::bench {

// The entry reader on USB port path 1.2 (a communication-class port) and the
// exit reader on 1.4 (behind a USB-to-serial converter).
inline void AddBothReaders(testsupport::SysfsFixture& sysfs, testsupport::PtyPair& entry,
                           testsupport::PtyPair& exit) {
  testsupport::UsbReaderSpec entry_spec, exit_spec;
  entry_spec.port_path = "1.2";
  entry_spec.kind = testsupport::SerialKind::CdcAcm;
  entry_spec.node = "ttyACM0";
  entry_spec.node_target = entry.SlavePath();
  exit_spec.port_path = "1.4";
  exit_spec.kind = testsupport::SerialKind::UsbSerial;
  exit_spec.node = "ttyUSB0";
  exit_spec.node_target = exit.SlavePath();
  sysfs.AddUsbReader(entry_spec);
  sysfs.AddUsbReader(exit_spec);
}

// Starts `tarsel run -c config` with its root below `dir`/root and both of
// its outputs in `dir`/service.out; returns its pid.
inline pid_t StartServiceIn(const std::string& tarsel, const std::filesystem::path& config,
                            const std::filesystem::path& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TARSEL_ROOT", (dir / "root").c_str(), 1);
    FILE* out = std::fopen((dir / "service.out").c_str(), "w");
    if (out) {
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
    }
    execl(tarsel.c_str(), tarsel.c_str(), "run", "-c", config.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace tarsel::bench
