#include "helvox/pkg/core/thread.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>

namespace helvox {
namespace {

std::atomic<int> g_failing{0};

bool FailThisOne() {
  int left = g_failing.load();
  while (left > 0) {
    if (g_failing.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

void Report(const std::string& name, const char* what) {
  std::fprintf(stderr, "thread %s ended by an exception: %s\n", name.c_str(), what);
}

}  // namespace

Result<std::thread> StartThread(std::string name, std::function<void()> body) {
  if (FailThisOne()) return Errorf("can't start thread %s: %s", name, std::strerror(EAGAIN));
  try {
    return std::thread([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        body();
      } catch (const std::exception& e) {
        Report(name, e.what());
      } catch (...) {
        Report(name, "not a std::exception");
      }
    });
  } catch (const std::system_error& e) {
    return Errorf("can't start thread %s: %s", name, std::strerror(e.code().value()));
  } catch (const std::exception& e) {
    return Errorf("can't start thread %s: %s", name, e.what());
  }
}

void FailThreadsForTest(int count) { g_failing.store(count < 0 ? 0 : count); }

}  // namespace helvox
