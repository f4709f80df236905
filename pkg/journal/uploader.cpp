#include "pkg/journal/uploader.hpp"

#include <pthread.h>

#include <algorithm>
#include <random>

#include "helvox/pkg/core/thread.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/client/serial.hpp"
#include "pkg/client/settings.hpp"
#include "pkg/journal/wire.hpp"

namespace tarsel::journal {
namespace log = helvox::log;
using Clock = std::chrono::steady_clock;

Uploader::Uploader(Parts parts) : parts_(std::move(parts)) {
  auto thread = helvox::StartThread("journal-upload", [this] { Run(); });
  if (!thread) {
    // The events stay in the journal until a start that can upload them.
    log::Error().Err(thread.error()).Msg("can't start the journal's upload");
    return;
  }
  thread_ = std::move(*thread);
}

Uploader::~Uploader() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Uploader::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  wake_.notify_all();
}

// The jittered exponential backoff: first_pause, x1.6 each time up to
// longest_pause, each +-20 %.
std::chrono::milliseconds Uploader::NextPause() {
  static thread_local std::minstd_rand random(std::random_device{}());
  pause_ = pause_.count() == 0
               ? parts_.first_pause
               : std::min(parts_.longest_pause,
                          std::chrono::milliseconds(static_cast<int64_t>(pause_.count() * 1.6)));
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  return std::chrono::milliseconds(static_cast<int64_t>(pause_.count() * jitter(random)));
}

void Uploader::Run() {
  auto reachable = [this] { return !parts_.reachable || parts_.reachable(); };
  bool was_reachable = reachable();
  Clock::time_point due = Clock::now();  // what is pending goes out at once
  std::unique_lock lock(mu_);
  while (!stopping_) {
    bool now_reachable = reachable();
    if (now_reachable && !was_reachable) {
      pause_ = std::chrono::milliseconds(0);  // the service is back: start over
      due = Clock::now();
    }
    was_reachable = now_reachable;
    if (woken_) {
      woken_ = false;
      if (pause_.count() == 0) due = std::min(due, Clock::now() + parts_.gather);
    }
    if (Clock::now() < due) {
      wake_.wait_until(lock, std::min(due, Clock::now() + parts_.watch));
      continue;
    }
    lock.unlock();
    Outcome outcome = DeliverOne();
    lock.lock();
    if (outcome == Outcome::Failed) {
      auto pause = NextPause();
      due = Clock::now() + pause;
    } else {
      pause_ = std::chrono::milliseconds(0);
      due = outcome == Outcome::Delivered ? Clock::now() : Clock::time_point::max();
    }
  }
}

helvox::Result<client::Answer> Uploader::Post(const std::string& body) {
  if (parts_.post) return parts_.post(body);
  client::HttpClient http = client::newClient();
  return client::sendRequestForAnswer(http, http.settings->events_url + "/events", "POST", body,
                                      "application/json");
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
    if (!events.empty() && bytes + json.size() + 1 > kBatchBytes) break;
    bytes += json.size() + 1;
    events.push_back(std::move(json));
  }
  const int64_t first = batch->front().id;
  const int64_t last = (*batch)[events.size() - 1].id;
  auto answer = Post(BatchJSON(serial, store.Journal(), events));
  auto failed = [&](const helvox::Error& err) {
    log::Warn().Err(err).Int("first_id", first).Int("last_id", last).Msg("can't deliver the journal");
    return Outcome::Failed;
  };
  if (!answer.ok()) return failed(answer.error());
  if (answer->status != 200) {
    return failed(helvox::Errorf("the events service answered %d", answer->status));
  }
  auto accepted = ParseAccepted(answer->body);
  if (!accepted.ok()) return failed(helvox::Errorf("answer: %w", accepted.error()));
  if (*accepted < first) {
    return failed(helvox::Errorf("the events service accepted up to %d of a batch from %d",
                                 static_cast<int>(*accepted), static_cast<int>(first)));
  }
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
  if (parts_.confirmed) parts_.confirmed(*accepted - first + 1);
  return Outcome::Delivered;
}

}  // namespace tarsel::journal
