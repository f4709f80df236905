/*
 * Runs an enrollment as a small state machine over one locked record. Start opens it with an empty
 * result, Continue counts captures and merges their data into that result, and one of the stop
 * methods closes it. Continue, StopWithCredential and StopWithError check the status first and
 * change nothing when no enrollment is running. Readers get a copy through State, so they never
 * hold a reference into the guarded record.
 */
#include "helvox/pkg/scan/scanning.hpp"

#include <algorithm>

namespace helvox::scan {
namespace {

// Appends copies of the present entries of `from` to `to`. An absent entry
// carries nothing worth keeping and cannot be written out as a record.
template <typename T>
void AppendPresent(model::RefList<T>& to, const model::RefList<T>& from) {
  for (const auto& entry : from) {
    if (entry) to.push_back(entry);
  }
}

template <typename T>
bool HasPresent(const model::RefList<T>& list) {
  return std::any_of(list.begin(), list.end(), [](const auto& e) { return e.has_value(); });
}

// Merges by position, so captures of the same detail collect in one element. With one element in
// `into` and three in `from`, the second absent, `into` grows to three and its second stays an
// empty detail.
void MergeFingerprints(model::RefList<model::DataDetail>& into,
                       const model::RefList<model::DataDetail>& from) {
  for (size_t i = 0; i < from.size(); ++i) {
    // `i` rises by one each round, so a single append always makes position `i` exist.
    if (into.size() <= i) into.emplace_back(model::DataDetail{});
    if (!into[i]) into[i].emplace();
    // Skipped only after the slot was made, otherwise later details would move to a lower
    // position.
    if (!from[i]) continue;
    AppendPresent(into[i]->image, from[i]->image);
    into[i]->quality.insert(into[i]->quality.end(), from[i]->quality.begin(),
                            from[i]->quality.end());
  }
}

void MergeData(model::Data& into, const model::Data& from) {
  MergeFingerprints(into.fingerprints, from.fingerprints);
  // Tags have no position to match and aren't compared, so a tag present in two captures is listed
  // twice.
  AppendPresent(into.tags, from.tags);
}

// The result of a running enrollment; Start always makes one, this only
// guards against a record that was put together some other way.
model::ScanningResult& ResultOf(model::Scanning& scan) {
  if (!scan.result) scan.result.emplace();
  return *scan.result;
}

}  // namespace

Error Scanning::Start() {
  std::lock_guard lock(mutex_);
  if (scan_.status == model::SCAN_STATUS_ENROLLING) return ErrAlreadyEnrolling;
  scan_.status = model::SCAN_STATUS_ENROLLING;
  scan_.mode = model::SCAN_MODE_ENROLL;
  scan_.enroll_count = 0;
  scan_.error = model::SCAN_ERROR_NONE;
  scan_.error_detail.clear();
  // Replaces whatever an earlier enrollment left, so its captures can't mix with the new ones.
  scan_.result = model::ScanningResult{model::Data{}, model::Credentials{}};
  return {};
}

Error Scanning::Stop() {
  std::lock_guard lock(mutex_);
  scan_.status = model::SCAN_STATUS_STAND_BY;
  scan_.mode = model::SCAN_MODE_INVALID;
  scan_.enroll_count = 0;
  scan_.error = model::SCAN_ERROR_NONE;
  scan_.error_detail.clear();
  scan_.result.reset();
  return {};
}

Error Scanning::Continue(const model::Data* data) {
  std::lock_guard lock(mutex_);
  if (scan_.status != model::SCAN_STATUS_ENROLLING) return ErrNotStarted;
  // Counts the capture even when it brings no data.
  ++scan_.enroll_count;
  if (data) {
    model::ScanningResult& result = ResultOf(scan_);
    if (!result.data) result.data.emplace();
    MergeData(*result.data, *data);
  }
  return {};
}

Error Scanning::StopWithCredential(const model::Credentials* credentials) {
  std::lock_guard lock(mutex_);
  if (scan_.status != model::SCAN_STATUS_ENROLLING) return ErrNotStarted;
  if (!credentials) return Error::New("can't stop without credential");
  // Checked before the first change, so a refusal leaves the enrollment running. A list holding
  // only absent entries counts as empty.
  if (!HasPresent(credentials->fingerprints) && !HasPresent(credentials->tags)) {
    return Error::New("can't stop without at least one credential");
  }
  model::ScanningResult& result = ResultOf(scan_);
  if (!result.credentials) result.credentials.emplace();
  AppendPresent(result.credentials->fingerprints, credentials->fingerprints);
  AppendPresent(result.credentials->tags, credentials->tags);
  // The count and the merged data stay in the record, so State can still deliver them after
  // success.
  scan_.status = model::SCAN_STATUS_SUCCESS;
  scan_.mode = model::SCAN_MODE_INVALID;
  scan_.error = model::SCAN_ERROR_NONE;
  scan_.error_detail.clear();
  return {};
}

Error Scanning::StopWithError(model::ScanError code, const std::string& detail) {
  std::lock_guard lock(mutex_);
  if (scan_.status != model::SCAN_STATUS_ENROLLING) return ErrNotStarted;
  scan_.status = model::SCAN_STATUS_ERROR;
  scan_.mode = model::SCAN_MODE_INVALID;
  scan_.enroll_count = 0;
  scan_.error = code;
  scan_.error_detail = detail;
  scan_.result.reset();
  return {};
}

model::Scanning Scanning::State() const {
  std::lock_guard lock(mutex_);
  return scan_;
}

}  // namespace helvox::scan
