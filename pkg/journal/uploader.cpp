/*
 * Sends the journal store's pending events to the events service from one background thread. Run
 * decides when to send, DeliverOne builds, posts and confirms one batch, and Post does the
 * exchange. Other threads reach this one by raising a flag under mu_ and notifying wake_; the
 * backoff state is used by the delivery thread alone once it runs. Progress is kept in the store,
 * which is asked for the events after its last confirmed id, so a failed batch needs no undoing
 * here.
 */
#include "pkg/journal/uploader.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "helvox/pkg/core/thread.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/client/serial.hpp"
#include "pkg/client/settings.hpp"
#include "pkg/health/reachability.hpp"
#include "pkg/journal/wire.hpp"

namespace tarsel::journal {
namespace log = helvox::log;
using Clock = std::chrono::steady_clock;

Uploader::Uploader(Parts parts)
    : parts_(std::move(parts)),
      backoff_({.initial = parts_.first_pause, .max = parts_.longest_pause}) {
  // Must be set before the thread starts, because Run delivers at once and Post reads ctx_.
  std::tie(ctx_, cancel_) = helvox::WithCancel(helvox::Context::Background());
  auto thread = helvox::StartThread("journal-upload", [this] { Run(); });
  if (thread.ok()) {
    thread_ = std::move(*thread);
  } else {
    log::Error().Err(thread.error()).Msg("journal delivery off");
  }
}

Uploader::~Uploader() {
  {
    // Set under the lock so that Run can't miss it between testing stopping_ and starting to wait.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Ends an exchange that Post runs under ctx_; without it join would wait for that exchange to
  // finish by itself.
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void Uploader::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  wake_.notify_all();
}

void Uploader::ServiceBack() {
  {
    std::lock_guard lock(mu_);
    back_ = true;
  }
  wake_.notify_all();
}

namespace {

// The doors come first: the delivery thread yields the processor to them
// (ten steps of niceness below the process; Linux gives each thread its own).
void YieldToTheDoors() {
  auto tid = static_cast<id_t>(::gettid());
  // getpriority can return -1 as a real niceness, so an error shows in errno alone. A niceness of
  // 0 becomes 10, and 12 becomes 19, the highest there is.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, std::min(nice + 10, 19));
}

}  // namespace

// The loop holds mu_ except while it delivers or waits, so the reachable callback must not call
// Wake or ServiceBack, which lock mu_ too. A flag raised during a delivery stays set and is taken
// on the next turn.
void Uploader::Run() {
  YieldToTheDoors();
  auto reachable = [this] { return !parts_.reachable || parts_.reachable(); };
  bool was_reachable = reachable();
  Clock::time_point due = Clock::now();  // what is pending goes out at once
  std::unique_lock lock(mu_);
  while (!stopping_) {
    bool now_reachable = reachable();
    if (back_ || (now_reachable && !was_reachable)) {
      back_ = false;
      backoff_.Reset();  // the service is back: start over
      backing_off_ = false;
      due = Clock::now();
    }
    was_reachable = now_reachable;
    if (woken_) {
      woken_ = false;
      // The earlier time wins, so a stream of events can't put the delivery off: with a gather of
      // 100 ms, events at 0 and 60 ms both go out at 100. While backing off a wake changes
      // nothing, as the retry reads the store afresh.
      if (!backing_off_) due = std::min(due, Clock::now() + parts_.gather);
    }
    if (Clock::now() < due) {
      // The cap at watch keeps reachability looked at even when due is time_point::max().
      wake_.wait_until(lock, std::min(due, Clock::now() + parts_.watch));
      continue;
    }
    lock.unlock();
    Outcome outcome = DeliverOne();
    lock.lock();
    if (outcome == Outcome::Failed) {
      backing_off_ = true;
      due = Clock::now() + backoff_.Next();
    } else {
      backing_off_ = false;
      backoff_.Reset();
      // More may be pending after a delivered batch, so the next one follows at once, until a turn
      // finds nothing and is Idle.
      due = outcome == Outcome::Delivered ? Clock::now() : Clock::time_point::max();
    }
  }
}

helvox::Result<client::Answer> Uploader::Post(const std::string& body) {
  if (parts_.post) return parts_.post(body);
  client::HttpClient http = client::newClient();
  http.ctx = ctx_;
  http.count_prepared_use = false;
  auto answer = client::sendRequestForAnswer(http, http.settings->events_url + "/events", "POST",
                                             body, "application/json");
  if (ctx_.Done()) return answer;  // ended by us: says nothing about the service
  if (answer.ok()) {
    health::ReportEventsSuccess("delivery");
  } else {
    health::ReportEventsFailure("delivery", answer.error());
  }
  return answer;
}

Uploader::Outcome Uploader::DeliverOne() {
  const Store& store = *parts_.store;
  auto summary = parts_.store->Summarize();
  auto batch = summary.ok() ? parts_.store->After(summary->delivered_up_to, kBatchEvents)
                            : helvox::Result<std::vector<Entry>>(summary.error());
  if (!batch.ok()) {
    log::Error().Err(batch.error()).Msg("can't deliver the journal");
    return Outcome::Failed;
  }
  if (batch->empty()) return Outcome::Idle;
  TimePoint now = std::chrono::system_clock::now();
  std::string serial;
  if (parts_.serial) {
    serial = parts_.serial();
  } else {
    auto s = client::getSerie();
    serial = s.ok() ? *s : std::string(client::kNoSerial);
  }
  std::vector<std::string> events;
  size_t bytes = BatchJSON(serial, store.Journal(), {}).size();
  for (const auto& e : *batch) {
    std::string json = EventJSON(e, SentLate(e, now));
    // The size starts with the empty envelope and counts a comma per event. The first event skips
    // the test: one of 70000 bytes exceeds the limit of 65536 and would otherwise block all those
    // behind it.
    if (!events.empty() && bytes + json.size() + 1 > kBatchBytes) break;
    bytes += json.size() + 1;
    events.push_back(std::move(json));
  }
  const int64_t first = batch->front().id;
  const int64_t last = (*batch)[events.size() - 1].id;
  auto answer = Post(BatchJSON(serial, store.Journal(), events));
  auto failed = [&](const helvox::Error& err) {
    if (ctx_.Done()) return Outcome::Failed;  // the uploader ends: nothing to report
    log::Warn()
        .Err(err)
        .Int("first_id", first)
        .Int("last_id", last)
        .Msg("can't deliver the journal");
    return Outcome::Failed;
  };
  if (!answer.ok()) return failed(answer.error());
  if (answer->status != 200) {
    return failed(helvox::Errorf("the events service answered %d", answer->status));
  }
  auto accepted = ParseAccepted(answer->body);
  if (!accepted.ok()) return failed(helvox::Errorf("answer: %w", accepted.error()));
  // An answer of 4 to a batch from 5 confirms nothing; taken as delivered, the same batch would go
  // out again without a pause.
  if (*accepted < first) {
    return failed(helvox::Errorf("the events service accepted up to %d of a batch from %d",
                                 static_cast<int>(*accepted), static_cast<int>(first)));
  }
  // For a batch of 5 to 9 an answer of 12 becomes 9, so that event 10, not sent yet, isn't
  // confirmed.
  if (*accepted > last) {
    log::Warn()
        .Int("accepted", *accepted)
        .Int("last_id", last)
        .Msg("events service accepted more than was sent");
    *accepted = last;
  }
  if (helvox::Error err = parts_.store->Confirm(*accepted)) {
    log::Error().Err(err).Msg("can't deliver the journal");
    return Outcome::Failed;
  }
  log::Debug().Int("first_id", first).Int("accepted", *accepted).Msg("journal delivered");
  // Counted from the ids: a batch from 5 accepted up to 7 reports 3.
  if (parts_.confirmed) parts_.confirmed(*accepted - first + 1);
  return Outcome::Delivered;
}

}  // namespace tarsel::journal
