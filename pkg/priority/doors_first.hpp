#pragma once

// The doors come first. On a board with two cores a flood of local API
// requests keeps both busy; the system calls that would lower the API
// threads' priority are not open to the service under its unit. So the API
// admits its next request only once no door is between a code read and its
// release, or once a bound has passed: a door's few milliseconds of work get
// the cores, and the API waits at most the bound for each request it takes.

#include <chrono>

namespace tarsel::priority {

// A door at work, from a code read to its release (or its refusal), for the
// life of the value.
class DoorWork {
 public:
  DoorWork();
  ~DoorWork();
  DoorWork(const DoorWork&) = delete;
  DoorWork& operator=(const DoorWork&) = delete;
};

// How long the API waits at most for the doors before each request.
inline constexpr std::chrono::milliseconds kApiWaitBound{10};

// Returns at once when no door is at work; otherwise waits until none is or
// `bound` has passed.
void YieldToDoors(std::chrono::milliseconds bound = kApiWaitBound);

// How many doors are at work now.
int DoorsAtWork();

}  // namespace tarsel::priority
