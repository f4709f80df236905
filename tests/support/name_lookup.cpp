/*
 * Puts a getaddrinfo of the program's own in front of the C library's. Names with the test suffix
 * are answered from a table that the test fills, after a chosen delay; the rest are passed on. One
 * mutex guards the table, the counters and the generation number by which waiting look-ups notice
 * a clear.
 */
#include "tests/support/name_lookup.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace tarsel::testsupport {
namespace {

struct Answers {
  std::mutex mu;
  std::condition_variable cleared;
  uint64_t generation = 0;  // counts ClearNameAnswers
  std::map<std::string, NameAnswer> answers;
  std::map<std::string, size_t> lookups;
};

// Never deleted, so look-ups on threads still running at exit find a live mutex.
Answers& TheAnswers() {
  static Answers* answers = new Answers();
  return *answers;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

// RTLD_NEXT skips our own definition; calling getaddrinfo by name would recurse.
GetAddrInfo CLibrary() {
  static GetAddrInfo real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

// Our answer for a test name: waits the delay (or until cleared), then
// builds the list.
int Answer(const std::string& name, const char* service, const addrinfo* hints, addrinfo** result) {
  Answers& a = TheAnswers();
  std::unique_lock lock(a.mu);
  // Counted before the wait, and for unknown names too, so a test can see a look-up that is still
  // pending.
  ++a.lookups[name];
  auto it = a.answers.find(name);
  if (it == a.answers.end()) return EAI_NONAME;
  // Copied because the wait releases the mutex, and the map may change meanwhile.
  NameAnswer answer = it->second;
  uint64_t generation = a.generation;
  // True only if the generation moved, say from 4 to 5; a spurious wake-up goes on waiting, and
  // running out the delay is the normal path.
  if (a.cleared.wait_for(lock, answer.delay, [&] { return a.generation != generation; })) {
    return EAI_AGAIN;
  }
  lock.unlock();
  // The C library turns each address into its entries (freeaddrinfo frees a
  // chain of them node by node).
  addrinfo numeric = hints ? *hints : addrinfo{};
  // AI_ADDRCONFIG could drop families that this host has not configured.
  numeric.ai_flags = (numeric.ai_flags & ~AI_ADDRCONFIG) | AI_NUMERICHOST;
  addrinfo** tail = result;
  *result = nullptr;
  for (const auto& address : answer.addresses) {
    // An address that doesn't fit the hints, such as "::1" under AF_INET, is skipped.
    if (CLibrary()(address.c_str(), service, &numeric, tail) != 0) continue;
    while (*tail != nullptr) tail = &(*tail)->ai_next;
  }
  return *result ? 0 : EAI_NONAME;
}

}  // namespace

void SetNameAnswer(const std::string& name, NameAnswer answer) {
  std::lock_guard lock(TheAnswers().mu);
  TheAnswers().answers[name] = std::move(answer);
}

void ClearNameAnswers() {
  Answers& a = TheAnswers();
  {
    std::lock_guard lock(a.mu);
    a.answers.clear();
    a.lookups.clear();
    ++a.generation;
  }
  a.cleared.notify_all();
}

size_t NameLookups(const std::string& name) {
  std::lock_guard lock(TheAnswers().mu);
  auto it = TheAnswers().lookups.find(name);
  return it == TheAnswers().lookups.end() ? 0 : it->second;
}

}  // namespace tarsel::testsupport

// The program's own getaddrinfo, in front of the C library's.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  namespace ts = tarsel::testsupport;
  if (node != nullptr && ts::EndsWith(node, ts::kLookupTestSuffix)) {
    return ts::Answer(node, service, hints, result);
  }
  return ts::CLibrary()(node, service, hints, result);
}
