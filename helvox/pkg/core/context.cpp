#include "helvox/pkg/core/context.hpp"
#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "helvox/pkg/core/once.hpp"
#include "helvox/pkg/core/thread.hpp"

namespace helvox {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once, when the context ends
  bool has_deadline = false;
  Clock::time_point deadline;
  std::weak_ptr<State> parent;
  uint64_t parent_callback = 0;
  uint64_t next_id = 1;
  std::map<uint64_t, Callback> callbacks;
  // While End runs the callbacks (outside mu), the thread doing it: a
  // RemoveCallback on another thread waits for them to return.
  std::thread::id running_callbacks{};
  std::condition_variable callbacks_ran;

  void End(const Error& reason) {
    std::map<uint64_t, Callback> to_run;
    uint64_t in_parent = 0;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = reason;
      to_run.swap(callbacks);
      in_parent = parent_callback;
      running_callbacks = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, cb] : to_run) cb();
    {
      std::lock_guard lock(mu);
      running_callbacks = std::thread::id{};
    }
    callbacks_ran.notify_all();
    if (auto p = parent.lock(); p && in_parent != 0) {
      std::lock_guard lock(p->mu);
      p->callbacks.erase(in_parent);
    }
  }
};

namespace {

// One process-wide thread ends contexts whose deadline has passed, so that
// nobody has to be waiting for a deadline to take effect.
class DeadlineTimer {
 public:
  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Item{when, std::move(s)});
      StartLocked();
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Item& o) const { return when > o.when; }
  };

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // Copied because wait_until releases the lock, and an Add meanwhile may reorder the queue.
      // After each wait the loop looks at the top again, so a new, earlier deadline is honoured.
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      // End runs callbacks, and one that derives a context with a deadline calls Add, which takes
      // mu_ on this same thread.
      lock.unlock();
      state->End(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  // The thread is started with the first deadline. When the system cannot
  // make it (a process limit), the next deadline tries again; meanwhile the
  // deadlines wait (their contexts can still be cancelled).
  void StartLocked() {
    if (started_) return;
    auto thread = StartThread("deadlines", [this] { Loop(); });
    if (!thread) return;
    thread->detach();
    started_ = true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  bool started_ = false;
};

}  // namespace

struct ContextFactory {
  static Context Make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
  static const std::shared_ptr<Context::State>& StateOf(const Context& c) { return c.state_; }
};

Context Context::Background() {
  static Context* root = new Context(std::make_shared<State>());
  return *root;
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

bool Context::Deadline(Clock::time_point* out) const {
  if (state_->has_deadline && out) *out = state_->deadline;
  return state_->has_deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return static_cast<bool>(state_->err); });
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

bool Context::WaitUntil(Clock::time_point when) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, when, [this] { return static_cast<bool>(state_->err); });
}

// The check and the insertion share one lock, so a callback is either stored before End collects
// the map or run here; it cannot fall between the two.
uint64_t Context::OnDone(Callback cb) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

bool Context::RemoveCallback(uint64_t id) const {
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id) > 0) return true;
  // A callback still running on another thread may use what the caller is
  // about to free: wait for it. A callback removing one of its siblings runs
  // on the ending thread itself and does not wait.
  const auto self = std::this_thread::get_id();
  state_->callbacks_ran.wait(lock, [&] {
    return state_->running_callbacks == std::thread::id{} || state_->running_callbacks == self;
  });
  return false;
}

namespace {
std::pair<Context, CancelFunc> Derive(const Context& parent, bool has_deadline,
                                      Context::Clock::time_point when) {
  const auto& ps = ContextFactory::StateOf(parent);
  auto s = std::make_shared<Context::State>();
  Context::Clock::time_point parent_deadline;
  // The earlier deadline wins: with 5 s left on the parent, a child asking for 30 s gets 5 s.
  if (parent.Deadline(&parent_deadline) && (!has_deadline || parent_deadline < when)) {
    has_deadline = true;
    when = parent_deadline;
  }
  s->has_deadline = has_deadline;
  s->deadline = when;
  s->parent = ps;
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> weak_parent = ps;
  uint64_t id = parent.OnDone([weak, weak_parent] {
    auto child = weak.lock();
    auto p = weak_parent.lock();
    if (!child || !p) return;
    Error reason;
    {
      std::lock_guard lock(p->mu);
      reason = p->err;
    }
    child->End(reason);
  });
  {
    std::lock_guard lock(s->mu);
    // If the parent had already ended, OnDone has just ended the child and returned 0, so there is
    // nothing to remember.
    if (!s->err) s->parent_callback = id;
  }
  if (has_deadline) Singleton<DeadlineTimer>().Add(when, weak);
  CancelFunc cancel = [weak] {
    if (auto child = weak.lock()) child->End(ErrCanceled);
  };
  return {ContextFactory::Make(std::move(s)), std::move(cancel)};
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Derive(parent, false, {});
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point when) {
  return Derive(parent, true, when);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout) {
  return Derive(parent, true, Context::Clock::now() + timeout);
}

}  // namespace helvox
