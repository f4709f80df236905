// A simulated GPIO board in a temporary folder, for tests of the GPIO lines
// and of what drives them. Point the line manager at it with
// gpio::SetChipSetting(board.setting()) or gpio::OpenSimChip(board.dir()).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarsel::testsupport {

class SimGpioBoard {
 public:
  struct Event {
    int64_t unix_ns = 0;
    int offset = 0;
    int value = 0;
  };

  SimGpioBoard();   // a fresh, empty folder
  ~SimGpioBoard();  // removes it
  SimGpioBoard(const SimGpioBoard&) = delete;
  SimGpioBoard& operator=(const SimGpioBoard&) = delete;

  const std::string& dir() const { return dir_; }
  std::string setting() const { return "sim:" + dir_; }
  std::string LinePath(int offset) const;

  // Drives an input from outside: replaces its file atomically.
  void SetInput(int offset, int level) const;
  // Removes an input's file (it then reads the idle level 1).
  void ClearInput(int offset) const;
  // The level in a line's file, if the file exists.
  std::optional<int> Level(int offset) const;

  // The lines of the events file, in order; only those of `offset` when >= 0.
  std::vector<Event> Events(int offset = -1) const;
  // Waits until the events of `offset` number at least `count`; returns them.
  std::vector<Event> WaitForEvents(int offset, size_t count,
                                   std::chrono::milliseconds timeout) const;

 private:
  std::string dir_;
};

}  // namespace tarsel::testsupport
