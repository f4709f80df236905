#include "pkg/terminal/gpio/sim_chip.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "helvox/pkg/core/json_text.hpp"

namespace tarsel::terminal::gpio {
namespace {

namespace fs = std::filesystem;

// Call it straight after the failing system call, before another call can change errno.
helvox::Error LastErrno() { return Errno(errno); }

// Whether `fd` still names a file in the folder: false once its file was
// removed or another was renamed over it.
bool StillLinked(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// The events file, kept open in append mode; opened again when it was
// removed or replaced from outside.
class EventsFile {
 public:
  ~EventsFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Appends `line` in a single write.
  helvox::Error Append(const fs::path& path, std::string_view line) {
    std::lock_guard lock(mu_);
    if (!StillLinked(fd_)) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd_ < 0) return LastErrno();
    }
    ssize_t n;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return LastErrno();
    if (static_cast<size_t>(n) != line.size()) return Errno(EIO);
    return {};
  }

 private:
  std::mutex mu_;
  int fd_ = -1;
};

// State shared by the chip and the lines it handed out.
struct SimState {
  fs::path dir;
  std::mutex mu;
  std::set<unsigned> requested;
  bool closed = false;
  std::atomic<uint64_t> temp_counter{0};
  EventsFile events;
};

helvox::Error WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastErrno();
    // A write may take only part of the text: if one byte of "1\n" is accepted, the next round
    // writes the line feed.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Replaces `path` with a file holding `text`, so readers see the old or the
// new content, never a partial one.
helvox::Error ReplaceFile(SimState& state, const fs::path& path, std::string_view text) {
  auto temp = state.dir / ("." + path.filename().string() + ".tmp." + std::to_string(::getpid()) +
                           "." + std::to_string(state.temp_counter.fetch_add(1)));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return LastErrno();
  auto err = WriteAll(fd, text);
  if (::close(fd) != 0 && !err) err = LastErrno();
  // Renamed only after writing and closing both succeeded, so a failure up to here leaves the old
  // level file untouched.
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = LastErrno();
  if (err) ::unlink(temp.c_str());
  return err;
}

helvox::Error AppendEvent(SimState& state, unsigned offset, int level) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::string line =
      std::to_string(ns) + " " + std::to_string(offset) + " " + std::to_string(level) + "\n";
  return state.events.Append(state.dir / kSimEventsFile, line);
}

// The text of a line's file at `level`: the level's digit and a line feed.
std::string LevelText(int level) { return level != 0 ? "1\n" : "0\n"; }

// Opens a line's file for the one-byte writes of its level.
helvox::Result<int> OpenLevelFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return LastErrno();
  return fd;
}

std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  auto first = s.find_first_not_of(blanks);
  // Text made only of blanks ends here, before the length is computed. For " 0\n" both searches
  // give index 1, so the length is 1 and the result is "0".
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The level in a line's file; a missing or empty file is the idle level 1.
helvox::Result<int> ReadLevel(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file counts as idle; other failures to open, such as denied permission, are
  // returned as errors.
  if (fd < 0) return errno == ENOENT ? helvox::Result<int>(1) : LastErrno();
  char buf[64];
  ssize_t n;
  do {
    // One read of at most 64 bytes is enough for a level. An empty file gives n = 0 and so the
    // idle level below.
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // Taken before the descriptor is closed, because close may overwrite errno.
  auto err = n < 0 ? LastErrno() : helvox::Error();
  ::close(fd);
  if (err) return err;
  auto text = Trim(std::string_view(buf, static_cast<size_t>(n)));
  if (text.empty() || text == "1") return 1;
  if (text == "0") return 0;
  return helvox::Errorf("simulated gpio line %s: level %s is neither 0 nor 1", path.string(),
                        helvox::QuoteJSON(text));
}

// Whether an inotify record names `name`.
bool Names(const inotify_event& e, std::string_view name) {
  return e.len > 0 && std::string_view(e.name) == name;
}

class SimLine final : public Line {
 public:
  // `level_fd`: an output's open file (see WriteLevel); -1 for an input.
  SimLine(std::shared_ptr<SimState> state, unsigned offset, bool output, int level,
          int level_fd = -1)
      : state_(std::move(state)),
        offset_(offset),
        path_(state_->dir / std::to_string(offset)),
        fail_path_(state_->dir / (std::to_string(offset) + kSimFailSuffix)),
        output_(output),
        level_(level),
        level_fd_(level_fd) {}

  ~SimLine() override {
    if (notify_fd_ >= 0) ::close(notify_fd_);
    if (level_fd_ >= 0) ::close(level_fd_);
  }

  // The folder is watched from the first call on: an input nobody waits
  // on queues no notifications.
  int EdgeFd() override {
    if (!output_) std::call_once(watch_once_, [this] { WatchFile(); });
    return notify_fd_;
  }

  // Every change of the folder that names this line's file (written,
  // replaced, removed) is looked at; a level that differs from the last one
  // seen is one edge, stamped now.
  helvox::Result<std::vector<Edge>> ReadEdges() override {
    std::vector<Edge> out;
    if (EdgeFd() < 0) return out;
    if (!DrainNotifications()) return out;
    auto level = ReadLevel(path_);
    if (!level.ok()) return level.error();
    if (*level != edge_level_) {
      edge_level_ = *level;
      out.push_back({edge_level_, std::chrono::steady_clock::now()});
    }
    return out;
  }

  helvox::Result<int> Get() override {
    // An output answers with the level last written through it, so changes other processes make to
    // its file are not seen here.
    if (output_) return level_.load();
    return ReadLevel(path_);
  }

  helvox::Error Set(int value) override {
    if (!output_) return Errno(EPERM);
    std::error_code ec;
    if (fs::exists(fail_path_, ec)) return Errno(EIO);
    int level = value != 0 ? 1 : 0;
    std::lock_guard lock(write_mu_);  // file and event in the same order
    if (auto err = WriteLevel(level)) return err;
    level_.store(level);
    return AppendEvent(*state_, offset_, level);
  }

  helvox::Error Release() override {
    std::lock_guard lock(state_->mu);
    // Frees the offset for a new request; the level file stays as it is.
    state_->requested.erase(offset_);
    return {};
  }

 private:
  void WatchFile() {
    auto level = ReadLevel(path_);
    edge_level_ = level.ok() ? *level : 1;
    notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd_ < 0) return;
    constexpr uint32_t kChanges = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE;
    if (::inotify_add_watch(notify_fd_, state_->dir.c_str(), kChanges) < 0) {
      ::close(notify_fd_);
      notify_fd_ = -1;
    }
  }

  // Reads every waiting notification; true when one named this line's file.
  bool DrainNotifications() {
    alignas(inotify_event) char buf[4096];
    const std::string name = path_.filename().string();
    bool mine = false;
    for (;;) {
      ssize_t n = ::read(notify_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return mine;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        mine = mine || Names(*e, name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  // The file holds the level's digit and a line feed: one byte written in
  // place at offset 0 switches it, and a reader sees the old digit or the new
  // one, never a mix or an empty file. A file removed or replaced from outside
  // is written anew (atomically, by rename) and kept open from then on.
  helvox::Error WriteLevel(int level) {
    if (StillLinked(level_fd_)) {
      const char digit = level != 0 ? '1' : '0';
      ssize_t n;
      do {
        n = ::pwrite(level_fd_, &digit, 1, 0);
      } while (n < 0 && errno == EINTR);
      if (n == 1) return {};
      if (n < 0) return LastErrno();
    }
    if (auto err = ReplaceFile(*state_, path_, LevelText(level))) return err;
    auto reopened = OpenLevelFile(path_);
    if (!reopened.ok()) return reopened.error();
    if (level_fd_ >= 0) ::close(level_fd_);
    level_fd_ = *reopened;
    return {};
  }

  const std::shared_ptr<SimState> state_;
  const unsigned offset_;
  const fs::path path_;
  const fs::path fail_path_;
  const bool output_;
  std::atomic<int> level_;
  std::mutex write_mu_;
  int level_fd_;  // outputs: the line's file, guarded by write_mu_
  std::once_flag watch_once_;
  int notify_fd_ = -1;  // inputs: the folder's change notifications
  int edge_level_ = 1;  // inputs: the level the last edge left
};

class SimChip final : public Chip {
 public:
  explicit SimChip(std::shared_ptr<SimState> state) : state_(std::move(state)) {}

  helvox::Result<std::unique_ptr<Line>> RequestInput(unsigned offset) override {
    if (auto err = Claim(offset)) return err;
    return std::unique_ptr<Line>(std::make_unique<SimLine>(state_, offset, false, 1));
  }

  helvox::Result<std::unique_ptr<Line>> RequestOutput(unsigned offset, int initial) override {
    if (auto err = Claim(offset)) return err;
    int level = initial != 0 ? 1 : 0;
    auto path = state_->dir / std::to_string(offset);
    helvox::Error err = ReplaceFile(*state_, path, LevelText(level));
    helvox::Result<int> fd = err ? helvox::Result<int>(err) : OpenLevelFile(path);
    if (!fd.ok()) {
      Unclaim(offset);
      return fd.error();
    }
    return std::unique_ptr<Line>(std::make_unique<SimLine>(state_, offset, true, level, *fd));
  }

  void Close() override {
    std::lock_guard lock(state_->mu);
    // Only blocks new requests; lines already handed out do not look at this flag.
    state_->closed = true;
  }

 private:
  helvox::Error Claim(unsigned offset) {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Errno(EBADF);
    // Check and claim are one step: insert reports false when the offset is already in the set, so
    // of two simultaneous requests one gets EBUSY.
    if (!state_->requested.insert(offset).second) return Errno(EBUSY);
    return {};
  }

  void Unclaim(unsigned offset) {
    std::lock_guard lock(state_->mu);
    state_->requested.erase(offset);
  }

  std::shared_ptr<SimState> state_;
};

}  // namespace

helvox::Result<std::shared_ptr<Chip>> OpenSimChip(const std::string& dir) {
  if (dir.empty()) return helvox::Error::New("simulated gpio chip: no folder given");
  std::error_code ec;
  // An existing folder is not an error, so a chip can be opened again on the files of an earlier
  // one.
  fs::create_directories(dir, ec);
  if (ec) return helvox::Errorf("simulated gpio chip %s: %w", dir, Errno(ec.value()));
  if (!fs::is_directory(dir, ec)) {
    return helvox::Errorf("simulated gpio chip %s: %w", dir, Errno(ENOTDIR));
  }
  auto state = std::make_shared<SimState>();
  state->dir = dir;
  return std::shared_ptr<Chip>(std::make_shared<SimChip>(std::move(state)));
}

}  // namespace tarsel::terminal::gpio
