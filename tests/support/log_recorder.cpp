/*
 * Keeps a copy of each entry the logger hands over and lets a test search the copies. Writing,
 * copying out and clearing share one mutex, so entries may arrive from other threads while the
 * test reads.
 */
#include "tests/support/log_recorder.hpp"

namespace tarsel::testsupport {

namespace log = helvox::log;

std::optional<std::string> LoggedEntry::Get(const std::string& key) const {
  // The context is searched first, so it wins when both lists hold the key.
  for (const auto* list : {&context, &fields}) {
    for (const auto& f : *list) {
      if (f.key == key) return f.value;
    }
  }
  return std::nullopt;
}

std::shared_ptr<LogRecorder> LogRecorder::Install(log::Level level) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<LogRecorder> recorder(new LogRecorder());
  log::SetWriters({recorder});
  log::SetLevel(level);
  return recorder;
}

LogRecorder::~LogRecorder() = default;

void LogRecorder::Write(const log::Entry& entry) {
  LoggedEntry e{entry.level, {}, entry.fields, entry.message, entry.time, entry.task};
  if (entry.context) e.context = *entry.context;
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
}

std::vector<LoggedEntry> LogRecorder::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<LoggedEntry> LogRecorder::WithMessage(const std::string& message) const {
  std::vector<LoggedEntry> out;
  // Entries() locks and returns a copy; holding the mutex here as well would deadlock.
  for (auto& e : Entries()) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

std::vector<LoggedEntry> LogRecorder::AtLevel(log::Level level) const {
  std::vector<LoggedEntry> out;
  for (auto& e : Entries()) {
    if (e.level == level) out.push_back(e);
  }
  return out;
}

void LogRecorder::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace tarsel::testsupport
