/*
 * Merges two sources of edges into one list: events queued on descriptors and level changes found
 * by sampling. The constructor takes a first level from each input without a descriptor, and every
 * pass of the loop in Wait compares against it. The last levels outlive a call, so a change
 * between two Waits shows up in the next one that samples.
 */
#include "pkg/terminal/gpio/edge_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tarsel::terminal::gpio {

EdgeWatch::EdgeWatch(std::vector<std::shared_ptr<Pin>> inputs)
    : inputs_(std::move(inputs)), sampled_level_(inputs_.size(), -1) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (inputs_[i]->EdgeFd() >= 0) continue;
    auto level = inputs_[i]->Read();
    // A failed first read counts as level 1, so a later 0 is reported as an edge.
    sampled_level_[i] = level.ok() ? *level : 1;
  }
}

EdgeWatch::~EdgeWatch() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

helvox::Result<std::vector<EdgeWatch::Seen>> EdgeWatch::Wait(
    const helvox::Context& ctx, std::chrono::steady_clock::time_point until) {
  std::vector<Seen> seen;
  int wake = wake_fd_;
  uint64_t id = ctx.OnDone([wake] {
    uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  });
  std::vector<pollfd> fds;
  // Slot 0 is the eventfd. With descriptors on inputs 0 and 2 only, polled is {0, 2} and fds[2]
  // belongs to input 2.
  std::vector<size_t> polled;  // input index of fds[i + 1]
  fds.push_back({wake_fd_, POLLIN, 0});
  bool sampling = false;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    int fd = inputs_[i]->EdgeFd();
    if (fd < 0) {
      sampling = true;
      continue;
    }
    fds.push_back({fd, POLLIN, 0});
    polled.push_back(i);
  }
  helvox::Error err;
  while (seen.empty() && !err && !ctx.Done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    // Rounded up, since 0.4 ms cut to 0 would make poll return at once and the loop spin until the
    // deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    if (sampling) left = std::min(left, kSamplePeriod);
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      err = Errno(errno);
      break;
    }
    // After EINTR n is -1 and revents can't be relied on, so no descriptor is read.
    for (size_t k = 0; k < polled.size() && n > 0; ++k) {
      if (!(fds[k + 1].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      size_t i = polled[k];
      auto edges = inputs_[i]->ReadEdges();
      if (!edges.ok()) {
        err = helvox::Errorf("can't read edges of input %d: %w", static_cast<int>(i),
                             edges.error());
        break;
      }
      for (const auto& e : *edges) seen.push_back({i, e});
    }
    for (size_t i = 0; i < inputs_.size() && !err; ++i) {
      if (sampled_level_[i] < 0) continue;
      auto level = inputs_[i]->Read();
      if (!level.ok()) {
        err = helvox::Errorf("can't read edges of input %d: %w", static_cast<int>(i),
                             level.error());
        break;
      }
      if (*level == sampled_level_[i]) continue;
      sampled_level_[i] = *level;
      seen.push_back({i, {*level, std::chrono::steady_clock::now()}});
    }
  }
  ctx.RemoveCallback(id);
  // Resets the eventfd, because a leftover count would wake the next Wait's poll immediately;
  // being non-blocking, the read returns even when nothing was written.
  uint64_t drained;
  (void)!::read(wake_fd_, &drained, sizeof drained);
  // An error discards edges already collected in this call.
  if (err) return err;
  return seen;
}

}  // namespace tarsel::terminal::gpio
