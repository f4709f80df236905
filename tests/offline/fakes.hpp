// Test doubles of the offline tests: a clock that tests move, a store whose
// writes fail on demand, and the answers of the events service.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "pkg/access/access.hpp"
#include "pkg/model/records.hpp"
#include "pkg/offline/store.hpp"

namespace tarsel::offline::test {

using namespace std::chrono_literals;

// A wall clock at a fixed local time and a monotonic clock beside it, both
// moved by the test: Advance moves both, as time passing; Set moves the wall
// clock alone, as a clock being set.
class SteppingClock : public access::Clock {
 public:
  explicit SteppingClock(access::Time now) : now_(now) {}
  access::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::chrono::steady_clock::time_point Steady() const {
    std::lock_guard lock(mu_);
    return steady_;
  }
  void Advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mu_);
    now_.instant += d;
    steady_ += d;
  }
  void Set(std::chrono::system_clock::duration by) {
    std::lock_guard lock(mu_);
    now_.instant += by;
  }
  // As after a restart of the process: the monotonic clock starts afresh.
  void Reboot() {
    std::lock_guard lock(mu_);
    steady_ = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  }

 private:
  mutable std::mutex mu_;
  access::Time now_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1)};
};

// 2026-03-10 09:00 at UTC+01:00.
inline access::Time MorningOfTheTenth() {
  using namespace std::chrono;
  sys_seconds wall = sys_days{year{2026} / month{3} / day{10}} + hours{9};
  return access::In(wall - hours{1}, hours{1});
}

// A store that passes everything on to another, except writes while `full`
// is set (as on a full disk).
class FullDiskStore : public Store {
 public:
  explicit FullDiskStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> full{false};

  helvox::Error Remember(const Grant& g) override { return full ? Full() : inner_->Remember(g); }
  helvox::Error Forget(std::string_view h) override { return full ? Full() : inner_->Forget(h); }
  helvox::Result<std::optional<Grant>> FindGrant(std::string_view h) override {
    return inner_->FindGrant(h);
  }
  helvox::Result<std::optional<Count>> FindCount(std::string_view h, std::string_view d) override {
    return inner_->FindCount(h, d);
  }
  helvox::Result<int64_t> Record(const JournalEntry& e, const std::optional<Count>& c) override {
    if (full) return Full();
    return inner_->Record(e, c);
  }
  helvox::Result<std::vector<JournalEntry>> Journal() override { return inner_->Journal(); }
  helvox::Error Prune(TimePoint now, std::string_view today, const Limits& l) override {
    return full ? Full() : inner_->Prune(now, today, l);
  }
  helvox::Result<Size> Measure() override { return inner_->Measure(); }
  helvox::Result<std::optional<TimePoint>> HighWater() override { return inner_->HighWater(); }
  helvox::Error SaveHighWater(TimePoint at) override {
    return full ? Full() : inner_->SaveHighWater(at);
  }
  helvox::Result<std::optional<TimePoint>> Latest() override { return inner_->Latest(); }

 private:
  static helvox::Error Full() {
    return helvox::Error::New("can't write the offline database: database or disk is full");
  }
  std::shared_ptr<Store> inner_;
};

// The events service's answers.
inline model::AccessResponse Granted(std::string output = "1") {
  model::AccessResponse r;
  r.Action = model::Action{.Output = std::move(output)};
  return r;
}
inline model::AccessResponse Refused() { return model::AccessResponse{}; }

}  // namespace tarsel::offline::test
