// Port doubles for the reader tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/terminal/tty/serial.hpp"

namespace tarsel::terminal::tty {

// Counts the reads that start on ports it opened, so a test can write the
// next chunk only when the reader waits for it (after its input reset).
// Optionally runs a hook after a read returned.
class ReadGate {
 public:
  void Entered() {
    std::lock_guard lock(mu_);
    ++reads_;
    cv_.notify_all();
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // Waits until `n` reads have started in all; false after 10 s (a hang).
  bool WaitForReads(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ >= n; });
  }
  std::function<void()> after_read;  // set before the capture starts

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int reads_ = 0;
};

class GatedPort : public Port {
 public:
  GatedPort(PortPtr inner, ReadGate* gate) : inner_(std::move(inner)), gate_(gate) {}
  Result<size_t> Read(std::span<char> buffer) override {
    gate_->Entered();
    auto n = inner_->Read(buffer);
    if (gate_->after_read) std::exchange(gate_->after_read, nullptr)();
    return n;
  }
  Error ResetInputBuffer() override { return inner_->ResetInputBuffer(); }
  Result<std::string> ReadWaiting(size_t limit) override { return inner_->ReadWaiting(limit); }
  Error Close() override { return inner_->Close(); }

 private:
  PortPtr inner_;
  ReadGate* gate_;
};

// Opens real ports and puts a gate in front of them.
inline PortOpener GatedOpener(ReadGate* gate) {
  return [gate](const std::string& name, const Mode& mode) -> Result<PortPtr> {
    auto port = OpenPort(name, mode);
    if (!port.ok()) return port.error();
    return PortPtr(std::make_shared<GatedPort>(*port, gate));
  };
}

// A port that is never backed by a device: it records how it was opened and
// whether it was closed.
struct FakePortLog {
  std::mutex mu;
  std::vector<std::string> opened;
  int closed = 0;
};

class FakePort : public Port {
 public:
  explicit FakePort(FakePortLog* log) : log_(log) {}
  Result<size_t> Read(std::span<char>) override { return ErrPortClosed; }
  Error ResetInputBuffer() override { return {}; }
  Error Close() override {
    std::lock_guard lock(log_->mu);
    ++log_->closed;
    return {};
  }

 private:
  FakePortLog* log_;
};

inline PortOpener FakeOpener(FakePortLog* log) {
  return [log](const std::string& name, const Mode&) -> Result<PortPtr> {
    std::lock_guard lock(log->mu);
    log->opened.push_back(name);
    return PortPtr(std::make_shared<FakePort>(log));
  };
}

}  // namespace tarsel::terminal::tty
