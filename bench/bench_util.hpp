// Pieces the benchmark programs share: percentiles, /proc figures and the
// TLS floor program run as a child.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tarsel::bench {

// The p-th percentile (0..100) by nearest rank; 0 for no values.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(rank, v.size() - 1)];
}

// A "key:" figure in KiB of a /proc/PID file (status, smaps_rollup); -1 when
// the process or the key is missing.
inline long ProcKiB(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// A running tls-floor: one exchange per line written to it, its time read back.
class FloorProcess {
 public:
  FloorProcess() = default;
  FloorProcess(const FloorProcess&) = delete;
  FloorProcess& operator=(const FloorProcess&) = delete;

  bool Start(const std::string& program, const std::string& url, const std::string& ca_file,
             const std::string& body_file, bool resume, bool open_first = false) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      close(to[1]);
      close(from[0]);
      std::vector<const char*> args = {program.c_str(), "--url", url.c_str(), "--ca",
                                       ca_file.c_str(), "--body", body_file.c_str()};
      if (resume) args.push_back("--resume");
      if (open_first) args.push_back("--open-first");
      args.push_back(nullptr);
      execv(program.c_str(), const_cast<char* const*>(args.data()));
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in_ = fdopen(to[1], "w");
    out_ = fdopen(from[0], "r");
    return pid_ > 0 && in_ && out_;
  }
  // One exchange's milliseconds; nullopt on failure.
  std::optional<double> Once() {
    if (!in_ || std::fputs("go\n", in_) < 0 || std::fflush(in_) != 0) return std::nullopt;
    char line[256];
    if (!std::fgets(line, sizeof line, out_)) return std::nullopt;
    if (std::strncmp(line, "fail", 4) == 0) return std::nullopt;
    return std::atof(line);
  }
  pid_t pid() const { return pid_; }
  ~FloorProcess() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace tarsel::bench
