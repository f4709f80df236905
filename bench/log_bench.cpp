// Log throughput: entries per second written to the rotated log file, ours
// against spdlog's rotating file sink, by 1 and by 4 threads in the same run.
//
// Both write the same JSON line (time, level, caller, task, device, n, message)
// to a file that rotates at the service's default size and keeps its default
// number of old files. The values are formatted per call on both sides.
//
// What differs in the write path: ours hands every line to write(2) as soon as
// it is built (one system call per line, nothing buffered in the process);
// spdlog's file sink buffers through fwrite and reaches the kernel only when
// stdio's buffer fills, on rotation and at the final flush. The "spdlog_flush"
// row (flush after every info line) is the like-for-like reference in system
// calls. Ours also escapes every string as JSON; the spdlog lines hold the same
// values unescaped, which is only correct because they need no escaping.
//
// Every run writes into a fresh temporary folder, which is removed afterwards,
// and the lines of all files in it are counted, so a writer that drops lines
// fails the run instead of looking fast.
//
// Usage: log-bench [--entries N] [--repeats R] [--threads T]
//                  [--only ours|spdlog|spdlog_flush|floor]
//   --only runs that one writer alone (the floor with a line as long as ours),
//   at 1 and 4 threads or at --threads alone (for profiling):
//   log-only threads=<T> <name>=<entries/s>
// stdout, one line per case:
//   log threads=<T> ours=<entries/s> spdlog=<entries/s> ratio=<ours/spdlog>
//   log threads=<T> spdlog_flush=<entries/s> ratio_flush=<ours/spdlog_flush>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "helvox/pkg/core/errors.hpp"
#include "helvox/pkg/log/file_writer.hpp"
#include "helvox/pkg/log/log.hpp"

namespace {

namespace hlog = helvox::log;
namespace fs = std::filesystem;
using helvox::Error;
using helvox::Errorf;
using Clock = std::chrono::steady_clock;

// The service's built-in log.file settings.
constexpr int64_t kMaxSize = 10485760;
constexpr int kMaxBackups = 365;
constexpr const char* kFileName = "error.log";

constexpr std::string_view kDevice = "serial";
constexpr std::string_view kMessage = "QR: BENCH-CODE-0123456789";
constexpr int kThreadCounts[] = {1, 4};

struct Options {
  long entries = 200000;
  int repeats = 5;
  std::string only;  // one writer alone: "ours", "spdlog", "spdlog_flush" or "floor"
  int threads = 0;   // one thread count alone; 0: each of kThreadCounts
};

struct FileStats {
  long lines = 0;
  long bytes = 0;
  int files = 0;
  std::string sample;  // the first line of one of the files
};

// ---- command line ----

std::optional<long> ParsePositive(std::string_view text) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

// The value of "--name V" or "--name=V" at argv[i]; advances i past it.
std::optional<std::string_view> FlagValue(std::string_view name, int argc, char** argv, int& i) {
  std::string_view arg = argv[i];
  if (arg == name) {
    if (i + 1 >= argc) return std::nullopt;
    return std::string_view(argv[++i]);
  }
  if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
    return arg.substr(name.size() + 1);
  }
  return std::nullopt;
}

helvox::Result<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (auto v = FlagValue("--entries", argc, argv, i)) {
      auto n = ParsePositive(*v);
      if (!n) return Errorf("--entries needs a positive number, got '%s'", std::string(*v));
      o.entries = *n;
    } else if (auto r = FlagValue("--repeats", argc, argv, i)) {
      auto n = ParsePositive(*r);
      if (!n || *n > 1000) return Errorf("--repeats needs 1..1000, got '%s'", std::string(*r));
      o.repeats = static_cast<int>(*n);
    } else if (auto t = FlagValue("--threads", argc, argv, i)) {
      auto n = ParsePositive(*t);
      if (!n || *n > 64) return Errorf("--threads needs 1..64, got '%s'", std::string(*t));
      o.threads = static_cast<int>(*n);
    } else if (auto w = FlagValue("--only", argc, argv, i)) {
      if (*w != "ours" && *w != "spdlog" && *w != "spdlog_flush" && *w != "floor") {
        return Errorf("--only needs ours, spdlog, spdlog_flush or floor, got '%s'",
                      std::string(*w));
      }
      o.only = std::string(*w);
    } else {
      return Errorf(
          "unknown or incomplete argument '%s'\nusage: %s [--entries N] [--repeats R] "
          "[--threads T] [--only ours|spdlog|spdlog_flush|floor]",
          argv[i], argv[0]);
    }
  }
  return o;
}

// ---- temporary folders and verification ----

helvox::Result<std::string> MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  const std::string pattern = std::string(base && *base ? base : "/tmp") + "/log-bench-XXXXXX";
  std::string path = pattern;
  if (::mkdtemp(path.data()) == nullptr) {
    return Errorf("cannot create a folder like %s: %s", pattern,
                  std::error_code(errno, std::generic_category()).message());
  }
  return path;
}

// Removes a folder and everything in it when it goes out of scope.
struct RemoveTree {
  std::string path;
  ~RemoveTree() {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) fmt::print(stderr, "warning: cannot remove {}: {}\n", path, ec.message());
  }
};

// Adds the lines and bytes of one file to `stats`.
Error CountFile(const fs::path& file, FileStats& stats) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return Errorf("cannot open %s", file.string());
  std::vector<char> buf(1 << 20);
  bool first_line = stats.sample.empty();
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
    auto end = buf.begin() + static_cast<long>(n);
    if (first_line) stats.sample.assign(buf.begin(), std::find(buf.begin(), end, '\n'));
    first_line = false;
    stats.lines += std::count(buf.begin(), end, '\n');
    stats.bytes += static_cast<long>(n);
  }
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Errorf("cannot read %s", file.string());
  ++stats.files;
  return {};
}

// Counts the lines of the regular files in `dir` (links are skipped) and
// checks that there are `expected` of them.
helvox::Result<FileStats> VerifyLines(const std::string& dir, long expected) {
  FileStats stats;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!fs::is_regular_file(e.symlink_status())) continue;
    if (auto err = CountFile(e.path(), stats)) return err;
  }
  if (ec) return Errorf("cannot list %s: %s", dir, ec.message());
  if (stats.lines != expected) {
    return Errorf("%s holds %d lines in %d files, %d were written", dir, stats.lines, stats.files,
                  expected);
  }
  return stats;
}

// ---- timing ----

// Runs `work(first, count)` on `threads` threads that start together, then
// `finish()`. The time from the start to the end of `finish`.
Clock::duration TimedRun(int threads, long entries, const std::function<void(long, long)>& work,
                         const std::function<void()>& finish) {
  std::latch start(threads + 1);
  std::vector<std::thread> pool;
  long first = 0;
  for (int t = 0; t < threads; ++t) {
    long count = entries / threads + (t < entries % threads ? 1 : 0);
    pool.emplace_back([&start, &work, first, count] {
      start.arrive_and_wait();
      work(first, count);
    });
    first += count;
  }
  start.arrive_and_wait();
  auto begin = Clock::now();
  for (auto& th : pool) th.join();
  finish();
  return Clock::now() - begin;
}

double PerSecond(long entries, Clock::duration elapsed) {
  return static_cast<double>(entries) / std::chrono::duration<double>(elapsed).count();
}

void ShowFirstRun(std::string_view name, int threads, const FileStats& s) {
  fmt::print(stderr, "  {} threads={}: {} lines in {} file(s), {:.1f} bytes/line\n    {}\n", name,
             threads, s.lines, s.files, static_cast<double>(s.bytes) / s.lines, s.sample);
}

// ---- ours ----

void OursWork(long first, long count) {
  for (long i = first; i < first + count; ++i) {
    hlog::Info().Str("device", kDevice).Int("n", i).Msg(kMessage);
  }
}

// Installed the way the service installs its file log.
std::shared_ptr<hlog::FileWriter> MakeOurWriter(const std::string& dir) {
  hlog::FileWriterOptions options;
  options.path = dir + "/" + kFileName;
  options.max_size = kMaxSize;
  options.max_backups = kMaxBackups;
  return std::make_shared<hlog::FileWriter>(std::move(options));
}

helvox::Result<double> RunOurs(int threads, long entries, bool show,
                               size_t* line_bytes = nullptr) {
  auto dir = MakeTempDir();
  if (!dir) return dir.error();
  RemoveTree remove{*dir};
  auto writer = MakeOurWriter(*dir);
  hlog::SetLevel(hlog::Level::Info);
  hlog::SetWriters({writer});
  auto elapsed = TimedRun(threads, entries, OursWork, [&writer] {
    hlog::SetWriters({});
    writer.reset();  // waits for a clean-up in progress and closes the file
  });
  auto stats = VerifyLines(*dir, entries);
  if (!stats) return stats.error();
  if (show) ShowFirstRun("ours", threads, *stats);
  if (line_bytes) *line_bytes = static_cast<size_t>(stats->bytes / std::max(stats->lines, 1L));
  return PerSecond(entries, elapsed);
}

// ---- spdlog ----

// The same line as ours; the zone as ours writes it ("Z" for UTC).
std::string SpdlogPattern() {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  std::string zone = local.tm_gmtoff == 0 ? "Z" : "%z";
  return R"({"time":"%Y-%m-%dT%H:%M:%S.%e)" + zone +
         R"(","level":"%l","caller":"%s:%#","task":%t,%v})";
}

void SpdlogWork(spdlog::logger* logger, long first, long count) {
  for (long i = first; i < first + count; ++i) {
    SPDLOG_LOGGER_INFO(logger, R"("device":"{}","n":{},"message":"{}")", kDevice, i, kMessage);
  }
}

helvox::Result<std::shared_ptr<spdlog::logger>> MakeSpdlogLogger(const std::string& dir,
                                                                 bool flush_each_line) {
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        dir + "/" + kFileName, static_cast<size_t>(kMaxSize), static_cast<size_t>(kMaxBackups));
    auto logger = std::make_shared<spdlog::logger>("bench", std::move(sink));
    logger->set_pattern(SpdlogPattern());
    logger->set_level(spdlog::level::info);
    if (flush_each_line) logger->flush_on(spdlog::level::info);
    return logger;
  } catch (const std::exception& e) {
    return Errorf("spdlog logger in %s: %s", dir, e.what());
  }
}

helvox::Result<double> RunSpdlog(int threads, long entries, bool flush_each_line, bool show) {
  auto dir = MakeTempDir();
  if (!dir) return dir.error();
  RemoveTree remove{*dir};
  auto logger = MakeSpdlogLogger(*dir, flush_each_line);
  if (!logger) return logger.error();
  auto work = [l = logger->get()](long first, long count) { SpdlogWork(l, first, count); };
  auto elapsed = TimedRun(threads, entries, work, [&logger] {
    (*logger)->flush();
    *logger = nullptr;  // the last owner of the sink: closes the file
  });
  auto stats = VerifyLines(*dir, entries);
  if (!stats) return stats.error();
  if (show) ShowFirstRun(flush_each_line ? "spdlog_flush" : "spdlog", threads, *stats);
  return PerSecond(entries, elapsed);
}

// ---- the floor: one write per line and nothing else ----

// Every thread appends the same preformatted line (as long as ours) with one
// write each, no formatting, no lock, no rotation: what any logger that makes
// one write per line costs at least. Its rate over spdlog_flush's is the
// highest ratio such a logger can reach on this machine.
helvox::Result<double> RunWriteFloor(int threads, long entries, size_t line_bytes) {
  auto dir = MakeTempDir();
  if (!dir) return dir.error();
  RemoveTree remove{*dir};
  std::string path = *dir + "/" + kFileName;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("cannot open %s", path);
  std::string line(std::max<size_t>(line_bytes, 2) - 1, 'x');
  line.push_back('\n');
  auto work = [fd, &line](long, long count) {
    for (long i = 0; i < count; ++i) {
      if (::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) return;
    }
  };
  auto elapsed = TimedRun(threads, entries, work, [fd] { ::close(fd); });
  auto stats = VerifyLines(*dir, entries);
  if (!stats) return stats.error();
  return PerSecond(entries, elapsed);
}

// ---- cases ----

struct Samples {
  std::vector<double> ours, spdlog, spdlog_flush, write_floor;
  size_t line_bytes = 0;  // of ours, for the floor's line
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// One repeat: ours and spdlog's runs one after the other, so noise hits both.
Error RunRepeat(int threads, long entries, bool show, Samples& s) {
  auto ours = RunOurs(threads, entries, show, &s.line_bytes);
  if (!ours) return Errorf("ours: %w", ours.error());
  auto plain = RunSpdlog(threads, entries, false, show);
  if (!plain) return Errorf("spdlog: %w", plain.error());
  auto flushed = RunSpdlog(threads, entries, true, show);
  if (!flushed) return Errorf("spdlog with flush: %w", flushed.error());
  auto floor = RunWriteFloor(threads, entries, s.line_bytes);
  if (!floor) return Errorf("write floor: %w", floor.error());
  s.ours.push_back(*ours);
  s.spdlog.push_back(*plain);
  s.spdlog_flush.push_back(*flushed);
  s.write_floor.push_back(*floor);
  fmt::print(stderr,
             "  threads={} repeat {}: ours {:.0f}/s spdlog {:.0f}/s spdlog_flush {:.0f}/s "
             "write floor {:.0f}/s\n",
             threads, s.ours.size(), *ours, *plain, *flushed, *floor);
  return {};
}

// One writer alone, for profiling it.
Error RunOnly(const Options& o, int threads) {
  size_t line_bytes = 0;
  if (o.only == "floor") {  // a line as long as ours
    auto ours = RunOurs(1, 1000, false, &line_bytes);
    if (!ours) return Errorf("ours, for the line length: %w", ours.error());
  }
  std::vector<double> rates;
  for (int r = 0; r < o.repeats; ++r) {
    auto rate = o.only == "ours"    ? RunOurs(threads, o.entries, r == 0)
                : o.only == "floor" ? RunWriteFloor(threads, o.entries, line_bytes)
                                    : RunSpdlog(threads, o.entries, o.only == "spdlog_flush", r == 0);
    if (!rate) return Errorf("%s, %d threads: %w", o.only, threads, rate.error());
    rates.push_back(*rate);
  }
  fmt::print("log-only threads={} {}={:.0f}\n", threads, o.only, Median(rates));
  std::fflush(stdout);
  return {};
}

Error RunCase(const Options& o, int threads) {
  if (!o.only.empty()) return RunOnly(o, threads);
  Samples s;
  for (int r = 0; r < o.repeats; ++r) {
    if (auto err = RunRepeat(threads, o.entries, r == 0, s)) {
      return Errorf("%d threads: %w", threads, err);
    }
  }
  double ours = Median(s.ours), plain = Median(s.spdlog), flushed = Median(s.spdlog_flush);
  fmt::print("log threads={} ours={:.0f} spdlog={:.0f} ratio={:.2f}\n", threads, ours, plain,
             ours / plain);
  fmt::print("log threads={} spdlog_flush={:.0f} ratio_flush={:.2f}\n", threads, flushed,
             ours / flushed);
  double floor = Median(s.write_floor);
  fmt::print("log threads={} write_floor={:.0f} ceiling_flush={:.2f} of_floor={:.2f}\n", threads,
             floor, floor / flushed, ours / floor);
  std::fflush(stdout);
  return {};
}

int Run(int argc, char** argv) {
  auto options = ParseArgs(argc, argv);
  if (!options) {
    fmt::print(stderr, "log-bench: {}\n", options.error().Message());
    return 2;
  }
  fmt::print(stderr, "log-bench: {} entries per run, {} repeats, max_size {}, max_backups {}\n",
             options->entries, options->repeats, kMaxSize, kMaxBackups);
  std::vector<int> counts(std::begin(kThreadCounts), std::end(kThreadCounts));
  if (options->threads > 0) counts = {options->threads};
  for (int threads : counts) {
    if (auto err = RunCase(*options, threads)) {
      fmt::print(stderr, "log-bench: {}\n", err.Message());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "log-bench: {}\n", e.what());
    return 1;
  }
}
