// The call log and injected results shared by the simulated libraries.
// Callers hold their library's lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simsdk_ftr_ib {

struct Injection {
  int32_t skip;    // calls that pass normally first
  int32_t result;  // what the call then returns
  uint32_t error;  // Futronic: the last error it leaves
};

class Script {
 public:
  void Reset() {
    log_.clear();
    injected_.clear();
  }
  void Log(std::string line) { log_.push_back(std::move(line)); }
  void Inject(const char* function, Injection i) { injected_[function].push_back(i); }
  // The injection for this call of `function`, if one is due; noted on the
  // call's log line, which the caller has just written.
  std::optional<Injection> Injected(const char* function) {
    auto it = injected_.find(function);
    if (it == injected_.end() || it->second.empty()) return std::nullopt;
    Injection& front = it->second.front();
    if (front.skip > 0) {
      --front.skip;
      return std::nullopt;
    }
    Injection i = front;
    it->second.pop_front();
    if (!log_.empty()) log_.back() += " -> injected " + std::to_string(i.result);
    return i;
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
  std::map<std::string, std::deque<Injection>> injected_;
};

}  // namespace simsdk_ftr_ib
