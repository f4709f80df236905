// A log writer that appends JSON lines to a date-named file with size rotation.
//
// With path /var/log/app/error.log the writer appends to
// /var/log/app/error.2024-02-22.log (the local date when the file was opened)
// and keeps /var/log/app/error.log as a symbolic link to it. Before a line
// that would make the file larger than max_size it rotates: it opens the file
// of the current date, error.2024-02-22.1.log, .2.log and so on for further
// rotations on the same day, re-creates the link and, on a background thread,
// hands link and file to `owner` and deletes the oldest files of the pattern
// so that max_backups + 1 remain, the open file always among them: the one
// open once the folder has been listed, which further rotations may have made
// newer than the file the clean-up was asked for. So the
// folder holds at most (max_backups + 1) × max_size bytes of log, plus one
// line when a single line is longer than max_size. At start the writer
// appends to the day's last file.
//
// Threads append their lines at once, one write(2) each; the kernel keeps
// every write on a file opened for appending whole and in one place. A line
// that cannot be written is lost; the next line tries again. A line cut short
// (a full disk) is ended before the next one is written: the file's last byte
// is checked whenever it is opened again. Only lines being written at the
// very moment a disk fills can be cut or lost together; later ones wait for
// the repair.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "helvox/pkg/log/log.hpp"

namespace helvox::log {

struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The invoking user when running as root through sudo (SUDO_UID and SUDO_GID).
std::optional<FileOwner> SudoOwner();
// The same from the given facts; both texts must be decimal numbers.
std::optional<FileOwner> SudoOwnerFrom(bool running_as_root, const char* sudo_uid,
                                       const char* sudo_gid);

struct FileWriterOptions {
  std::string path;                // folder and file name; the name becomes the link
  int64_t max_size = 0;            // rotate when the byte count exceeds it; 0 or less: never
  int max_backups = 0;             // files of the pattern kept after a rotation: max_backups + 1
  std::optional<FileOwner> owner;  // given the link and new file after a rotation
  // The clock whose local date names the files; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Called on the clean-up thread before each clean-up lists the folder
  // (tests hold a clean-up there while the writer rotates again).
  std::function<void()> before_cleanup;
};

// The file writer's gate and byte count. Lines are appended past the gate by
// many threads at once (the kernel appends each write whole to a file opened
// for appending); an appender enters and reserves its bytes in one atomic
// step, so a line costs two atomic operations and no lock. Opening, rotating
// and repairing the file take the exclusive side: it closes the gate, waits
// until the appenders inside are out, and holds the byte count exactly.
// Appenders that find the gate closed wait until it opens again, so a
// rotation is never starved by a stream of lines.
class AppendGate {
 public:
  enum class Entered { kYes, kClosed, kFull };
  // Enters to append `size` bytes, unless the gate is closed or the bytes
  // would take a file that is not empty beyond max_size (when above 0).
  Entered Enter(int64_t size, int64_t max_size);
  // Returns once the exclusive side that closed the gate has let go.
  void WaitOpen() { std::lock_guard lock(mu_); }
  // Leaves after appending; `unwritten` of the bytes reserved never reached the file.
  void Leave(int64_t unwritten);

  void lock();
  void unlock();
  // The bytes in the file, and setting or adding to them: under the exclusive side only.
  int64_t bytes() const { return bytes_; }
  void SetBytes(int64_t n) { AddBytes(n - bytes_); }
  void AddBytes(int64_t n);

 private:
  // The gate is closed only while mu_ is held.
  // state_: the appenders inside (low bits), the closed flag, and the bytes
  // in the file with those reserved by the appenders inside (high bits).
  static constexpr uint64_t kInside = (uint64_t{1} << 16) - 1;
  static constexpr uint64_t kClosed = uint64_t{1} << 16;
  static constexpr int kBytesShift = 17;
  static uint64_t Step(int64_t bytes) {
    return (static_cast<uint64_t>(bytes) << kBytesShift) + 1;
  }

  std::atomic<uint64_t> state_{0};
  std::mutex mu_;
  int64_t bytes_ = 0;  // exact while the exclusive side is held
};

class FileWriter : public Writer {
 public:
  explicit FileWriter(FileWriterOptions options);
  // Waits for a clean-up in progress.
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void Write(const Entry& entry) override;
  bool TakesLine() const override { return true; }
  // Writes one complete line (ending in "\n") as it is.
  void WriteLine(std::string_view line);

  // Blocks until no clean-up is pending or running.
  void WaitForCleanup();
  // The path of the open file; empty before the first line or after a failure.
  std::string CurrentFile() const;

 private:
  // Appends `line` past the gate; false when the exclusive path must
  // write it (no file open, a torn line to end, a rotation due).
  bool AppendShared(std::string_view line);
  // Writes `line` on the exclusive side: opening, rotating or repairing first.
  void WriteExclusive(std::string_view line);
  bool OpenLocked(bool rotating);
  std::string NameFor(const std::string& date, int seq) const;
  int LastSequence(const std::string& date) const;
  void RotateLocked();
  void RequestCleanup();
  void CleanupLoop();
  void Cleanup(const std::string& file);

  const FileWriterOptions options_;
  const std::string folder_;
  const std::string link_name_;  // "error.log"
  const std::string stem_;       // "error"
  const std::string ext_;        // ".log"

  // Exclusive: the file, its name, date and sequence, the torn-line flag.
  // Past the gate: appending, with the byte count reserved atomically.
  mutable AppendGate mu_;
  int fd_ = -1;
  std::string file_;
  std::string date_;  // the date and sequence number of the open file
  int seq_ = 0;
  bool broken_line_ = false;  // the last line was cut short by a failed write
  std::atomic<bool> reopen_{false};  // a shared append failed: reopen before the next line

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  std::optional<std::string> cleanup_request_;  // the new file, when a clean-up is due
  bool cleanup_running_ = false;
  bool stopping_ = false;
  std::thread cleanup_thread_;  // started at the first rotation
};

}  // namespace helvox::log
