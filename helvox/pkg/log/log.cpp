#include "helvox/pkg/log/log.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "helvox/pkg/core/json_text.hpp"
#include "helvox/pkg/core/safe_text.hpp"

namespace helvox::log {
namespace {

struct LevelInfo {
  std::string_view name;
  std::string_view abbrev;
};

constexpr LevelInfo kLevels[] = {
    {"trace", "TRC"}, {"debug", "DBG"}, {"info", "INF"},  {"warn", "WRN"},
    {"error", "ERR"}, {"fatal", "FTL"}, {"panic", "PNC"},
};

// The zone offset in seconds east of UTC when the process started.
long StartupOffset() {
  static const long offset = [] {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return local.tm_gmtoff;
  }();
  return offset;
}
// Taken while the process starts, not at the first entry.
[[maybe_unused]] const long kOffsetAtStart = StartupOffset();

struct ProcessLogger {
  std::atomic<int> level{static_cast<int>(Level::Error)};
  std::mutex mu;
  std::shared_ptr<const std::vector<std::shared_ptr<Writer>>> writers =
      std::make_shared<const std::vector<std::shared_ptr<Writer>>>(
          std::vector<std::shared_ptr<Writer>>{std::make_shared<ConsoleWriter>(2)});
};

ProcessLogger& Process() {
  static auto* p = new ProcessLogger();
  return *p;
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void AppendJSONField(std::string& out, const Field& f) {
  out.push_back(',');
  AppendJSONString(out, f.key);
  out.push_back(':');
  if (f.kind == Field::Kind::Number) {
    out += f.value;
  } else {
    AppendJSONString(out, f.value);
  }
}

namespace color {
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kCyan = "\x1b[36m";
}  // namespace color

std::string_view LevelColor(Level level) {
  switch (level) {
    case Level::Trace: return color::kMagenta;
    case Level::Debug: return color::kYellow;
    case Level::Info: return color::kGreen;
    default: return color::kRed;
  }
}

void AppendColored(std::string& out, bool enabled, std::string_view c, std::string_view text) {
  if (enabled) out += c;
  out += text;
  if (enabled) out += color::kReset;
}

// Text on a console may come from outside: nothing in it may start a line or
// reach the terminal as a control sequence. JSON quoting covers C0 controls;
// C1 controls (U+0080..U+009F) are escaped as well.
std::string ConsoleQuote(std::string_view text) {
  std::string quoted = QuoteJSON(text);
  if (quoted.find('\xC2') == std::string::npos) return quoted;
  std::string out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    auto next = i + 1 < quoted.size() ? static_cast<unsigned char>(quoted[i + 1]) : 0;
    if (quoted[i] == '\xC2' && next >= 0x80 && next < 0xA0) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else {
      out += quoted[i];
    }
  }
  return out;
}

void AppendConsoleField(std::string& out, const Field& f, bool c) {
  bool is_error = f.key == "error";
  std::string value =
      f.kind == Field::Kind::Text ? ConsoleQuote(f.value) : helvox::EscapeControls(f.value);
  out.push_back(' ');
  AppendColored(out, c, is_error ? color::kRed : color::kCyan, f.key + "=");
  AppendColored(out, c, is_error ? color::kRed : color::kGrey, value);
}

}  // namespace

std::string_view LevelName(Level level) {
  int i = static_cast<int>(level) - 1;
  return i >= 0 && i < 7 ? kLevels[i].name : std::string_view();
}

std::string_view LevelAbbrev(Level level) {
  int i = static_cast<int>(level) - 1;
  return i >= 0 && i < 7 ? kLevels[i].abbrev : std::string_view("???");
}

Level ParseLevel(std::string_view name) {
  for (int i = 0; i < 7; ++i) {
    std::string_view lower = kLevels[i].name;
    std::string title(lower), upper(lower);
    title[0] = static_cast<char>(title[0] - 'a' + 'A');
    for (auto& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
    if (name == lower || name == title || name == upper || name == kLevels[i].abbrev) {
      return static_cast<Level>(i + 1);
    }
  }
  if (name == "warning" || name == "Warning" || name == "WARNING") return Level::Warn;
  return Level::Off;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  long offset = StartupOffset();
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  long long millis = ((ms % 1000) + 1000) % 1000;
  time_t secs = static_cast<time_t>((ms - millis) / 1000) + offset;
  // Entries come many to a second: the date and time of day are formatted
  // once per second and thread.
  thread_local time_t cached_secs = -1;
  thread_local std::string cached_prefix;
  thread_local std::string zone;
  if (secs != cached_secs) {
    struct tm tm {};
    gmtime_r(&secs, &tm);
    cached_prefix = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    long a = offset < 0 ? -offset : offset;
    zone = offset == 0
               ? "Z"
               : fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    cached_secs = secs;
  }
  std::string out = cached_prefix;
  out.push_back(static_cast<char>('0' + millis / 100));
  out.push_back(static_cast<char>('0' + millis / 10 % 10));
  out.push_back(static_cast<char>('0' + millis % 10));
  return out + zone;
}

std::string FormatMillis(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns % 1000000 == 0) return std::to_string(ns / 1000000);
  return fmt::format("{:.6f}", static_cast<double>(ns) / 1e6);
}

long TaskID() {
  thread_local long id = static_cast<long>(syscall(SYS_gettid));
  return id;
}

std::string FormatJSONLine(const Entry& e) {
  std::string out;
  out.reserve(256);
  out += "{\"time\":";
  AppendJSONString(out, FormatTime(e.time));
  out += ",\"level\":";
  AppendJSONString(out, LevelName(e.level));
  if (e.context) {
    for (const auto& f : *e.context) AppendJSONField(out, f);
  }
  out += ",\"caller\":";
  AppendJSONString(out, e.caller);
  out += ",\"task\":" + std::to_string(e.task);
  for (const auto& f : e.fields) AppendJSONField(out, f);
  if (!e.message.empty()) {
    out += ",\"message\":";
    AppendJSONString(out, e.message);
  }
  out += "}\n";
  return out;
}

std::string FormatConsoleLine(const Entry& e, bool c) {
  std::string out;
  out.reserve(256);
  AppendColored(out, c, color::kGrey, FormatTime(e.time));
  out.push_back(' ');
  AppendColored(out, c, LevelColor(e.level), LevelAbbrev(e.level));
  out += " " + std::to_string(e.task) + " " + e.caller + " >";
  if (e.context) {
    for (const auto& f : *e.context) AppendConsoleField(out, f, c);
  }
  for (const auto& f : e.fields) AppendConsoleField(out, f, c);
  if (!e.message.empty()) {
    out.push_back(' ');
    out += helvox::EscapeControls(e.message);
  }
  out.push_back('\n');
  return out;
}

ConsoleWriter::ConsoleWriter(int fd) : fd_(fd), color_(isatty(fd) == 1) {}

void ConsoleWriter::Write(const Entry& entry) {
  std::string line = FormatConsoleLine(entry, color_);
  // One line at a time on a shared stream; never destroyed, as threads may
  // still log while the process exits.
  static auto* mu = new std::mutex();
  std::lock_guard lock(*mu);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void SetLevel(Level level) { Process().level.store(static_cast<int>(level)); }

Level GetLevel() { return static_cast<Level>(Process().level.load()); }

void SetWriters(std::vector<std::shared_ptr<Writer>> writers) {
  auto list = std::make_shared<const std::vector<std::shared_ptr<Writer>>>(std::move(writers));
  std::lock_guard lock(Process().mu);
  Process().writers = std::move(list);
}

std::vector<std::shared_ptr<Writer>> GetWriters() {
  std::lock_guard lock(Process().mu);
  return *Process().writers;
}

void ResetToInitial() {
  SetLevel(Level::Error);
  SetWriters({std::make_shared<ConsoleWriter>(2)});
}

Event& Event::Str(std::string_view key, std::string_view value) {
  if (entry_) entry_->fields.push_back({std::string(key), std::string(value), Field::Kind::Text});
  return *this;
}

Event& Event::Err(const helvox::Error& err) { return AnErr("error", err); }

Event& Event::AnErr(std::string_view key, const helvox::Error& err) {
  return Str(key, err.Message());
}

Event& Event::Dur(std::string_view key, std::chrono::nanoseconds d) {
  if (entry_) entry_->fields.push_back({std::string(key), FormatMillis(d), Field::Kind::Number});
  return *this;
}

Event& Event::Int(std::string_view key, long long v) {
  if (entry_) entry_->fields.push_back({std::string(key), std::to_string(v), Field::Kind::Number});
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!entry_) return;
  auto entry = std::move(entry_);
  entry->message = std::string(message);
  entry->context = context_.get();
  std::shared_ptr<const std::vector<std::shared_ptr<Writer>>> writers;
  {
    std::lock_guard lock(Process().mu);
    writers = Process().writers;
  }
  for (const auto& w : *writers) w->Write(*entry);
  if (entry->level == Level::Fatal) _exit(255);
  if (entry->level == Level::Panic) std::abort();
}

Logger Logger::With(std::string_view key, std::string_view value) const {
  auto fields = context_ ? std::make_shared<std::vector<Field>>(*context_)
                         : std::make_shared<std::vector<Field>>();
  fields->push_back({std::string(key), std::string(value), Field::Kind::Text});
  Logger copy;
  copy.context_ = std::move(fields);
  return copy;
}

Event Logger::At(Level level, std::source_location loc) const {
  Event ev;
  if (level >= Level::Off || static_cast<int>(level) < Process().level.load()) return ev;
  ev.entry_ = std::make_unique<Entry>();
  ev.entry_->level = level;
  ev.entry_->time = std::chrono::system_clock::now();
  ev.entry_->caller = std::string(BaseName(loc.file_name())) + ":" + std::to_string(loc.line());
  ev.entry_->task = TaskID();
  ev.context_ = context_;
  return ev;
}

Event Logger::Trace(std::source_location loc) const { return At(Level::Trace, loc); }
Event Logger::Debug(std::source_location loc) const { return At(Level::Debug, loc); }
Event Logger::Info(std::source_location loc) const { return At(Level::Info, loc); }
Event Logger::Warn(std::source_location loc) const { return At(Level::Warn, loc); }
Event Logger::Error(std::source_location loc) const { return At(Level::Error, loc); }
Event Logger::Fatal(std::source_location loc) const { return At(Level::Fatal, loc); }
Event Logger::Panic(std::source_location loc) const { return At(Level::Panic, loc); }

}  // namespace helvox::log
