// Cancellation and deadlines shared between a caller and its callees.
//
// A Context ends when it is cancelled, when its deadline passes or when its
// parent ends. Callers wait on it (Wait, WaitFor) or register a callback that
// runs once when it ends (OnDone). Copies share the same state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "helvox/pkg/core/errors.hpp"

namespace helvox {

// The reasons a context ended.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;

  // The root context: never ends.
  static Context Background();

  // True once the context has ended.
  bool Done() const;
  // Why it ended: ErrCanceled, ErrDeadlineExceeded, or empty while running.
  Error Err() const;
  // The deadline, if any (its own or an ancestor's, the earliest).
  bool Deadline(Clock::time_point* out) const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;

  // Runs `cb` once when the context ends (at once, on this thread, when it has
  // already ended). The returned id can be given to RemoveCallback.
  uint64_t OnDone(Callback cb) const;
  // Forgets a callback that has not run yet; false when it already ran. When
  // the callbacks are running on another thread, it returns only once they
  // have, so that what a callback uses may be freed after it: never call it
  // holding a lock that a callback of this context takes.
  bool RemoveCallback(uint64_t id) const;

  struct State;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Ends a context made by WithCancel/WithTimeout/WithDeadline. Calling it more
// than once is harmless. Every such context should be cancelled when its work
// is over so that its parent forgets it.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point when);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace helvox
