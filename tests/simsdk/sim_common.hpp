// Helpers shared by the simulated libraries: the call log and injected
// results. Callers hold their library's lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simsdk {

class Script {
 public:
  void Reset() {
    log_.clear();
    injected_.clear();
  }
  void Log(std::string line) {
    if (!file_.empty()) std::ofstream(file_, std::ios::app) << line << "\n";
    log_.push_back(std::move(line));
  }
  // Every line logged from now on is also appended to `path`.
  void SetFile(std::string path) { file_ = std::move(path); }
  void Inject(const char* function, int32_t result) { injected_[function].push_back(result); }
  // The injected result for this call of `function`, if any; noted on the
  // call's log line, which the caller has just written.
  std::optional<int32_t> Injected(const char* function) {
    auto it = injected_.find(function);
    if (it == injected_.end() || it->second.empty()) return std::nullopt;
    int32_t result = it->second.front();
    it->second.pop_front();
    if (!log_.empty()) log_.back() += " -> injected " + std::to_string(result);
    return result;
  }
  size_t Copy(char* out, size_t cap) const {
    std::string all;
    for (const auto& line : log_) all += line + "\n";
    if (cap > 0) {
      size_t n = std::min(cap - 1, all.size());
      std::memcpy(out, all.data(), n);
      out[n] = '\0';
    }
    return all.size();
  }

 private:
  std::vector<std::string> log_;
  std::string file_;
  std::map<std::string, std::deque<int32_t>> injected_;
};

// FNV-1a over bytes, for deterministic output.
inline uint64_t Hash(const uint8_t* data, size_t n, uint64_t h = 1469598103934665603ull) {
  for (size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

// A minutiae-template-like record derived from `seed`: a fixed header, the
// length, then 10 to 39 six-byte minutiae. At most 28 + 6 * 39 = 262 bytes.
inline std::vector<uint8_t> Template(uint64_t seed) {
  size_t minutiae = 10 + seed % 30;
  std::vector<uint8_t> t = {'F', 'M', 'R', 0, ' ', '2', '0', 0};
  uint32_t length = static_cast<uint32_t>(28 + 6 * minutiae);
  for (int i = 3; i >= 0; --i) t.push_back(static_cast<uint8_t>(length >> (8 * i)));
  t.resize(28, 0);
  uint64_t x = seed;
  while (t.size() < length) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    t.push_back(static_cast<uint8_t>(x >> 56));
  }
  return t;
}

}  // namespace simsdk
