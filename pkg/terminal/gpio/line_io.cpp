/*
 * Turns kernel error numbers into error values, making each on first use and keeping it, so equal
 * numbers yield the same value.
 */
#include "pkg/terminal/gpio/line_io.hpp"

#include <map>
#include <mutex>
#include <system_error>

namespace tarsel::terminal::gpio {

helvox::Error Errno(int number) {
  static std::mutex mu;
  // Never freed, so a thread still running at process exit can look up errors.
  static auto* known = new std::map<int, helvox::Error>();
  std::lock_guard lock(mu);
  auto it = known->find(number);
  if (it == known->end()) {
    auto text = std::system_category().message(number);
    it = known->emplace(number, helvox::Error::New(std::move(text))).first;
  }
  return it->second;
}

}  // namespace tarsel::terminal::gpio
