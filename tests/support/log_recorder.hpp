// Records the entries of the process logger while a test runs.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helvox/pkg/log/log.hpp"

namespace tarsel::testsupport {

struct LoggedEntry {
  helvox::log::Level level;
  std::vector<helvox::log::Field> context;  // the logger copy's fields, in order
  std::vector<helvox::log::Field> fields;
  std::string message;
  std::chrono::system_clock::time_point time{};  // when it was logged
  long task = 0;                                 // the thread that logged it

  // The value of a context field or field, if present.
  std::optional<std::string> Get(const std::string& key) const;
};

// Installs itself as the only writer at `level`; restores the start-up logger
// when destroyed.
class LogRecorder : public helvox::log::Writer {
 public:
  static std::shared_ptr<LogRecorder> Install(helvox::log::Level level = helvox::log::Level::Trace);
  ~LogRecorder() override;

  void Write(const helvox::log::Entry& entry) override;

  std::vector<LoggedEntry> Entries() const;
  // Entries with this message.
  std::vector<LoggedEntry> WithMessage(const std::string& message) const;
  // Entries at this level.
  std::vector<LoggedEntry> AtLevel(helvox::log::Level level) const;
  void Clear();

 private:
  LogRecorder() = default;
  mutable std::mutex mu_;
  std::vector<LoggedEntry> entries_;
};

// Uninstalls the recorder at scope end.
class ScopedLogRecorder {
 public:
  explicit ScopedLogRecorder(helvox::log::Level level = helvox::log::Level::Trace)
      : recorder_(LogRecorder::Install(level)) {}
  ~ScopedLogRecorder() { helvox::log::ResetToInitial(); }
  LogRecorder* operator->() const { return recorder_.get(); }
  LogRecorder& operator*() const { return *recorder_; }

 private:
  std::shared_ptr<LogRecorder> recorder_;
};

}  // namespace tarsel::testsupport
