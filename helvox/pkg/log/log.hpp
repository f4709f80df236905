// The process-wide structured logger.
//
//   log::Debug().Str("device", id).Msg("Capture");
//   log::Error().Err(err).Msg("");
//   log::Info().Dur("elapsed", d).Msgf("Found devices: %d", n);
//
// An entry whose level is held back is never built: the level functions
// return an inert Event whose methods do nothing, so Msgf formats nothing.
// Every entry is assembled in one buffer and handed to each writer in one
// piece, so lines from different threads never interleave.
//
// Making an entry allocates nothing once a thread has made a few: each
// thread builds its entries in one record of its own whose buffers are kept
// from entry to entry (an entry begun while another is still open on the same
// thread gets a record of its own). So an Event belongs to the thread that
// made it and is finished there. The writer list is read without a lock: each
// thread keeps the list it last used and takes the new one for the first
// entry it begins after SetWriters; an entry goes to the list it was begun with.
//
// While every writer takes lines (Writer::TakesLine), the thread's entry is
// written straight into its JSON line as it is built: no field is copied,
// and the writers get the finished line.
#pragma once

#include <fmt/printf.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "helvox/pkg/core/errors.hpp"

namespace helvox::log {

enum class Level : int { Trace = 1, Debug, Info, Warn, Error, Fatal, Panic, Off };

std::string_view LevelName(Level level);    // "trace" ... "panic"; "" for Off
std::string_view LevelAbbrev(Level level);  // "TRC" ... "PNC"; "???" for Off
// Exact spellings only ("trace", "Trace", "TRACE", "TRC", ...); anything else is Off.
Level ParseLevel(std::string_view name);

struct Field {
  enum class Kind { Text, Number };
  std::string key;
  std::string value;  // the text, or the JSON number as written
  Kind kind = Kind::Text;
};

struct Entry {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  const std::vector<Field>* context = nullptr;  // the logger copy's fields
  std::string caller;                           // "file.cpp:42"
  long task = 0;                                // the thread that made it
  std::vector<Field> fields;
  std::string message;
  // The entry's JSON line (as FormatJSONLine would give it), when the logger
  // built the line straight: then only level, time and task are set beside
  // it, and caller, context, fields and message are left empty.
  std::string_view line;
};

// A destination for entries. Write is called from many threads at once.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(const Entry& entry) = 0;
  // True when Write needs nothing beyond the level, time, task and JSON line
  // of an entry whose line is set (and formats entries without a line from
  // their fields as usual).
  virtual bool TakesLine() const { return false; }
};

// One JSON object per line, ended by "\n" (the log file form).
std::string FormatJSONLine(const Entry& entry);
void AppendJSONLine(std::string& out, const Entry& entry);
// The console form, with ANSI colours when `color` is set, ended by "\n".
std::string FormatConsoleLine(const Entry& entry, bool color);
void AppendConsoleLine(std::string& out, const Entry& entry, bool color);
// Local time with milliseconds and the zone offset the process started with:
// 2024-02-22T10:11:12.345+01:00 (Z for offset 0).
std::string FormatTime(std::chrono::system_clock::time_point t);
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);
// Milliseconds as a JSON number: "2" or "1.500000".
std::string FormatMillis(std::chrono::nanoseconds d);
// An empty buffer for formatting one line while it lives: the calling
// thread's own, whose memory is kept from line to line, or a fresh one when
// that is in use. Writers format into it so that a line costs no allocation.
class LineBuffer {
 public:
  LineBuffer();
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  std::string& text() { return *text_; }

 private:
  std::string own_;
  std::string* text_ = &own_;
};
// Identifies the calling thread.
long TaskID();

// Writes console lines to a file descriptor; colours only when it is a terminal.
class ConsoleWriter : public Writer {
 public:
  explicit ConsoleWriter(int fd = 2);
  void Write(const Entry& entry) override;

 private:
  int fd_;
  bool color_;
};

// The process logger's level and writers.
void SetLevel(Level level);
Level GetLevel();
void SetWriters(std::vector<std::shared_ptr<Writer>> writers);
std::vector<std::shared_ptr<Writer>> GetWriters();
// Back to the start-up form: level error, one console writer on standard error.
void ResetToInitial();

class Logger;
struct Context;      // a logger copy's fields, with their JSON form
class LineBuilder;  // a JSON line being written in place

// One entry being built. Inert (does nothing) when its level is held back.
// Finish it on the thread that made it.
class Event {
 public:
  Event(Event&& other) noexcept;
  Event& operator=(Event&& other) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  bool enabled() const { return entry_ != nullptr; }

  Event& Str(std::string_view key, std::string_view value);
  Event& Err(const Error& err);  // the field "error"
  Event& AnErr(std::string_view key, const Error& err);
  Event& Dur(std::string_view key, std::chrono::nanoseconds d);
  Event& Int(std::string_view key, long long v);

  void Msg(std::string_view message);
  void Send() { Msg(""); }
  template <typename... Args>
  void Msgf(std::string_view format, const Args&... args) {
    if (!entry_) return;
    Msg(fmt::sprintf(format, detail::PrintfArg(args)...));
  }

 private:
  friend class Logger;
  Event() = default;
  void Add(std::string_view key, std::string_view value, Field::Kind kind);
  void Release();
  Entry* entry_ = nullptr;
  bool own_ = false;  // entry_ was allocated for this event, not the thread's record
  LineBuilder* line_ = nullptr;  // the line being built, when built straight
  std::shared_ptr<const Context> context_;  // kept for an entry built from fields
};

// The process logger, or a copy of it with context fields that every line of
// the copy carries after the level. Copies share the process level and writers.
class Logger {
 public:
  Logger() = default;

  Logger With(std::string_view key, std::string_view value) const;

  Event Trace(std::source_location loc = std::source_location::current()) const;
  Event Debug(std::source_location loc = std::source_location::current()) const;
  Event Info(std::source_location loc = std::source_location::current()) const;
  Event Warn(std::source_location loc = std::source_location::current()) const;
  Event Error(std::source_location loc = std::source_location::current()) const;
  Event Fatal(std::source_location loc = std::source_location::current()) const;
  Event Panic(std::source_location loc = std::source_location::current()) const;
  Event At(Level level, std::source_location loc = std::source_location::current()) const;

 private:
  std::shared_ptr<const Context> context_;
};

inline Event Trace(std::source_location loc = std::source_location::current()) {
  return Logger().Trace(loc);
}
inline Event Debug(std::source_location loc = std::source_location::current()) {
  return Logger().Debug(loc);
}
inline Event Info(std::source_location loc = std::source_location::current()) {
  return Logger().Info(loc);
}
inline Event Warn(std::source_location loc = std::source_location::current()) {
  return Logger().Warn(loc);
}
inline Event Error(std::source_location loc = std::source_location::current()) {
  return Logger().Error(loc);
}
inline Event Fatal(std::source_location loc = std::source_location::current()) {
  return Logger().Fatal(loc);
}
inline Event Panic(std::source_location loc = std::source_location::current()) {
  return Logger().Panic(loc);
}

}  // namespace helvox::log
