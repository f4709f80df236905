/*
 * Speaks HTTP/1.1 over a plain loopback socket, so that tests control the exact bytes and the
 * moment they are sent. Dial opens a connection, RoundTrip sends while it watches for an answer,
 * and TakeResponse cuts complete answers out of the bytes gathered in in_. Bytes beyond one answer
 * stay there for the next call, and interim statuses wait in interim_ until the final answer takes
 * them along. Exchange wraps this for a single request on its own connection.
 */
#include "tests/server/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tarsel::server::testing {

namespace {
bool SameName(std::string_view a, std::string_view b) {
  // Texts of different length are unequal because both ends are given. The casts are needed since
  // tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

int Remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Stops at zero after the deadline, because poll takes a negative timeout as waiting without
  // end.
  return static_cast<int>(std::max<long long>(0, left.count()));
}
}  // namespace

// Gives the first match. A missing header and an empty one both give "", so use Has to tell them
// apart.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return "";
}

bool Response::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return SameName(h.first, name); });
}

RawConnection& RawConnection::operator=(RawConnection&& o) noexcept {
  if (this != &o) {
    Close();
    // The source is left with -1, so its destructor does not close the socket that now belongs
    // here.
    fd_ = std::exchange(o.fd_, -1);
    in_ = std::move(o.in_);
    interim_ = std::move(o.interim_);
  }
  return *this;
}

RawConnection::~RawConnection() { Close(); }

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// On failure the result has no socket; check connected() before using it.
RawConnection RawConnection::Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RawConnection();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return RawConnection();
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return RawConnection(fd);
}

// Blocks until the data is handed over and reads nothing meanwhile. For a body the server may
// refuse halfway, use RoundTrip.
bool RawConnection::Send(std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would end the test
    // program with SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns nothing while an answer is incomplete and leaves its bytes in in_, so it can be called
// again after each read.
std::optional<Response> RawConnection::TakeResponse() {
  for (;;) {
    size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    Response r;
    // A view into in_, valid only until the erase below; what is kept must be copied first.
    std::string_view head(in_.data(), end);
    size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    size_t sp = status_line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    r.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
    while (line_end != std::string_view::npos) {
      size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view line = head.substr(
          start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    if (r.status >= 100 && r.status < 200) {
      interim_.push_back(r.status);
      // Removes the interim head, which has no body, and goes on to the answer behind it.
      in_.erase(0, end + 4);
      continue;
    }
    // A missing length counts as 0, so the body is then taken as empty.
    size_t length = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
    if (in_.size() < end + 4 + length) return std::nullopt;
    r.body = in_.substr(end + 4, length);
    r.interim = std::exchange(interim_, {});
    in_.erase(0, end + 4 + length);
    return r;
  }
}

std::optional<Response> RawConnection::RoundTrip(std::string_view data,
                                                 std::chrono::milliseconds timeout) {
  // A fixed end time, so interruptions and small reads do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool sending = !data.empty();
  for (;;) {
    // Looks before sending, so an early refusal is returned without pushing out the rest of the
    // body.
    if (auto r = TakeResponse()) return r;
    // Asks for POLLOUT only while data is left. An idle socket is nearly always writable, and the
    // loop would spin.
    pollfd p{fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int ready = ::poll(&p, 1, Remaining(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    if (p.revents & POLLIN) {
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return TakeResponse();
      in_.append(buf, static_cast<size_t>(n));
    } else if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd_, data.data(), std::min<size_t>(data.size(), 65536),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      // A failed send ends only the sending: the server may have answered before it closed, and
      // that answer can still be read.
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;
      if (n > 0) data.remove_prefix(static_cast<size_t>(n));
      if (data.empty()) sending = false;
    } else if (p.revents & (POLLHUP | POLLERR)) {
      return TakeResponse();
    }
  }
}

std::optional<Response> RawConnection::Read(std::chrono::milliseconds timeout) {
  return RoundTrip("", timeout);
}

// True also for a connection that was reset. Bytes that arrive go to `received` and not to in_, so
// a later RoundTrip does not see them.
bool RawConnection::WaitClosed(std::chrono::milliseconds timeout, std::string* received) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, Remaining(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (received) received->append(buf, static_cast<size_t>(n));
  }
}

std::optional<Response> Exchange(uint16_t port, std::string_view request,
                                 std::chrono::milliseconds timeout) {
  RawConnection c = RawConnection::Dial(port);
  if (!c.connected()) return std::nullopt;
  return c.RoundTrip(request, timeout);
}

std::string MakeRequest(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers, std::string_view body,
                        bool force_length) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  for (const auto& h : headers) out.append(h).append("\r\n");
  // A caller who announces a length by hand must leave the body empty, or the header would appear
  // twice.
  if (!body.empty() || force_length)
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

}  // namespace tarsel::server::testing
