// Scripted chips, a stepping clock and a log capture for the GPIO tests.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helvox/pkg/log/log.hpp"
#include "pkg/terminal/gpio/clock.hpp"
#include "pkg/terminal/gpio/line_io.hpp"

namespace tarsel::terminal::gpio::fakes {

// What a fake line does and what was done to it.
struct FakeLineState {
  std::mutex mu;
  // Value of the n-th read (from 0); past the end the last value repeats.
  std::vector<int> samples = {1};
  int fail_read_at = -1;  // this read fails with EIO
  helvox::Error set_error;
  // The n-th set (from 0) ends with set_script[n]; past its end, set_error.
  std::vector<helvox::Error> set_script;
  helvox::Error release_error;
  std::function<void(int reads)> after_read;  // runs after every read
  int reads = 0;
  int initial = -1;  // the initial value of an output request
  std::vector<int> sets;  // every set asked for, failed or not
  int level = -1;         // the value of the last set that held
  bool released = false;
};

class FakeLine final : public Line {
 public:
  explicit FakeLine(std::shared_ptr<FakeLineState> s) : s_(std::move(s)) {}

  helvox::Result<int> Get() override {
    std::function<void(int)> hook;
    bool fail = false;
    int value = 0;
    int reads = 0;
    {
      std::lock_guard lock(s_->mu);
      int n = s_->reads++;
      fail = n == s_->fail_read_at;
      value = s_->samples[std::min(static_cast<size_t>(n), s_->samples.size() - 1)];
      hook = s_->after_read;
      reads = s_->reads;
    }
    if (hook) hook(reads);
    if (fail) return Errno(EIO);
    return value;
  }

  helvox::Error Set(int value) override {
    std::lock_guard lock(s_->mu);
    size_t n = s_->sets.size();
    s_->sets.push_back(value);
    helvox::Error err = n < s_->set_script.size() ? s_->set_script[n] : s_->set_error;
    if (!err) s_->level = value;
    return err;
  }

  helvox::Error Release() override {
    std::lock_guard lock(s_->mu);
    s_->released = true;
    return s_->release_error;
  }

 private:
  std::shared_ptr<FakeLineState> s_;
};

// Hands out fake lines; queued errors fail the next requests in turn.
class FakeChip final : public Chip {
 public:
  helvox::Result<std::unique_ptr<Line>> RequestInput(unsigned offset) override {
    return Request(offset, "input");
  }
  helvox::Result<std::unique_ptr<Line>> RequestOutput(unsigned offset, int initial) override {
    auto line = Request(offset, "output");
    if (line.ok()) {
      auto state = LineState(offset);
      std::lock_guard lock(state->mu);
      state->initial = initial;
    }
    return line;
  }
  void Close() override { closed = true; }

  // The state of the line at `offset` (made on first use, so a test can
  // script a line before it is requested).
  std::shared_ptr<FakeLineState> LineState(unsigned offset) {
    std::lock_guard lock(mu_);
    auto& s = lines_[offset];
    if (!s) s = std::make_shared<FakeLineState>();
    return s;
  }

  void FailNextRequest(helvox::Error err) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(err));
  }

  std::vector<std::string> requests;  // "input 70", "output 54", ...
  std::atomic<bool> closed{false};

 private:
  helvox::Result<std::unique_ptr<Line>> Request(unsigned offset, const char* kind) {
    {
      std::lock_guard lock(mu_);
      requests.push_back(std::string(kind) + " " + std::to_string(offset));
      if (!failures_.empty()) {
        auto err = failures_.front();
        failures_.pop_front();
        return err;
      }
    }
    return std::unique_ptr<Line>(std::make_unique<FakeLine>(LineState(offset)));
  }

  std::mutex mu_;
  std::map<unsigned, std::shared_ptr<FakeLineState>> lines_;
  std::deque<helvox::Error> failures_;
};

// Passes on every call to another chip and counts the requests.
class CountingChip final : public Chip {
 public:
  explicit CountingChip(std::shared_ptr<Chip> inner) : inner_(std::move(inner)) {}
  helvox::Result<std::unique_ptr<Line>> RequestInput(unsigned offset) override {
    ++requests;
    return inner_->RequestInput(offset);
  }
  helvox::Result<std::unique_ptr<Line>> RequestOutput(unsigned offset, int initial) override {
    ++requests;
    return inner_->RequestOutput(offset, initial);
  }
  void Close() override { inner_->Close(); }
  std::atomic<int> requests{0};

 private:
  std::shared_ptr<Chip> inner_;
};

// Time stands still except when Listen sleeps: each sleep moves it on by
// exactly the time asked for.
class SteppingClock final : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(const helvox::Context&, std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }

 private:
  std::mutex mu_;
  TimePoint now_{};
};

// Collects log entries at every level while it lives.
class LogCapture {
 public:
  struct Line {
    helvox::log::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };

  LogCapture() : writer_(std::make_shared<Writer>()) {
    helvox::log::SetWriters({writer_});
    helvox::log::SetLevel(helvox::log::Level::Trace);
  }
  ~LogCapture() { helvox::log::ResetToInitial(); }

  std::vector<Line> Lines() const {
    std::lock_guard lock(writer_->mu);
    return writer_->lines;
  }

 private:
  struct Writer final : helvox::log::Writer {
    void Write(const helvox::log::Entry& e) override {
      Line line{e.level, e.message, {}};
      for (const auto& f : e.fields) line.fields[f.key] = f.value;
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    }
    mutable std::mutex mu;
    std::vector<Line> lines;
  };
  std::shared_ptr<Writer> writer_;
};

}  // namespace tarsel::terminal::gpio::fakes
