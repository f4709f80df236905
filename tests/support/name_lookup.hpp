// Host-name look-ups that a test controls.
//
// A test program that uses this file (any function below) gets its
// getaddrinfo in front of the C library's: names ending in ".lookup.test"
// are answered here, after a delay the test chooses, and every other name
// goes to the C library as usual. The code under test calls the real
// getaddrinfo entry point, so its own look-up path is what runs.
//
//   ScopedNameAnswers names;  // forgets the answers and ends every wait at the end
//   names.Set("events.lookup.test", {.addresses = {"127.0.0.1"}, .delay = 3s});
//   ... connect to https://events.lookup.test:<port> ...
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tarsel::testsupport {

// The suffix of the names answered here.
inline constexpr const char* kLookupTestSuffix = ".lookup.test";

struct NameAnswer {
  std::vector<std::string> addresses{};  // IPv4 or IPv6 literals; none: "name not known"
  // How long the name server takes. A look-up still waiting when the answers
  // are cleared returns at once with no address.
  std::chrono::milliseconds delay{0};
};

// Sets the answer for `name` (which ends in kLookupTestSuffix).
void SetNameAnswer(const std::string& name, NameAnswer answer);
// Forgets every answer and ends every look-up still waiting.
void ClearNameAnswers();
// How many look-ups of `name` have begun since the answers were last cleared.
size_t NameLookups(const std::string& name);

class ScopedNameAnswers {
 public:
  ScopedNameAnswers() { ClearNameAnswers(); }
  ~ScopedNameAnswers() { ClearNameAnswers(); }
  ScopedNameAnswers(const ScopedNameAnswers&) = delete;
  ScopedNameAnswers& operator=(const ScopedNameAnswers&) = delete;
  void Set(const std::string& name, NameAnswer answer) { SetNameAnswer(name, std::move(answer)); }
};

}  // namespace tarsel::testsupport
