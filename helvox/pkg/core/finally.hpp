// Finally: runs a callable when the scope ends.
#pragma once

#include <utility>

namespace helvox {

// Runs a callable when the scope ends, on every way out.
template <typename F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

}  // namespace helvox
