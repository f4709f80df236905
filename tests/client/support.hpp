// Helpers shared by the client tests: a scanned code, a scriptable interface
// lister and a log capture.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "helvox/model/records.hpp"
#include "helvox/pkg/log/log.hpp"
#include "pkg/client/interfaces.hpp"

namespace tarsel::client::test {

// What a reader delivers for a scanned barcode.
inline helvox::model::Identification ScannedCode(const std::string& code) {
  helvox::model::Tag tag;
  tag.type = helvox::model::TAG_TYPE_BARCODE;
  tag.number = code;
  helvox::model::Identification id;
  id.credentials.emplace().tags.push_back(tag);
  return id;
}

// Returns a fixed list (or error), counting calls; can be held back until
// released.
class FakeLister : public InterfaceLister {
 public:
  explicit FakeLister(std::vector<NetInterface> list) : result_(std::move(list)) {}
  explicit FakeLister(helvox::Error err) : result_(std::move(err)) {}

  helvox::Result<std::vector<NetInterface>> List() override {
    std::unique_lock lock(mu_);
    ++calls_;
    released_.wait(lock, [&] { return !held_; });
    return result_;
  }

  void Set(helvox::Result<std::vector<NetInterface>> r) {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    released_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  helvox::Result<std::vector<NetInterface>> result_;
  bool held_ = false;
  int calls_ = 0;
};

// A peer that completes the TCP connect (the kernel's backlog) but never
// says a word: a stalling TLS handshake.
class MuteListener {
 public:
  MuteListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~MuteListener() { close(fd_); }
  MuteListener(const MuteListener&) = delete;
  MuteListener& operator=(const MuteListener&) = delete;
  uint16_t port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The interfaces of the usual example: loopback, a virtual-machine adapter
// and a physical wireless card.
inline std::vector<NetInterface> ExampleInterfaces() {
  return {
      {.name = "lo", .broadcast = false, .hardware_address = ""},
      {.name = "eth0", .broadcast = true, .hardware_address = "08:00:27:aa:bb:cc"},
      {.name = "wlan0", .broadcast = true, .hardware_address = "00:1a:2b:3c:4d:5e"},
  };
}
inline constexpr const char* kExampleSerial = "e0865c6b-2b13-588d-bdf7-cb906347b7a1";
inline constexpr const char* kNoSerialUUID = "f513f49f-22b7-591a-9698-d9228a8591ef";

struct LoggedEntry {
  helvox::log::Level level;
  std::string message;
};

// Captures the process logger's entries at every level while alive.
class LogCapture : public helvox::log::Writer {
 public:
  void Write(const helvox::log::Entry& e) override {
    std::lock_guard lock(mu_);
    entries_.push_back({e.level, e.message});
  }
  std::vector<LoggedEntry> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The messages of the entries at `level`, in order.
  std::vector<std::string> Messages(helvox::log::Level level) {
    std::vector<std::string> out;
    for (const auto& e : entries()) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<LoggedEntry> entries_;
};

// Installs a LogCapture as the only writer, at trace level, until destroyed.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : capture_(std::make_shared<LogCapture>()) {
    helvox::log::SetWriters({capture_});
    helvox::log::SetLevel(helvox::log::Level::Trace);
  }
  ~ScopedLogCapture() { helvox::log::ResetToInitial(); }
  LogCapture& operator*() { return *capture_; }
  LogCapture* operator->() { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_;
};

}  // namespace tarsel::client::test
