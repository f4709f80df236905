#include "pkg/client/http.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>
#include <string_view>

#include "helvox/pkg/core/json_text.hpp"
#include "helvox/pkg/log/log.hpp"

namespace tarsel::client {
namespace {

using helvox::Error;
using helvox::Errorf;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The heartbeat and reader loops run until the process ends; OpenSSL's
    // exit-time clean-up would free TLS state under a request in flight.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// What arrives during one exchange.
struct Answer {
  std::string body;
  bool too_large = false;
  std::string status_text;  // "200 OK"
  bool headers_done = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  size_t n = size * count;
  if (answer->body.size() + n > kMaxBodyBytes) {
    answer->too_large = true;
    return 0;  // aborts the transfer
  }
  answer->body.append(data, n);
  return n;
}

// Keeps the status line of the last (final) response and notes its end.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    answer->status_text =
        space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
    answer->headers_done = false;
  } else if (line.empty()) {
    answer->headers_done = true;
  }
  return size * count;
}

// Method names are HTTP tokens.
bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

Error CheckURL(const std::string& url) {
  if (url.empty()) return Error::New("no events service URL is configured");
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return Error::New("out of memory");
  CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) {
    return Errorf("parse %s: %s", helvox::QuoteJSON(url), curl_url_strerror(code));
  }
  return Error();
}

// Hands the connection's TLS context this thread's already parsed trust store.
CURLcode UseTrustStore(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Sets every option of the exchange; false when libcurl refuses one.
bool SetOptions(CURL* h, const ActiveSettings& s, const std::string& url, const std::string& method,
                const std::string& body, curl_slist* headers, Answer* answer, char* errors) {
  const Timeouts& t = s.timeouts;
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_MAXCONNECTS, static_cast<long>(ConnectionLimit()));
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(t.idle.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(t.total.count()));
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(t.expect_continue.count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(t.keep_alive.count()));
  set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(t.keep_alive.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (void* store = ThreadTrustStore(s)) {
    // Our parsed store replaces the files libcurl would read per connection.
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &UseTrustStore);
    set(CURLOPT_SSL_CTX_DATA, store);
  }
  if (method == "POST") {
    set(CURLOPT_POST, 1L);
  } else if (method != "GET" || !body.empty()) {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (method == "POST" || !body.empty()) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data());
  }
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, answer);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, answer);
  set(CURLOPT_ERRORBUFFER, errors);
  return ok;
}

}  // namespace

HttpClient newClient() { return HttpClient{CurrentSettings()}; }

helvox::Result<std::string> sendRequest(const HttpClient& client, const std::string& url,
                                        const std::string& method, const std::string& body) {
  GlobalInit();
  if (!ValidMethod(method)) {
    return Errorf("can't create request: invalid method %s", helvox::QuoteJSON(method));
  }
  if (auto err = CheckURL(url)) return Errorf("can't create request: %w", err);
  Easy easy(curl_easy_init(), &curl_easy_cleanup);
  // libcurl sends a form content type with POST bodies by default: remove it.
  Headers headers(curl_slist_append(nullptr, "Content-Type:"), &curl_slist_free_all);
  if (!easy || !headers) return Errorf("can't create request: %s", "out of memory");
  Answer answer;
  char errors[CURL_ERROR_SIZE] = "";
  const ActiveSettings& settings = client.settings ? *client.settings : *CurrentSettings();
  if (!SetOptions(easy.get(), settings, url, method, body, headers.get(), &answer, errors)) {
    return Errorf("can't create request: %s", "libcurl refused an option");
  }

  CURLcode code = curl_easy_perform(easy.get());
  std::string detail = errors[0] != '\0' ? errors : curl_easy_strerror(code);
  if (code != CURLE_OK && !answer.headers_done) {
    return Errorf("can't send request: %s %s: %s", method, url, detail);
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  helvox::log::Debug().Msgf("Status: %s", answer.status_text);
  helvox::log::Debug().Msgf("Status: %d", status);
  if (answer.too_large) {
    return Errorf("can't read body: body longer than %d bytes", static_cast<int>(kMaxBodyBytes));
  }
  if (code != CURLE_OK) return Errorf("can't read body: %s", detail);
  return std::move(answer.body);
}

}  // namespace tarsel::client
