/*
 * Builds codes out of chunks that may cut a line anywhere. Add first works off what a dropped code
 * left behind, then appends the rest and looks at the last byte only; after Done, Take must empty
 * the buffer, or the next chunk joins the finished code.
 */
#include "pkg/terminal/tty/code.hpp"

#include <utility>

namespace tarsel::terminal::tty {

namespace {
constexpr std::string_view kLineEnds = "\r\n";

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
}  // namespace

CodeAssembler::Step CodeAssembler::Add(std::string_view chunk) {
  if (discarding_) {
    size_t end = chunk.find_first_of(kLineEnds);
    if (end == std::string_view::npos) return Step::More;
    // The line end itself stays in the chunk, for the skipping below to remove.
    chunk.remove_prefix(end);
    discarding_ = false;
    skip_line_ends_ = true;
  }
  if (skip_line_ends_) {
    size_t start = chunk.find_first_not_of(kLineEnds);
    if (start == std::string_view::npos) return Step::More;
    chunk.remove_prefix(start);
    skip_line_ends_ = false;
  }

  code_.append(chunk);
  bool complete = !code_.empty() && IsLineEnd(code_.back());
  if (complete) {
    size_t length = code_.size();
    code_.pop_back();
    if (length > 2 && IsLineEnd(code_.back())) code_.pop_back();
  }
  if (code_.size() > max_length_) {
    code_.clear();
    code_.shrink_to_fit();
    (complete ? skip_line_ends_ : discarding_) = true;
    return Step::Dropped;
  }
  return complete ? Step::Done : Step::More;
}

std::string CodeAssembler::Take() { return std::exchange(code_, std::string()); }

}  // namespace tarsel::terminal::tty
