// The journal of `tarsel run`: its settings (table "journal",
// docs/journal.md), the store opened at start (a damaged file is kept aside
// and a new store begins), the recorder installed as the process-wide
// journal, the delivery when `journal.upload` is on, and the watch of the
// wall clock.
//
// Start records service_start (with `previousStop`, from a marker written at
// a clean stop) and, when the clock reads earlier than this program's build,
// clock_not_set; Stop records service_stop, writes the marker and ends the
// delivery. Without a store (an error entry "journal disabled") events go
// nowhere and the health report says "disabled"; the doors work either way.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/config/settings.hpp"
#include "pkg/journal/recorder.hpp"

namespace tarsel::journal {

struct Settings {
  int64_t capacity = kDefaultCapacity;  // journal.capacity
  bool upload = false;                  // journal.upload
  std::string seal_cert{};              // journal.seal_cert
  std::string store{};                  // "sqlite:" + journal.database (<data folder>/journal.db)
  std::string marker{};                 // beside the database: journal.stopped
};

// The settings from the configuration; a malformed value keeps its default
// and is logged as a warning.
Settings ReadSettings(const config::Settings& from, const std::string& data_folder);
void SetSettings(Settings settings);
Settings CurrentSettings();

// The file name a damaged journal is renamed to: <file>.damaged-20270104T135931Z.
std::string DamagedName(const std::string& file, TimePoint now);

// The clock watch's test: between two looks at both clocks, the wall clock
// went back when it reads more than a second earlier than the monotonic
// clock's advance says it should; then where it should have been.
std::optional<TimePoint> WentBack(TimePoint wall_before,
                                  std::chrono::steady_clock::time_point mono_before,
                                  TimePoint wall_now,
                                  std::chrono::steady_clock::time_point mono_now);

void Start();
void Stop();

}  // namespace tarsel::journal
