// A raw HTTP/1.1 client over loopback sockets for the server tests: it sends
// bytes exactly as given (no path normalisation) and reads answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsel::server::testing {

using namespace std::chrono_literals;

struct Response {
  int status = 0;
  std::vector<int> interim;  // 1xx statuses seen before this answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header field called `name` (any case), or "" .
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

class RawConnection {
 public:
  RawConnection() = default;
  RawConnection(RawConnection&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), in_(std::move(o.in_)), interim_(std::move(o.interim_)) {}
  RawConnection& operator=(RawConnection&& o) noexcept;
  ~RawConnection();

  // Connects to 127.0.0.1:port; an unconnected object when that fails.
  static RawConnection Dial(uint16_t port);
  bool connected() const { return fd_ >= 0; }

  // Sends all of `data`; false when the peer has gone.
  bool Send(std::string_view data);
  // Sends `data` while reading, and returns the first final answer (nullopt
  // when the connection ends or `timeout` passes before it is complete).
  std::optional<Response> RoundTrip(std::string_view data, std::chrono::milliseconds timeout = 10s);
  // Reads the next final answer.
  std::optional<Response> Read(std::chrono::milliseconds timeout = 10s);
  // True when the peer closes (end of stream or reset) within `timeout`;
  // input that arrives before is discarded and reported in `*received`.
  bool WaitClosed(std::chrono::milliseconds timeout, std::string* received = nullptr);
  void Close();

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  // Parses one answer from the front of in_; nullopt while incomplete.
  std::optional<Response> TakeResponse();
  int fd_ = -1;
  std::string in_;
  std::vector<int> interim_;
};

// One request on a fresh connection.
std::optional<Response> Exchange(uint16_t port, std::string_view request,
                                 std::chrono::milliseconds timeout = 10s);

// A request text: method, target, extra header lines ("Name: value"), body.
// Content-Length is added when the body is not empty or `force_length` is set.
std::string MakeRequest(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers = {}, std::string_view body = "",
                        bool force_length = false);

}  // namespace tarsel::server::testing
