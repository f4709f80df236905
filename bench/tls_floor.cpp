// The floor of one scan's TLS exchange: a minimal client that makes the same
// HTTP/1.1 POST over TLS on a fresh TCP connection each time, with its trust
// store loaded once for the whole run (plain OpenSSL, blocking sockets, no
// HTTP library). With --resume it offers the session of its previous
// connection, as the service does. With --open-first the connection and its
// handshake are made before each line is read, and only the request and its
// answer are timed: one request on an already-open TLS connection, the limit
// for any client that must send the code after it was scanned.
//
//   tls-floor --url https://127.0.0.1:PORT/events/access --ca CA.pem --body BODY.json
//             [--resume] [--open-first]
//
// One exchange per line read from standard input; for each it writes
// "<milliseconds> <1 if the session was resumed, else 0>" or "fail <reason>".
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

struct Target {
  std::string host, port, path;
};

bool SplitUrl(const std::string& url, Target* t) {
  const std::string scheme = "https://";
  if (url.rfind(scheme, 0) != 0) return false;
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  t->path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = authority.rfind(':');
  t->host = authority.substr(0, colon);
  t->port = colon == std::string::npos ? "443" : authority.substr(colon + 1);
  return !t->host.empty();
}

int Connect(const Target& t) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

bool WriteAll(SSL* ssl, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one answer with a Content-Length (or up to the end of the stream).
bool ReadAnswer(SSL* ssl) {
  std::string in;
  char chunk[16384];
  size_t head_end = std::string::npos, wanted = std::string::npos;
  for (;;) {
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      size_t at = in.find("Content-Length:");
      if (at != std::string::npos && at < head_end) {
        wanted = head_end + 4 + std::strtoul(in.c_str() + at + 15, nullptr, 10);
      }
    }
    if (wanted != std::string::npos && in.size() >= wanted) return true;
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return head_end != std::string::npos && wanted == std::string::npos;
    in.append(chunk, static_cast<size_t>(n));
  }
}

// A connection with its handshake done, verified against the trust store.
struct Open {
  int fd = -1;
  SSL* ssl = nullptr;
};

void CloseOpen(Open* open) {
  if (open->ssl != nullptr) SSL_free(open->ssl);
  if (open->fd >= 0) close(open->fd);
  *open = Open{};
  ERR_clear_error();
}

std::string LastError(const char* otherwise) {
  unsigned long e = ERR_get_error();
  return e ? ERR_error_string(e, nullptr) : otherwise;
}

// Connects and completes the handshake, offering `session` when there is one.
bool OpenConnection(SSL_CTX* ctx, const Target& t, SSL_SESSION* session, Open* open,
                    std::string* why) {
  open->fd = Connect(t);
  if (open->fd < 0) {
    *why = "connect";
    return false;
  }
  open->ssl = SSL_new(ctx);
  SSL_set_fd(open->ssl, open->fd);
  if (t.host.find_first_not_of("0123456789.") != std::string::npos) {
    SSL_set1_host(open->ssl, t.host.c_str());
    SSL_set_tlsext_host_name(open->ssl, t.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(open->ssl), t.host.c_str());
  }
  if (session != nullptr) SSL_set_session(open->ssl, session);
  if (SSL_connect(open->ssl) == 1) return true;
  *why = LastError("handshake");
  CloseOpen(open);
  return false;
}

// The POST and its answer on `open`, which is closed afterwards; `session`
// takes the newest ticket (read with the answer).
bool Post(Open* open, const std::string& request, SSL_SESSION** session, bool* resumed,
          std::string* why) {
  bool ok = WriteAll(open->ssl, request) && ReadAnswer(open->ssl);
  if (ok) {
    *resumed = SSL_session_reused(open->ssl) == 1;
    if (*session != nullptr) SSL_SESSION_free(*session);
    *session = SSL_get1_session(open->ssl);
    SSL_shutdown(open->ssl);
  } else {
    *why = LastError("exchange");
  }
  CloseOpen(open);
  return ok;
}

// One POST on a new connection; false with `why` on failure.
bool Exchange(SSL_CTX* ctx, const Target& t, const std::string& request, SSL_SESSION** session,
              bool* resumed, std::string* why) {
  Open open;
  return OpenConnection(ctx, t, *session, &open, why) &&
         Post(&open, request, session, resumed, why);
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, ca, body_file;
  bool resume = false, open_first = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--resume") resume = true;
    if (a == "--open-first") open_first = true;
    if (i + 1 < argc && a == "--url") url = argv[++i];
    else if (i + 1 < argc && a == "--ca") ca = argv[++i];
    else if (i + 1 < argc && a == "--body") body_file = argv[++i];
  }
  Target t;
  if (!SplitUrl(url, &t) || ca.empty() || body_file.empty()) {
    std::fprintf(stderr, "usage: tls-floor --url https://HOST:PORT/PATH --ca FILE --body FILE [--resume] [--open-first]\n");
    return 2;
  }
  std::ifstream in(body_file, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  std::string request = "POST " + t.path + " HTTP/1.1\r\nHost: " + t.host + ":" + t.port +
                        "\r\nContent-Length: " + std::to_string(body.str().size()) + "\r\n\r\n" +
                        body.str();

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
    std::fprintf(stderr, "tls-floor: can't load %s\n", ca.c_str());
    return 1;
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  SSL_SESSION* session = nullptr;
  std::string line;
  for (;;) {
    SSL_SESSION* offered = nullptr;
    SSL_SESSION** slot = resume ? &session : &offered;
    Open ready;
    std::string why;
    bool opened = open_first && OpenConnection(ctx, t, *slot, &ready, &why);
    if (!std::getline(std::cin, line)) {
      CloseOpen(&ready);
      if (offered != nullptr) SSL_SESSION_free(offered);
      break;
    }
    auto start = std::chrono::steady_clock::now();
    bool resumed = false;
    bool ok = open_first ? opened && Post(&ready, request, slot, &resumed, &why)
                         : Exchange(ctx, t, request, slot, &resumed, &why);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
    if (offered != nullptr) SSL_SESSION_free(offered);
    if (ok) {
      std::printf("%.3f %d\n", ms, resumed ? 1 : 0);
    } else {
      std::printf("fail %s\n", why.c_str());
    }
  }
  if (session != nullptr) SSL_SESSION_free(session);
  SSL_CTX_free(ctx);
  return 0;
}
