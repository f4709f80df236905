// Delivery of the journal to the events service: `POST {events.url}/events`
// on a connection of its own (never the prepared one a door waits for), one
// upload at a time, on the uploader's own thread (docs/journal.md). With the
// client's own post, each delivery reports to the events service's
// reachability as "delivery" (an answer: success; none: failure). A thread
// that cannot be made is logged ("journal delivery off") and nothing is sent.
// The thread runs ten steps of niceness below the process: the doors' threads
// get the processor first.
//
// A batch holds the oldest pending events in id order, at most kBatchEvents
// and kBatchBytes of body (an event larger than that alone goes alone). The
// answer 200 with {"accepted": N} confirms every event up to N; anything else,
// or N below the batch's first id - 1, is a failed delivery; N = first id - 1
// confirms nothing and is retried as a failure too; N above the batch's last
// id counts as the last id (warn entry "events service accepted more than was
// sent").
//
// When: `gather` after a new event (unless backing off), at once when the
// service becomes reachable again (ServiceBack, or `reachable` seen turning
// true; the backoff starts over), and after a
// failure with the backoff (health::JitteredBackoff: first_pause, x1.6,
// +-20 %, at most longest_pause). Reachability is looked at every `watch`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "helvox/pkg/core/context.hpp"
#include "helvox/pkg/core/errors.hpp"
#include "pkg/client/http.hpp"
#include "pkg/health/backoff.hpp"
#include "pkg/journal/journal.hpp"

namespace tarsel::journal {

inline constexpr int64_t kBatchEvents = 100;
inline constexpr size_t kBatchBytes = 64 * 1024;

class Uploader {
 public:
  struct Parts {
    std::shared_ptr<Store> store{};  // never null
    // Sends a batch; null: POST {events.url}/events with the client's settings.
    std::function<helvox::Result<client::Answer>(const std::string& body)> post{};
    std::function<bool()> reachable{};               // null: always
    std::function<std::string()> serial{};           // null: the terminal's serial number
    std::function<void(int64_t count)> confirmed{};  // events newly confirmed
    std::chrono::milliseconds first_pause{1000}, longest_pause{60000};
    std::chrono::milliseconds gather{100};
    std::chrono::milliseconds watch{250};
  };

  // Starts the thread; what is pending goes out at once.
  explicit Uploader(Parts parts);
  // Ends the thread; an upload in progress is abandoned at once.
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // A new event was recorded.
  void Wake();
  // The events service can be reached again: deliver now, the backoff starts over.
  void ServiceBack();

 private:
  enum class Outcome { Idle, Delivered, Failed };
  void Run();
  Outcome DeliverOne();
  helvox::Result<client::Answer> Post(const std::string& body);

  Parts parts_;
  helvox::Context ctx_ =
      helvox::Context::Background();  // ends the exchange in progress when the uploader ends
  helvox::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool woken_ = false;
  bool back_ = false;
  bool stopping_ = false;
  health::JitteredBackoff backoff_;
  bool backing_off_ = false;  // the last delivery failed
  std::thread thread_;
};

}  // namespace tarsel::journal
