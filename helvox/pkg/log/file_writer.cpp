#include "helvox/pkg/log/file_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "helvox/pkg/core/paths.hpp"
#include "helvox/pkg/core/thread.hpp"
#include "helvox/pkg/log/line_counts.hpp"

namespace helvox::log {
namespace {

using helvox::BaseName;
using helvox::DirName;

std::string Join(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// "error" and ".log" from "error.log", split at the last dot.
std::pair<std::string, std::string> SplitName(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string LocalDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/" && !MakeDirs(parent, mode)) return false;
  return (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

// Bytes written before an error, or all of them. The descriptor is open for
// appending, where Linux appends a positional write all the same (pwrite(2),
// BUGS); unlike write it then takes no lock on the file position, which
// write does whenever threads share the descriptor.
size_t WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + off, data.size() - off, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  return off;
}

// Points `link` at `target` (a name in the same folder) by renaming a fresh
// link over it, so the name never goes missing.
void ReplaceLink(const std::string& folder, const std::string& link, const std::string& target) {
  static std::atomic<unsigned> counter{0};
  std::string temp = Join(folder, "." + link + ".link-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(counter.fetch_add(1)));
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0) return;
  if (::rename(temp.c_str(), Join(folder, link).c_str()) != 0) ::unlink(temp.c_str());
}

struct Candidate {
  struct timespec mtime;
  std::string name;
};

bool OlderFirst(const Candidate& a, const Candidate& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
  if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
  return a.name < b.name;
}

}  // namespace

std::optional<FileOwner> SudoOwner() {
  return SudoOwnerFrom(::geteuid() == 0, std::getenv("SUDO_UID"), std::getenv("SUDO_GID"));
}

std::optional<FileOwner> SudoOwnerFrom(bool running_as_root, const char* sudo_uid,
                                       const char* sudo_gid) {
  if (!running_as_root || sudo_uid == nullptr || sudo_gid == nullptr) return std::nullopt;
  auto number = [](const char* text) -> std::optional<unsigned long> {
    if (*text < '0' || *text > '9') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(text, &end, 10);
    if (*end != '\0' || errno != 0) return std::nullopt;
    return n;
  };
  auto uid = number(sudo_uid);
  auto gid = number(sudo_gid);
  if (!uid || !gid) return std::nullopt;
  return FileOwner{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
}

AppendGate::Entered AppendGate::Enter(int64_t size, int64_t max_size) {
  const uint64_t before = state_.fetch_add(Step(size), std::memory_order_acquire);
  const auto bytes = static_cast<int64_t>(before >> kBytesShift);
  const bool closed = (before & kClosed) != 0;
  if (!closed && !(max_size > 0 && bytes > 0 && bytes + size > max_size)) return Entered::kYes;
  state_.fetch_sub(Step(size), std::memory_order_release);
  return closed ? Entered::kClosed : Entered::kFull;
}

void AppendGate::Leave(int64_t unwritten) {
  state_.fetch_sub(Step(unwritten), std::memory_order_release);
}

void AppendGate::lock() {
  mu_.lock();
  state_.fetch_or(kClosed, std::memory_order_acquire);
  // The appenders inside are each in one write: yield to them, then sleep
  // a little longer each time in case a write waits for a slow disk.
  uint64_t state;
  for (int round = 0; ((state = state_.load(std::memory_order_acquire)) & kInside) != 0; ++round) {
    if (round < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(std::min(1000, 10 * (round - 99))));
    }
  }
  bytes_ = static_cast<int64_t>(state >> kBytesShift);
}

void AppendGate::unlock() {
  state_.fetch_and(~kClosed, std::memory_order_release);
  mu_.unlock();
}

void AppendGate::AddBytes(int64_t n) {
  bytes_ += n;
  state_.fetch_add(static_cast<uint64_t>(n) << kBytesShift, std::memory_order_relaxed);
}

FileWriter::FileWriter(FileWriterOptions options)
    : options_(std::move(options)),
      folder_(DirName(options_.path)),
      link_name_(BaseName(options_.path)),
      stem_(SplitName(link_name_).first),
      ext_(SplitName(link_name_).second) {}

FileWriter::~FileWriter() {
  {
    std::lock_guard lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Inlined where a line is written: the write's system call leaves the
// processor's record of return addresses spent, so every return after it
// costs a misprediction.
[[gnu::always_inline]] inline bool FileWriter::AppendShared(std::string_view line) {
  const auto size = static_cast<int64_t>(line.size());
  // A file holds at most max_size bytes, unless one line alone is longer:
  // the bytes are reserved on entering, and a line that does not fit goes to
  // the exclusive path, which rotates.
  for (;;) {
    const auto entered = mu_.Enter(size, options_.max_size);
    if (entered == AppendGate::Entered::kYes) break;
    if (entered == AppendGate::Entered::kFull) return false;
    mu_.WaitOpen();  // a rotation or repair is under way: then try again
  }
  if (fd_ < 0 || broken_line_ || reopen_.load(std::memory_order_relaxed)) {
    mu_.Leave(size);
    return false;
  }
  // One write: a second one for a remainder could land after another
  // thread's line.
  ssize_t n;
  do {
    n = ::pwrite(fd_, line.data(), line.size(), 0);
  } while (n < 0 && errno == EINTR);
  const bool whole = n == static_cast<ssize_t>(size);
  if (!whole) reopen_.store(true, std::memory_order_relaxed);
  mu_.Leave(whole ? 0 : size - std::max<ssize_t>(n, 0));
  CountLine(Sink::File, whole);
  return true;
}

void FileWriter::Write(const Entry& entry) {
  if (!entry.line.empty()) {
    if (!AppendShared(entry.line)) WriteExclusive(entry.line);
    return;
  }
  LineBuffer buffer;
  AppendJSONLine(buffer.text(), entry);
  WriteLine(buffer.text());
}

void FileWriter::WriteLine(std::string_view line) {
  if (!AppendShared(line)) WriteExclusive(line);
}

void FileWriter::WriteExclusive(std::string_view line) {
  std::lock_guard lock(mu_);
  if (reopen_.exchange(false, std::memory_order_relaxed) && fd_ >= 0) {
    // Reopening looks at how the file really ends, whatever got written.
    ::close(fd_);
    fd_ = -1;
    file_.clear();
  }
  // A line that finds no file is lost; the next line tries again.
  if (fd_ < 0 && !OpenLocked(false)) return CountLine(Sink::File, false);
  int64_t count = mu_.bytes();
  if (options_.max_size > 0 && count > 0 &&
      count + static_cast<int64_t>(line.size()) > options_.max_size) {
    RotateLocked();
  }
  std::string repaired;
  if (broken_line_) {  // the file ends inside a line: end it first
    repaired = "\n";
    repaired += line;
    line = repaired;
  }
  size_t written = WriteAll(fd_, line);
  mu_.AddBytes(static_cast<int64_t>(written));
  CountLine(Sink::File, written == line.size());
  if (written < line.size()) {
    ::close(fd_);
    fd_ = -1;
    file_.clear();
    return;
  }
  broken_line_ = false;
}

// "error.2024-02-22.log" for sequence 0, "error.2024-02-22.3.log" for 3.
std::string FileWriter::NameFor(const std::string& date, int seq) const {
  if (seq == 0) return stem_ + "." + date + ext_;
  return stem_ + "." + date + "." + std::to_string(seq) + ext_;
}

// The highest sequence among the folder's files of `date` (0 when none).
int FileWriter::LastSequence(const std::string& date) const {
  int last = 0;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return 0;
  const std::string prefix = stem_ + "." + date + ".";
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(ext_)) continue;
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - ext_.size());
    if (digits.empty() || digits.size() > 6 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    last = std::max(last, std::stoi(std::string(digits)));
  }
  ::closedir(dir);
  return last;
}

bool FileWriter::OpenLocked(bool rotating) {
  if (link_name_.empty() || !MakeDirs(folder_, 0755)) return false;
  auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  std::string date = LocalDate(now);
  // At start (or after a failure) append to the day's last file; a rotation
  // on the same day moves on to the next sequence number.
  int seq = LastSequence(date);
  if (rotating && date == date_) seq = std::max(seq, seq_) + 1;
  std::string name = NameFor(date, seq);
  std::string path = Join(folder_, name);
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  int64_t size = 0;
  char last = '\n';
  struct stat st {};
  if (::fstat(fd, &st) == 0) size = st.st_size;
  if (size > 0 && ::pread(fd, &last, 1, size - 1) != 1) last = '\n';
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  file_ = path;
  date_ = date;
  seq_ = seq;
  mu_.SetBytes(size);
  broken_line_ = last != '\n';
  ReplaceLink(folder_, link_name_, name);
  return true;
}

void FileWriter::RotateLocked() {
  if (OpenLocked(true)) RequestCleanup();  // else the old file stays in use
}

void FileWriter::RequestCleanup() {
  std::lock_guard lock(cleanup_mu_);
  cleanup_request_ = file_;
  if (!cleanup_thread_.joinable()) {
    // Without a thread (a process limit) old files stay until a later
    // rotation can start one.
    auto thread = StartThread("log-cleanup", [this] { CleanupLoop(); });
    if (thread) cleanup_thread_ = std::move(*thread);
  }
  cleanup_cv_.notify_all();
}

void FileWriter::CleanupLoop() {
  std::unique_lock lock(cleanup_mu_);
  while (true) {
    cleanup_cv_.wait(lock, [this] { return cleanup_request_.has_value() || stopping_; });
    if (!cleanup_request_) return;  // stopping, nothing pending
    std::string file = std::move(*cleanup_request_);
    cleanup_request_.reset();
    cleanup_running_ = true;
    lock.unlock();
    Cleanup(file);
    lock.lock();
    cleanup_running_ = false;
    cleanup_cv_.notify_all();
  }
}

void FileWriter::WaitForCleanup() {
  std::unique_lock lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [this] { return !cleanup_request_ && !cleanup_running_; });
}

std::string FileWriter::CurrentFile() const {
  std::lock_guard lock(mu_);
  return file_;
}

void FileWriter::Cleanup(const std::string& file) {
  if (options_.owner) {
    ::lchown(Join(folder_, link_name_).c_str(), options_.owner->uid, options_.owner->gid);
    ::chown(file.c_str(), options_.owner->uid, options_.owner->gid);
  }
  if (options_.before_cleanup) options_.before_cleanup();
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return;
  const std::string prefix = stem_ + ".";
  const std::string excluded = stem_ + ".error" + ext_;
  std::vector<Candidate> files;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == link_name_ || name == excluded) continue;
    if (!name.starts_with(prefix)) continue;
    if (!name.ends_with(ext_) && !name.ends_with(ext_ + ".gz")) continue;
    struct stat st {};
    if (::lstat(Join(folder_, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({st.st_mtim, std::move(name)});
  }
  ::closedir(dir);
  // Further rotations may have followed the one that asked for this
  // clean-up: the file open now, looked up after the listing, is kept (a file
  // opened later is not in the list), and so is the one asked for, in case
  // the writer has none open.
  const std::string open_now = BaseName(CurrentFile());
  const std::string asked_for = BaseName(file);
  std::erase_if(files, [&](const Candidate& c) { return c.name == open_now || c.name == asked_for; });
  size_t keep = static_cast<size_t>(std::max(options_.max_backups, 0));
  if (files.size() <= keep) return;
  std::sort(files.begin(), files.end(), OlderFirst);
  for (size_t i = 0; i + keep < files.size(); ++i) {
    ::unlink(Join(folder_, files[i].name).c_str());
  }
}

}  // namespace helvox::log
