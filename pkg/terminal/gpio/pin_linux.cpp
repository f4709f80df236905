#include "pkg/terminal/gpio/pin_linux.hpp"
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "helvox/pkg/core/thread.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/health/backoff.hpp"
#include "pkg/metrics/metrics.hpp"

namespace tarsel::terminal::gpio {

const helvox::Error ErrPinClosed = helvox::Error::New("gpio pin closed");
const helvox::Error ErrPinParked = helvox::Error::New("gpio pin parked at 0");

namespace {

// The samples of one confirmation window of Listen.
class Window {
 public:
  bool open() const { return open_; }
  void Open(Clock::TimePoint now) {
    open_ = true;
    opened_ = now;
  }
  void Add(bool active) {
    record_.push_back(active ? 1 : 0);
    if (active) ++count_;
  }
  // The limit itself is still inside: with samples exactly 10 ms apart, the one at 100 ms is added
  // and the one at 110 ms closes the window, making twelve samples.
  bool Elapsed(Clock::TimePoint now) const { return open_ && now - opened_ > kListenWindow; }
  bool Confirmed() const { return count_ >= kListenMinActive; }
  void Reset() { *this = Window(); }

  // "OK 10 [1 1 0 ...]" with the given word, ended by a line feed.
  std::string Line(std::string_view word) const {
    // The number counts active samples, not all of them: samples 1 0 1 with the word TIMEOUT give
    // "TIMEOUT 2 [1 0 1]".
    std::string out(word);
    out += " " + std::to_string(count_) + " [";
    for (size_t i = 0; i < record_.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out.push_back(static_cast<char>('0' + record_[i]));
    }
    out += "]\n";
    return out;
  }

 private:
  bool open_ = false;
  Clock::TimePoint opened_;
  int count_ = 0;
  std::vector<uint8_t> record_;
};

// One write per line so that lines of concurrent watches do not mix.
void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void ReportSink::Set(Reports reports) {
  std::lock_guard lock(mu_);
  reports_ = std::move(reports);
}

void ReportSink::Chip(bool open) const {
  std::function<void(bool)> hook;
  {
    std::lock_guard lock(mu_);
    // The hook is copied and called without the mutex, so it may itself call Set. A hook that was
    // just replaced can therefore still receive one last call.
    hook = reports_.chip;
  }
  if (hook) hook(open);
}

void ReportSink::Output(int offset, const helvox::Error& err) const {
  std::function<void(int, const helvox::Error&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = reports_.output;
  }
  if (hook) hook(offset, err);
}

// A switch rather than a table: a pulse's off-switch task may still write
// while a process ends and its static objects are destroyed.
std::string_view ValueName(int value) {
  switch (value) {
    case 0: return "inactive";
    case 1: return "active";
    default: return {};
  }
}

pin::pin(int offset, std::unique_ptr<Line> line, std::shared_ptr<Clock> clock,
         std::shared_ptr<ReportSink> reports)
    : offset_(offset),
      clock_(std::move(clock)),
      reports_(std::move(reports)),
      line_(std::move(line)) {}

helvox::Result<int> pin::Read() {
  std::lock_guard lock(mu_);
  if (closed_) return ErrPinClosed;
  return line_->Get();
}

int pin::EdgeFd() {
  std::lock_guard lock(mu_);
  return closed_ ? -1 : line_->EdgeFd();
}

helvox::Result<std::vector<Edge>> pin::ReadEdges() {
  std::lock_guard lock(mu_);
  if (closed_) return ErrPinClosed;
  return line_->ReadEdges();
}

helvox::Error pin::Write(int value) {
  helvox::Error err = WriteLocked(value);
  // Traced once the line has switched: the line is not held back by its log line.
  helvox::log::Trace().Msgf("Set pin %d %s\n", offset_, std::string(ValueName(value)));
  return err;
}

helvox::Error pin::WriteLocked(int value) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrPinClosed;
  if (parked_) return ErrPinParked;
  return line_->Set(value);
}

helvox::Error pin::Park() {
  helvox::log::Trace().Msgf("Set pin %d %s\n", offset_, std::string(ValueName(0)));
  std::lock_guard lock(mu_);
  if (closed_) return ErrPinClosed;
  // Flag and write share one locked step: a concurrent Write either finishes before the 0 is
  // driven or sees the flag and is refused.
  parked_ = true;
  return line_->Set(0);
}

void pin::Unpark() {
  std::lock_guard lock(mu_);
  // Only lifts the refusal; the line keeps its level until the next write.
  parked_ = false;
}

helvox::Error pin::Blink(const helvox::Context& ctx) {
  if (auto err = Write(1)) return err;
  metrics::CountPulse(offset_);
  auto task = helvox::StartThread("gpio-pulse", [self = shared_from_this(), ctx] {
    ctx.Wait();
    self->SwitchOffAtEnd();
  });
  if (!task) {
    // Without the task nothing would ever switch the line off again: here
    // and now, retried as on the task.
    SwitchOffAtEnd();
    return helvox::Errorf("gpio blink error: %w", task.error());
  }
  task->detach();
  return {};
}

namespace {
// The line is no longer this pin's to switch: given back, or parked at 0 by
// the stop (which drives it to 0 itself and reports its own failure).
bool TakenOver(const helvox::Error& err) {
  return helvox::Is(err, ErrPinClosed) || helvox::Is(err, ErrPinParked);
}
}  // namespace

// Returns silently when the first write succeeds or the pin was taken over. Otherwise it blocks
// its thread until the retries end, and the failure report is followed by exactly one clearing
// report.
void pin::SwitchOffAtEnd() {
  helvox::Error err = Write(0);
  if (!err || TakenOver(err)) return;
  metrics::CountOffSwitchFailure(offset_);
  health::Backoff backoff(kOffRetryFirst, kOffRetryMax);
  auto pause = backoff.Next();
  helvox::log::Error()
      .Err(err)
      .Int("line", offset_)
      .Int("retry_ms", pause.count())
      .Msg("can't switch output off");
  reports_->Output(offset_, err);
  int attempts = 1;
  for (;;) {
    // Waits on the background context because the pulse's own context has normally ended by now
    // and could not time a pause.
    clock_->Sleep(helvox::Context::Background(), pause);
    err = Write(0);
    // The first failed write counts as well: two failures followed by a success log 3 attempts.
    ++attempts;
    if (!err || TakenOver(err)) break;
    pause = backoff.Next();
    helvox::log::Debug().Err(err).Int("line", offset_).Int("retry_ms", pause.count()).Msg(
        "can't switch output off");
  }
  if (!err) {
    helvox::log::Info().Int("line", offset_).Int("attempts", attempts).Msg(
        "output switched off again");
  } else {
    helvox::log::Warn().Err(err).Int("line", offset_).Msg("output taken over while it may be on");
  }
  reports_->Output(offset_, {});
}

ListenResult pin::Listen(const helvox::Context& ctx) {
  Window window;
  bool last_active = false;
  for (;;) {
    // Checked before reading, so an ended context gives 0 even if the line is active at that
    // moment.
    if (ctx.Done()) return {0, {}};
    auto sample = Read();
    // The failed read gives no sample, so the value comes from the one before it, or is 0 if there
    // was none.
    if (!sample.ok()) return {last_active ? 1 : 0, sample.error()};
    last_active = *sample != 1;
    if (last_active && !window.open()) window.Open(clock_->Now());
    // The sample that opens the window is recorded in it, and so is the one that closes it.
    if (window.open()) window.Add(last_active);
    if (window.Elapsed(clock_->Now())) {
      if (window.Confirmed()) {
        PrintLine(window.Line("OK"));
        return {1, {}};
      }
      PrintLine(window.Line("TIMEOUT"));
      // Nothing carries over: the next active sample starts a new window with a count of zero.
      window.Reset();
    }
    clock_->Sleep(ctx, kListenPoll);
  }
}

helvox::Error pin::close() {
  std::unique_ptr<Line> line;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    // Moving the line out under the mutex ensures no operation is using it, and the flag set above
    // keeps Release to a single call.
    line = std::move(line_);
  }
  if (auto err = line->Release()) return helvox::Errorf("pin close error: %w", err);
  return {};
}

bool pin::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace tarsel::terminal::gpio
