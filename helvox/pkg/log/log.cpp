#include "helvox/pkg/log/log.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "helvox/pkg/core/json_text.hpp"
#include "helvox/pkg/core/safe_text.hpp"
#include "helvox/pkg/log/fatal_hook.hpp"
#include "helvox/pkg/log/line_counts.hpp"

namespace helvox::log {

struct Context {
  std::vector<Field> fields;
  std::string json;  // the fields as they follow the level in a JSON line: `,"k":"v"...`
};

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

using WriterList = std::vector<std::shared_ptr<Writer>>;

bool AllTakeLines(const WriterList& writers) {
  return std::all_of(writers.begin(), writers.end(),
                     [](const auto& w) { return w != nullptr && w->TakesLine(); });
}

struct ProcessLogger {
  std::atomic<int> level{static_cast<int>(Level::Error)};
  // Counts the replacements of `writers`; threads compare it with the
  // version of the list they hold.
  std::atomic<uint64_t> version{1};
  std::mutex mu;  // guards `writers`
  std::shared_ptr<const WriterList> writers =
      std::make_shared<const WriterList>(WriterList{std::make_shared<ConsoleWriter>(2)});
  bool take_lines = false;  // every one of `writers` takes lines
};

ProcessLogger& Process() {
  static auto* p = new ProcessLogger();
  return *p;
}

std::shared_ptr<const WriterList> LockedWriters(uint64_t* version, bool* take_lines = nullptr) {
  std::lock_guard lock(Process().mu);
  if (version) *version = Process().version.load(std::memory_order_relaxed);
  if (take_lines) *take_lines = Process().take_lines;
  return Process().writers;
}

// Buffers above this size are given back instead of being kept for the next entry.
constexpr size_t kKeptBytes = 4096;

void Shrink(std::string& s) {
  if (s.capacity() > kKeptBytes) std::string().swap(s);
  s.clear();
}

}  // namespace

// A JSON line written in place. Room(n) makes sure of n free bytes and gives
// where they start; Done(p) ends the text at p.
class LineBuilder {
 public:
  char* Room(size_t n) {
    if (static_cast<size_t>(limit_ - end_) < n) Grow(n);
    return end_;
  }
  void Done(char* p) { end_ = p; }
  void Put(std::string_view s) {
    char* p = Room(s.size());
    std::memcpy(p, s.data(), s.size());
    Done(p + s.size());
  }
  void Put(char c) {
    char* p = Room(1);
    *p = c;
    Done(p + 1);
  }
  void PutString(std::string_view s);  // quoted and escaped as AppendJSONString does
  void PutKey(std::string_view key);   // `,"key":`, the key as PutString writes it
  std::string_view Text() const { return {data_.get(), static_cast<size_t>(end_ - data_.get())}; }
  // Empty again; a buffer grown beyond kKeptBytes is given back.
  void Clear() {
    if (capacity_ > kKeptBytes) {
      data_.reset();
      capacity_ = 0;
      limit_ = nullptr;
    }
    end_ = data_.get();
  }

 private:
  void Grow(size_t n);
  void PutEscaped(std::string_view s);

  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  char* end_ = nullptr;
  char* limit_ = nullptr;  // capacity_ bytes after data_
  std::string escaped_;    // a string that needs escaping, on its way
};

void LineBuilder::Grow(size_t n) {
  size_t used = static_cast<size_t>(end_ - data_.get());
  size_t capacity = std::max<size_t>(512, capacity_ * 2);
  while (capacity < used + n) capacity *= 2;
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (used > 0) std::memcpy(data.get(), data_.get(), used);
  data_ = std::move(data);
  capacity_ = capacity;
  end_ = data_.get() + used;
  limit_ = data_.get() + capacity;
}

namespace {

// Whether 16 bytes hold only what a JSON string carries as it is: printable
// ASCII other than " \ < > &.
using Block = uint8_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline bool IsPlain(Block v) {
  Block bad = static_cast<Block>(static_cast<Block>(v - 0x20) >= 0x60) |
              static_cast<Block>(v == '"') | static_cast<Block>(v == '\\') |
              static_cast<Block>(v == '<') | static_cast<Block>(v == '>') |
              static_cast<Block>(v == '&');
  uint64_t words[2];
  std::memcpy(words, &bad, sizeof words);
  return (words[0] | words[1]) == 0;
}

[[gnu::always_inline]] inline bool BlockIsPlain(const char* p) {
  Block v;
  std::memcpy(&v, p, sizeof v);
  return IsPlain(v);
}

// Two words put together in registers: through memory the 16-byte read
// would wait for the two 8-byte writes to retire.
[[gnu::always_inline]] inline bool WordsArePlain(uint64_t low, uint64_t high) {
  using Words = uint64_t __attribute__((vector_size(16)));
  return IsPlain(reinterpret_cast<Block>(Words{low, high}));
}

constexpr uint64_t kPlainWord = 0x6161616161616161;  // "aaaaaaaa"

// Copies a string of at most 16 bytes with a few moves instead of a call, and
// checks the words it moved (overlapping ones for lengths between the word
// sizes, plain filler for the rest) rather than reading the copy back.
bool CopyShortPlain(char* to, const char* from, size_t n) {
  if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
    return WordsArePlain(head, tail);
  }
  if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
    return WordsArePlain(head | (uint64_t{tail} << 32), kPlainWord);
  }
  if (n == 0) return true;
  const auto a = static_cast<uint8_t>(from[0]), b = static_cast<uint8_t>(from[n / 2]),
             c = static_cast<uint8_t>(from[n - 1]);
  to[0] = static_cast<char>(a);
  to[n / 2] = static_cast<char>(b);
  to[n - 1] = static_cast<char>(c);
  return WordsArePlain((kPlainWord & ~uint64_t{0xFFFFFF}) | a | (uint64_t{b} << 8) | (uint64_t{c} << 16),
                       kPlainWord);
}

// Copies `s` to `to` and tells whether it needs no escaping; a string longer
// than 16 bytes is checked in blocks, the last one overlapping the one before.
bool CopyPlain(char* to, std::string_view s) {
  const size_t n = s.size();
  if (n <= 16) return CopyShortPlain(to, s.data(), n);
  std::memcpy(to, s.data(), n);
  for (size_t i = 0; i + 16 <= n; i += 16) {
    if (!BlockIsPlain(s.data() + i)) return false;
  }
  return n % 16 == 0 || BlockIsPlain(s.data() + n - 16);
}

}  // namespace

void LineBuilder::PutString(std::string_view s) {
  char* p = Room(s.size() + 2);
  *p = '"';
  if (!CopyPlain(p + 1, s)) return PutEscaped(s);
  p[s.size() + 1] = '"';
  Done(p + s.size() + 2);
}

void LineBuilder::PutKey(std::string_view key) {
  char* p = Room(key.size() + 4);
  p[0] = ',';
  p[1] = '"';
  if (!CopyPlain(p + 2, key)) {
    Done(p + 1);
    PutEscaped(key);
    return Put(':');
  }
  p[key.size() + 2] = '"';
  p[key.size() + 3] = ':';
  Done(p + key.size() + 4);
}

// Only a string that needs escaping goes through AppendJSONString.
void LineBuilder::PutEscaped(std::string_view s) {
  escaped_.clear();
  AppendJSONString(escaped_, s);
  Put(escaped_);
  Shrink(escaped_);
}

namespace {

// A call site's `,"caller":"file.cpp:42","task":N` on one thread, looked up
// by the site's file name (its address) and line.
struct alignas(64) CallerSlot {
  const char* file = nullptr;
  uint32_t line = 0;
  uint8_t size = 0;
  char text[112];  // copied in blocks of 16 bytes
};

constexpr size_t kCallerSlots = 16;

// What each thread keeps between its entries: the writer list it last used
// and the record it builds entries in, with the buffers of its fields.
// What an entry touches comes first, in as few cache lines as it can: the
// write's system call leaves little of them in the nearest cache.
struct ThreadState {
  uint64_t version = 0;
  std::shared_ptr<const WriterList> writers;
  bool take_lines = false;  // every one of `writers` takes lines
  bool entry_busy = false;
  bool line_busy = false;
  int depth = 0;  // entries being handed to the writers on this thread
  long task = TaskID();
  LineBuilder built;  // the line of `entry` when built straight
  Entry entry;
  std::vector<Field> spare;  // fields of earlier entries, buffers kept
  std::string line;          // see LineBuffer
  std::array<CallerSlot, kCallerSlots> callers;
};

// The state lives from the thread's first entry to its end. Entries made
// after that (by destructors that run as the thread or process ends) take
// the slow path: plain variables stay readable to the end, unlike objects.
thread_local ThreadState* t_state = nullptr;
thread_local bool t_ended = false;

struct ThreadStateOwner {
  ~ThreadStateOwner() {
    t_ended = true;
    delete std::exchange(t_state, nullptr);
  }
};

// The calling thread's state; null once the thread is ending.
ThreadState* Thread() {
  if (t_state != nullptr || t_ended) return t_state;
  thread_local ThreadStateOwner owner;
  t_state = new ThreadState();
  return t_state;
}

// Takes the current writer list unless one of the thread's entries is open
// or being written: those go to the list they were begun with.
void Refresh(ThreadState& t) {
  if (t.depth > 0 || t.entry_busy) return;
  if (t.version != Process().version.load(std::memory_order_acquire)) {
    t.writers = LockedWriters(&t.version, &t.take_lines);
  }
}

// Hands a finished entry to every writer. An entry in the thread's own
// record goes to the list the thread took when the entry began; any other
// (one begun while the record was in use, made by a writer while it writes,
// or after the thread's state is gone) takes the current list.
void Dispatch(const Entry& entry, bool own_record) {
  ThreadState* t = Thread();
  if (t == nullptr || !own_record || t->depth > 0) {
    auto writers = LockedWriters(nullptr);
    for (const auto& w : *writers) w->Write(entry);
    return;
  }
  ++t->depth;
  for (const auto& w : *t->writers) w->Write(entry);
  --t->depth;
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

namespace {

// The longest time text: a date, time of day, milliseconds and zone.
constexpr size_t kTimeRoom = 48;

// Writes the time at `out`, which has kTimeRoom bytes; gives the end.
char* PutTime(char* out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Entries come many to a second: the date and time of day are formatted
  // once per second and thread.
  struct Cache {
    long long first_ms = -(1LL << 62);  // the second's first millisecond; far off at first
    char prefix[32];         // "2024-02-22T10:11:12."
    size_t prefix_len = 0;
    char zone[8];  // "Z" or "+01:00"
    size_t zone_len = 0;
  };
  thread_local Cache cache;
  long long millis = ms - cache.first_ms;
  if (millis < 0 || millis >= 1000) {
    long offset = StartupOffset();
    millis = ((ms % 1000) + 1000) % 1000;
    time_t secs = static_cast<time_t>((ms - millis) / 1000) + offset;
    struct tm tm {};
    gmtime_r(&secs, &tm);
    cache.prefix_len = std::min(
        sizeof cache.prefix,
        fmt::format_to_n(cache.prefix, sizeof cache.prefix, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.",
                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec)
            .size);
    long a = offset < 0 ? -offset : offset;
    cache.zone_len =
        offset == 0
            ? fmt::format_to_n(cache.zone, sizeof cache.zone, "Z").size
            : std::min(sizeof cache.zone,
                       fmt::format_to_n(cache.zone, sizeof cache.zone, "{}{:02}:{:02}",
                                        offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60)
                           .size);
    cache.first_ms = ms - millis;
  }
  // Whole arrays, which the compiler copies without a call; only the text counts.
  std::memcpy(out, cache.prefix, sizeof cache.prefix);
  out += cache.prefix_len;
  out[0] = static_cast<char>('0' + millis / 100);
  out[1] = static_cast<char>('0' + millis / 10 % 10);
  out[2] = static_cast<char>('0' + millis % 10);
  out += 3;
  std::memcpy(out, cache.zone, sizeof cache.zone);
  return out + cache.zone_len;
}

}  // namespace

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  char text[kTimeRoom];
  out.append(text, PutTime(text, t));
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendTime(out, t);
  return out;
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

namespace {
void AppendNumber(std::string& out, long long v) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}
}  // namespace

LineBuffer::LineBuffer() {
  ThreadState* t = Thread();
  if (t != nullptr && !t->line_busy) {
    t->line_busy = true;
    text_ = &t->line;
  }
}

LineBuffer::~LineBuffer() {
  if (text_ == &own_) return;
  Shrink(*text_);
  if (ThreadState* t = t_state) t->line_busy = false;
}

void AppendJSONLine(std::string& out, const Entry& e) {
  if (!e.line.empty()) {
    out += e.line;
    return;
  }
  out += "{\"time\":\"";
  AppendTime(out, e.time);  // digits and signs only: nothing to escape
  out += "\",\"level\":";
  AppendJSONString(out, LevelName(e.level));
  if (e.context) {
    for (const auto& f : *e.context) AppendJSONField(out, f);
  }
  out += ",\"caller\":";
  AppendJSONString(out, e.caller);
  out += ",\"task\":";
  AppendNumber(out, e.task);
  for (const auto& f : e.fields) AppendJSONField(out, f);
  if (!e.message.empty()) {
    out += ",\"message\":";
    AppendJSONString(out, e.message);
  }
  out += "}\n";
}

std::string FormatJSONLine(const Entry& e) {
  std::string out;
  out.reserve(256);
  AppendJSONLine(out, e);
  return out;
}

void AppendConsoleLine(std::string& out, const Entry& e, bool c) {
  if (c) out += color::kGrey;
  AppendTime(out, e.time);
  if (c) out += color::kReset;
  out.push_back(' ');
  AppendColored(out, c, LevelColor(e.level), LevelAbbrev(e.level));
  out.push_back(' ');
  AppendNumber(out, e.task);
  out.push_back(' ');
  out += e.caller;
  out += " >";
  if (e.context) {
    for (const auto& f : *e.context) AppendConsoleField(out, f, c);
  }
  for (const auto& f : e.fields) AppendConsoleField(out, f, c);
  if (!e.message.empty()) {
    out.push_back(' ');
    out += helvox::EscapeControls(e.message);
  }
  out.push_back('\n');
}

std::string FormatConsoleLine(const Entry& e, bool c) {
  std::string out;
  out.reserve(256);
  AppendConsoleLine(out, e, c);
  return out;
}

ConsoleWriter::ConsoleWriter(int fd) : fd_(fd), color_(isatty(fd) == 1) {}

void ConsoleWriter::Write(const Entry& entry) {
  LineBuffer buffer;
  std::string& line = buffer.text();
  AppendConsoleLine(line, entry, color_);
  // One line at a time on a shared stream; never destroyed, as threads may
  // still log while the process exits.
  static auto* mu = new std::mutex();
  std::lock_guard lock(*mu);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n <= 0) return CountLine(Sink::Console, false);
    off += static_cast<size_t>(n);
  }
  CountLine(Sink::Console, true);
}

void SetLevel(Level level) { Process().level.store(static_cast<int>(level)); }

Level GetLevel() { return static_cast<Level>(Process().level.load()); }

void SetWriters(std::vector<std::shared_ptr<Writer>> writers) {
  const bool take_lines = AllTakeLines(writers);
  auto list = std::make_shared<const WriterList>(std::move(writers));
  std::lock_guard lock(Process().mu);
  Process().writers.swap(list);
  Process().take_lines = take_lines;
  Process().version.fetch_add(1, std::memory_order_release);
  // This thread lets go of the old list at once, unless an entry of its own
  // still goes there; other threads when they next log (or end).
  if (ThreadState* t = Thread(); t != nullptr && t->depth == 0 && !t->entry_busy) {
    t->writers.reset();
  }
}

std::vector<std::shared_ptr<Writer>> GetWriters() { return *LockedWriters(nullptr); }

namespace {
std::atomic<FatalHook> g_fatal_hook{nullptr};

void RunFatalHook() {
  static thread_local bool running = false;
  if (running) return;  // the hook itself wrote a fatal entry
  running = true;
  static std::once_flag once;
  std::call_once(once, [] {
    if (FatalHook hook = g_fatal_hook.load()) hook();
  });
}
}  // namespace

void SetFatalHook(FatalHook hook) { g_fatal_hook.store(hook); }

void ResetToInitial() {
  SetLevel(Level::Error);
  SetWriters({std::make_shared<ConsoleWriter>(2)});
}

Event::Event(Event&& other) noexcept
    : entry_(std::exchange(other.entry_, nullptr)),
      own_(other.own_),
      line_(std::exchange(other.line_, nullptr)),
      context_(std::move(other.context_)) {}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    Release();
    entry_ = std::exchange(other.entry_, nullptr);
    own_ = other.own_;
    line_ = std::exchange(other.line_, nullptr);
    context_ = std::move(other.context_);
  }
  return *this;
}

Event::~Event() { Release(); }

// Gives the record back: the thread's own keeps its buffers for the next entry.
void Event::Release() {
  if (!entry_) return;
  Entry* e = std::exchange(entry_, nullptr);
  context_.reset();
  if (own_) {
    delete e;
    return;
  }
  ThreadState* t = Thread();  // made the entry, so still there
  if (std::exchange(line_, nullptr) != nullptr) {
    e->line = {};
    t->built.Clear();
    t->entry_busy = false;
    return;
  }
  for (auto& f : e->fields) {
    Shrink(f.key);
    Shrink(f.value);
    t->spare.push_back(std::move(f));
  }
  e->fields.clear();
  e->context = nullptr;
  Shrink(e->message);
  t->entry_busy = false;
}

namespace {

// A duration in milliseconds as a JSON number ("2" or "1.500000") at `out`,
// which has 48 bytes; gives the end.
char* PutMillis(char* out, std::chrono::nanoseconds d) {
  constexpr size_t kRoom = 48;
  long long ns = d.count();
  size_t n =
      ns % 1000000 == 0
          ? fmt::format_to_n(out, kRoom, "{}", ns / 1000000).size
          : fmt::format_to_n(out, kRoom, "{:.6f}", static_cast<double>(ns) / 1e6).size;
  return out + std::min(n, kRoom);
}

}  // namespace

void Event::Add(std::string_view key, std::string_view value, Field::Kind kind) {
  if (line_) {
    line_->PutKey(key);
    if (kind == Field::Kind::Number) return line_->Put(value);
    return line_->PutString(value);
  }
  std::vector<Field>& fields = entry_->fields;
  ThreadState* t = own_ ? nullptr : Thread();
  if (t != nullptr && !t->spare.empty()) {
    fields.push_back(std::move(t->spare.back()));
    t->spare.pop_back();
  } else {
    fields.emplace_back();
  }
  Field& f = fields.back();
  f.key.assign(key);
  f.value.assign(value);
  f.kind = kind;
}

Event& Event::Str(std::string_view key, std::string_view value) {
  if (entry_) Add(key, value, Field::Kind::Text);
  return *this;
}

Event& Event::Err(const helvox::Error& err) { return AnErr("error", err); }

Event& Event::AnErr(std::string_view key, const helvox::Error& err) {
  if (entry_) Add(key, err.Message(), Field::Kind::Text);
  return *this;
}

Event& Event::Dur(std::string_view key, std::chrono::nanoseconds d) {
  if (!entry_) return *this;
  char text[48];
  Add(key, std::string_view(text, PutMillis(text, d)), Field::Kind::Number);
  return *this;
}

Event& Event::Int(std::string_view key, long long v) {
  if (!entry_) return *this;
  if (line_) {
    line_->PutKey(key);
    char* p = line_->Room(24);
    line_->Done(std::to_chars(p, p + 24, v).ptr);
    return *this;
  }
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  Add(key, std::string_view(digits, static_cast<size_t>(end - digits)), Field::Kind::Number);
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!entry_) return;
  Entry& entry = *entry_;
  if (line_) {
    if (!message.empty()) {
      line_->Put(",\"message\":");
      line_->PutString(message);
    }
    line_->Put("}\n");
    entry.line = line_->Text();
  } else {
    entry.message.assign(message);
    entry.context = context_ ? &context_->fields : nullptr;
  }
  Dispatch(entry, !own_);
  Level level = entry.level;
  Release();
  if (level == Level::Fatal || level == Level::Panic) RunFatalHook();
  if (level == Level::Fatal) _exit(255);
  if (level == Level::Panic) std::abort();
}

Logger Logger::With(std::string_view key, std::string_view value) const {
  auto context = context_ ? std::make_shared<Context>(*context_) : std::make_shared<Context>();
  Field field{std::string(key), std::string(value), Field::Kind::Text};
  AppendJSONField(context->json, field);
  context->fields.push_back(std::move(field));
  Logger copy;
  copy.context_ = std::move(context);
  return copy;
}

namespace {

// `,"caller":"file.cpp:42","task":N` for the call site `loc` on this thread.
std::string CallerText(std::source_location loc, long task) {
  std::string caller(BaseName(loc.file_name()));
  caller.push_back(':');
  AppendNumber(caller, loc.line());
  std::string text = ",\"caller\":";
  AppendJSONString(text, caller);
  text += ",\"task\":";
  AppendNumber(text, task);
  return text;
}

void PutCaller(ThreadState& t, LineBuilder& b, std::source_location loc) {
  const char* file = loc.file_name();
  const uint32_t line = loc.line();
  auto hash = (reinterpret_cast<uintptr_t>(file) >> 4) ^ (line * 0x9E3779B1u);
  CallerSlot& slot = t.callers[(hash ^ (hash >> 7)) % kCallerSlots];
  if (slot.file != file || slot.line != line) {
    std::string text = CallerText(loc, t.task);
    if (text.size() > sizeof slot.text) return b.Put(text);  // too long to keep
    std::memcpy(slot.text, text.data(), text.size());
    slot.size = static_cast<uint8_t>(text.size());
    slot.file = file;
    slot.line = line;
  }
  // In blocks the compiler copies without a call; only the text counts.
  char* p = b.Room(sizeof slot.text);
  for (size_t i = 0; i < slot.size; i += 16) std::memcpy(p + i, slot.text + i, 16);
  b.Done(p + slot.size);
}

// `","level":"info"` and the like, padded to a size copied whole.
struct LevelText {
  char text[24];
  size_t size;
};

constexpr std::array<LevelText, 7> kLevelTexts = [] {
  std::array<LevelText, 7> texts{};
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string_view pieces[] = {"\",\"level\":\"", kLevels[i].name, "\""};
    size_t n = 0;
    for (auto piece : pieces) {
      for (char c : piece) texts[i].text[n++] = c;
    }
    texts[i].size = n;
  }
  return texts;
}();

// Begins the thread's entry as its JSON line: time, level, context, caller, task.
void BeginLine(ThreadState& t, LineBuilder& b, const Entry& e, const Context* context,
               std::source_location loc) {
  constexpr std::string_view kOpen = "{\"time\":\"";
  char* p = b.Room(kOpen.size() + kTimeRoom + sizeof(LevelText::text));
  std::memcpy(p, kOpen.data(), kOpen.size());
  p = PutTime(p + kOpen.size(), e.time);
  const LevelText& level = kLevelTexts[static_cast<size_t>(e.level) - 1];
  std::memcpy(p, level.text, sizeof level.text);
  b.Done(p + level.size);
  if (context) b.Put(context->json);
  PutCaller(t, b, loc);
}

}  // namespace

// The system clock, read without the library's extra call.
std::chrono::system_clock::time_point Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

Event Logger::At(Level level, std::source_location loc) const {
  Event ev;
  if (level >= Level::Off ||
      static_cast<int>(level) < Process().level.load(std::memory_order_relaxed)) {
    return ev;
  }
  ThreadState* t = Thread();
  if (t == nullptr || t->entry_busy || t->depth > 0) {
    ev.entry_ = new Entry();
    ev.own_ = true;
  } else {
    Refresh(*t);
    t->entry_busy = true;
    ev.entry_ = &t->entry;
  }
  Entry& e = *ev.entry_;
  e.level = level;
  e.time = Now();
  e.task = ev.own_ ? TaskID() : t->task;
  if (!ev.own_ && t->take_lines) {
    e.caller.clear();  // what an earlier entry built from fields left
    ev.line_ = &t->built;
    BeginLine(*t, t->built, e, context_.get(), loc);
    return ev;
  }
  e.caller.assign(BaseName(loc.file_name()));
  e.caller.push_back(':');
  AppendNumber(e.caller, loc.line());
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
