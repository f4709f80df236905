// What the service counts for monitoring, and its exposition in the text
// format that Prometheus and compatible scrapers read (version 0.0.4), served
// by the local API at GET /metrics (docs/server.md lists every metric).
//
//   metrics::CountCode(door, metrics::Outcome::Granted);       // at the call site
//   std::string text = metrics::Exposition();                 // at scrape time
//
// Counting is one relaxed atomic increment on a fixed slot: every label has a
// small fixed set of values, an enumeration here, so the counters are arrays
// indexed by them and nothing is allocated, locked or looked up by name. A
// scrape reads each counter once, without a lock; counters never go down, so
// the text is consistent enough for rates (a sum may lag its parts by the
// increments made while it is written). States (readers, doors, start time)
// come from the health record at scrape time. Every function may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "helvox/pkg/log/line_counts.hpp"
#include "pkg/health/health.hpp"

namespace tarsel::metrics {

// The setting that serves or hides GET /metrics (default: served).
inline constexpr const char* kEnabledKey = "api.metrics";
void SetEnabled(bool enabled);
bool Enabled();

// What became of a scanned code (label `outcome`: "granted", "refused",
// "error", "antipassback", "offline_granted", "offline_refused", "dropped").
enum class Outcome : uint8_t {
  Granted,         // the events service granted it: the door was released
  Refused,         // answered without a release (no action, or another output)
  Error,           // no usable answer (connection, TLS, time-out, bad answer)
  Antipassback,    // the anti-passback code: output 54 pulsed, nobody asked
  OfflineGranted,  // decided locally while the events service was unreachable
  OfflineRefused,
  Dropped,  // scanned while its door was busy with an earlier code: never decided
  kCount
};

// Why an exchange with the events service failed (label `cause`: "connect",
// "tls", "timeout", "answer").
enum class ExchangeFailure : uint8_t {
  Connect,  // name look-up or TCP connection
  Tls,      // TLS set-up or handshake (certificate refused, ...)
  Timeout,  // a time-out of the exchange
  Answer,   // sending, reading or decoding the answer, or an answer too large
  kCount
};

// How an access request used the prepared connection (label `connection`:
// "prepared", "resent", "new").
enum class PreparedUse : uint8_t {
  Prepared,  // sent on the prepared connection
  Resent,    // the prepared connection closed before the answer: sent again on a new one
  New,       // none was ready: sent on a new connection
  kCount
};

// The relay outputs of the board, by role (label `output`: "antipassback",
// "entry_release", "entry_confirm", "exit_release", "exit_confirm").
enum class Output : uint8_t {
  Antipassback,
  EntryRelease,
  EntryConfirm,
  ExitRelease,
  ExitConfirm,
  kCount
};
// The output on GPIO line `offset`; kCount for a line that is no output.
Output OutputOfLine(int offset);

// The upper bounds of the exchange-duration histogram's buckets, in seconds:
// from a LAN's few milliseconds up to the exchange's 10 s limit.
inline constexpr double kExchangeBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,    2.5,   5,    10};
inline constexpr size_t kExchangeBucketCount = std::size(kExchangeBuckets);

// Counting. Each is one relaxed increment (two for an observation).
void CountCode(health::Door side, Outcome outcome);
void CountPassage(health::Door side, bool confirmed);
void CountReaderDisconnect(health::Door side);
// The passage sensor became active with no release on (door supervision).
void CountPassageWithoutGrant();
// An exit button press that released its side.
void CountExitButtonPress(health::Door side);
// A pulse switched on, or its off-switch failed, on GPIO line `offset`;
// lines that are no output of the board are not counted.
void CountPulse(int offset);
void CountOffSwitchFailure(int offset);
// One exchange with the events service that went to the network, however it ended.
void ObserveExchange(std::chrono::nanoseconds duration);
void CountExchangeFailure(ExchangeFailure cause);
void CountPreparedUse(PreparedUse use);
// A heartbeat (status request) that succeeded or failed; a success also
// becomes the time of the last success.
void CountHeartbeat(bool ok,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Everything counted so far, read once each.
struct Counts {
  static constexpr size_t kSinks = static_cast<size_t>(helvox::log::Sink::kCount);
  uint64_t codes[2][static_cast<size_t>(Outcome::kCount)] = {};  // [side][outcome]
  uint64_t passages[2][2] = {};                                  // [side][confirmed]
  uint64_t reader_disconnects[2] = {};
  uint64_t passages_without_grant = 0;
  uint64_t exit_button_presses[2] = {};                           // [side]
  uint64_t pulses[static_cast<size_t>(Output::kCount)] = {};
  uint64_t off_switch_failures[static_cast<size_t>(Output::kCount)] = {};
  uint64_t exchange_buckets[kExchangeBucketCount + 1] = {};  // not cumulative; last: above 10 s
  uint64_t exchange_count = 0;                               // the sum of the buckets
  uint64_t exchange_sum_ns = 0;
  uint64_t exchange_failures[static_cast<size_t>(ExchangeFailure::kCount)] = {};
  uint64_t prepared_uses[static_cast<size_t>(PreparedUse::kCount)] = {};
  uint64_t heartbeats_ok = 0, heartbeats_failed = 0;
  int64_t last_heartbeat_ok_ms = 0;  // Unix time in milliseconds; 0: none yet
  // Log lines by writer (helvox::log::Sink): written whole, lost or cut short.
  uint64_t log_written[kSinks] = {}, log_failed[kSinks] = {};
};
Counts Read();

// The index of a side in Counts: 0 entry, 1 exit.
inline size_t SideIndex(health::Door side) { return side == health::Door::Exit ? 1 : 0; }

// The whole exposition: the counts, the health record's states, the log's
// line counts and the build.
std::string Exposition();
// The same from given parts (for tests).
std::string Exposition(const Counts& counts, const health::Snapshot& health);

// Every counter back to 0, for tests.
void ResetForTest();

}  // namespace tarsel::metrics
