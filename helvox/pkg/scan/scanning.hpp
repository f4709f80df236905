// The scan session: progress and outcome of one multi-capture operation (the
// enrollment of a fingerprint from several captures).
//
// One `model::Scanning` record sits behind a lock; every operation runs
// entirely under it, so the owner's threads and a polling reader can share one
// session. The session owns copies of everything it collects.
#pragma once

#include <mutex>
#include <string>

#include "helvox/model/records.hpp"
#include "helvox/pkg/core/errors.hpp"

namespace helvox::scan {

inline const Error ErrAlreadyEnrolling = Error::New("scan is already enrolling");
inline const Error ErrNotStarted = Error::New("scan has not been started");

// A new session holds the empty record: mode SCAN_MODE_INVALID, status
// SCAN_STATUS_INVALID, error SCAN_ERROR_INVALID, count 0, no result.
//
// Transitions (a refused one leaves the record untouched):
//   Start                 any status but ENROLLING -> ENROLLING (fresh result)
//   Continue              ENROLLING -> ENROLLING (count + 1, data merged)
//   StopWithCredential    ENROLLING -> SUCCESS (credentials appended)
//   StopWithError         ENROLLING -> ERROR (code and detail kept, result removed)
//   Stop                  any -> STAND_BY (result removed)
class Scanning {
 public:
  Scanning() = default;
  Scanning(const Scanning&) = delete;
  Scanning& operator=(const Scanning&) = delete;

  // Begins an enrollment; ErrAlreadyEnrolling while one is running.
  Error Start();
  // Puts the session to stand-by from any state; always succeeds.
  Error Stop();
  // Counts one capture and merges `data` (may be null) into the result:
  // fingerprint details by position, tag details appended whole.
  Error Continue(const model::Data* data);
  Error Continue(const model::Ref<model::Data>& data) { return Continue(data ? &*data : nullptr); }
  // Ends the enrollment successfully with the fingerprints and tags of
  // `credentials` (passwords are ignored); at least one of them is needed.
  Error StopWithCredential(const model::Credentials* credentials);
  Error StopWithCredential(const model::Ref<model::Credentials>& credentials) {
    return StopWithCredential(credentials ? &*credentials : nullptr);
  }
  // Ends the enrollment with an error code and its detail text.
  Error StopWithError(model::ScanError code, const std::string& detail);
  // A deep copy of the record, taken under the lock.
  model::Scanning State() const;

 private:
  mutable std::mutex mutex_;
  model::Scanning scan_;
};

}  // namespace helvox::scan
