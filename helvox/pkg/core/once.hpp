// Process-wide singletons: created on first use, exactly once even when the
// first calls race, and kept until the process ends (never destroyed, so that
// threads still running at exit cannot touch a destroyed object).
#pragma once

namespace helvox {

template <typename T>
T& Singleton() {
  static T* instance = new T();
  return *instance;
}

}  // namespace helvox
