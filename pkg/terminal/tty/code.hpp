// Assembles one scanned code from the chunks that a reader sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarsel::terminal::tty {

// A chunk completes the line when its last byte is CR or LF; that byte is
// removed, and so is a second CR or LF before it when the line was longer than
// two bytes. CR or LF bytes inside a chunk stay in the code.
//
// A code longer than `max_length` is dropped: when the bound is passed before
// the line ends, the bytes up to the next CR or LF are dropped too, and line
// ends right after a dropped code are skipped, so the next code starts clean.
class CodeAssembler {
 public:
  enum class Step {
    More,     // the line is not complete yet
    Done,     // the code is complete: Take it
    Dropped,  // the code passed the bound and was dropped
  };

  explicit CodeAssembler(size_t max_length) : max_length_(max_length) {}

  Step Add(std::string_view chunk);
  // The code so far; the assembler starts a new one.
  std::string Take();

 private:
  size_t max_length_;
  std::string code_;
  bool discarding_ = false;      // dropping up to the next line end
  bool skip_line_ends_ = false;  // skipping line ends after a dropped code
};

}  // namespace tarsel::terminal::tty
